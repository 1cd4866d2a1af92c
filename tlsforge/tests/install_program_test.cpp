// labels: program tlsforge
// The installation mode of the built tlsforge, run in a Sandbox: the folders are the command line's,
// the log folder lies over /var/log/ostrand. Certificates come from testing::make_certificate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/process_runner.hpp"
#include "testing/program_output.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_certificate.hpp"

using namespace vardel::testing;
namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

namespace {

fs::path program() { return built_program("tlsforge/tlsforge"); }

// In Unix seconds. The expected lines below spell it out as 1900000000 and its neighbours
// 1899999999 and 1900000001, so a change here means changing them too.
constexpr std::int64_t kExpiry = 1'900'000'000;

// The error_code overload turns a folder that cannot be opened into an empty list instead of an
// exception.
std::vector<std::string> tmp_files(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (e.path().filename().string().ends_with(".tmp")) out.push_back(e.path().filename());
  }
  return out;
}

// One sandbox with its own source, destination and log folder, built afresh for each case so that
// no case sees another's files. The member order matters: logs is mounted through box, and src and
// dst are paths inside dir, so box and dir must come before them.
struct Board {
  Sandbox box;
  fs::path logs = box.mount_empty("/var/log/ostrand");
  TempDir dir;
  fs::path src = dir / "src";
  fs::path dst = dir / "dst";

  Board() {
    fs::create_directories(src);
    fs::create_directories(dst);
  }
  void put(const fs::path& folder, const CertificatePair& pair) {
    write_file(folder / "bundle.crt", pair.cert_pem);
    write_file(folder / "private.key", pair.key_pem);
  }
  // Without arguments it runs the full command on src and dst. Arguments given replace the whole
  // command line, "--install" included.
  ProcessResult install(std::vector<std::string> args = {}) {
    if (args.empty()) args = {"--install", src.string(), dst.string()};
    return box.run(program(), {.args = std::move(args)});
  }
  // Reads the log from the test's side of the folder mounted over /var/log/ostrand.
  std::string main_log() const { return read_file(logs / "tarn_tlsforge" / "main.log"); }
};

}  // namespace

// The source pair stays the same and only the destination varies. Each row is checked by exit
// status, by the exact lines on standard error, by the files and their modes afterwards, and by
// the log.
TEST(TlsforgeInstall, TheDecisionTable) {
  const auto source = make_certificate({"cart.example", "alt.example"}, kExpiry);
  struct Case {
    const char* what;
    std::optional<CertificatePair> existing;  // nothing: an empty destination
    std::optional<std::string> garbage;       // a destination bundle.crt that is no certificate
    bool installs;
    std::string decision_line;  // with {dst} for the destination's bundle.crt, {key} for its key
    // Written after the existing pair, so it overwrites that pair's key and leaves its certificate
    // in place.
    std::optional<std::string> key_there = std::nullopt;  // the destination's private.key instead
  };
  // What a cut (or a kill) of an earlier install can leave: the new certificate beside the key of
  // the pair before it, or a key that is empty or cut short.
  const auto other = make_certificate({"cart.example", "alt.example"}, kExpiry - 50);
  // Ends at the open parenthesis; each row that uses it appends its own reason and the closing
  // words.
  const std::string replace_key = "tlsforge install: existing key at {key} is not the key of its cert (";
  // Some rows pin which check wins. The one with a name fewer expires at 1900000100, later than
  // the source, and would be kept on expiry alone, yet it is replaced because the names differ.
  // The last row's certificate also expires later, by 9 seconds, but its unusable key decides
  // first. The equal expiry row lists the names in the other order, which must not count as a
  // difference.
  const std::vector<Case> cases = {
      {"empty destination", std::nullopt, std::nullopt, true,
       "tlsforge install: no readable cert at {dst} (No such file or directory (os error 2)); will install."},
      {"the same certificate", source, std::nullopt, false,
       "tlsforge install: existing cert is at least as recent (existing expiry: 1900000000, new expiry: "
       "1900000000); keeping."},
      {"one second earlier there", make_certificate({"cart.example", "alt.example"}, kExpiry - 1), std::nullopt, true,
       "tlsforge install: new cert expires later (existing: 1899999999, new: 1900000000); installing."},
      {"one second later there", make_certificate({"cart.example", "alt.example"}, kExpiry + 1), std::nullopt, false,
       "tlsforge install: existing cert is at least as recent (existing expiry: 1900000001, new expiry: "
       "1900000000); keeping."},
      {"equal expiry, another key", make_certificate({"alt.example", "cart.example"}, kExpiry), std::nullopt, false,
       "tlsforge install: existing cert is at least as recent (existing expiry: 1900000000, new expiry: "
       "1900000000); keeping."},
      {"one name fewer there, later expiry", make_certificate({"cart.example"}, kExpiry + 100), std::nullopt, true,
       "tlsforge install: cert DNS names differ (existing: {\"cart.example\"}, new: {\"alt.example\", "
       "\"cart.example\"}); installing."},
      {"garbage there", std::nullopt, "not a certificate\n", true,
       "tlsforge install: existing cert at {dst} is unparseable; will replace."},
      {"a torn pair there: this certificate beside the key before it", source, std::nullopt, true,
       replace_key + "the private key does not match the certificate); will replace.", other.key_pem},
      {"this certificate beside an empty key", source, std::nullopt, true,
       replace_key + "the private key is not a PEM private key); will replace.", ""},
      {"this certificate beside a cut key", source, std::nullopt, true,
       replace_key + "the private key is not a PEM private key); will replace.",
       source.key_pem.substr(0, source.key_pem.size() / 2)},
      {"a later certificate beside a key cut at its last line",
       make_certificate({"cart.example", "alt.example"}, kExpiry + 9), std::nullopt, true,
       replace_key + "the private key is not a PEM private key); will replace.",
       source.key_pem.substr(0, source.key_pem.size() - 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Board board;
    board.put(board.src, source);
    if (c.existing) board.put(board.dst, *c.existing);
    if (c.garbage) write_file(board.dst / "bundle.crt", *c.garbage);
    if (c.key_there) write_file(board.dst / "private.key", *c.key_there);
    // Only rows that keep the destination compare against this.
    const std::string before_cert = c.existing ? c.existing->cert_pem : c.garbage.value_or("");
    auto result = board.install();
    EXPECT_EQ(result.exit_status, 0) << result.stderr_text;

    std::string decision = c.decision_line;
    if (auto at = decision.find("{dst}"); at != std::string::npos) {
      decision.replace(at, 5, (board.dst / "bundle.crt").string());
    }
    if (auto at = decision.find("{key}"); at != std::string::npos) {
      decision.replace(at, 5, (board.dst / "private.key").string());
    }
    // The match below wants exactly these lines in this order, so a second decision line, or an
    // "installed" line after "keeping", fails the row.
    std::vector<std::string> expected{decision};
    if (c.installs) {
      expected.push_back("tlsforge install: installed certs from " + board.src.string() + " to " + board.dst.string() +
                         ".");
    }
    EXPECT_THAT(lines_starting_with(result.stderr_text, "tlsforge install: "), ElementsAreArray(expected));
    if (c.installs) {
      EXPECT_EQ(read_file(board.dst / "bundle.crt"), source.cert_pem);
      EXPECT_EQ(read_file(board.dst / "private.key"), source.key_pem);
      EXPECT_EQ(file_mode(board.dst / "bundle.crt"), 0644u);
      EXPECT_EQ(file_mode(board.dst / "private.key"), 0600u);
    } else {
      EXPECT_EQ(read_file(board.dst / "bundle.crt"), before_cert);
      // Reads existing without a check: every row with installs set to false has one, and a new
      // row of that kind needs one too.
      EXPECT_EQ(read_file(board.dst / "private.key"), c.existing->key_pem);
    }
    EXPECT_THAT(tmp_files(board.dst), ::testing::IsEmpty());
    const std::string log = board.main_log();
    EXPECT_THAT(log, HasSubstr("Installing Certs\n"));
    // Expected for kept rows as well, so this line in the log does not tell whether files were
    // copied; the decision line does.
    EXPECT_THAT(log, HasSubstr("Certs successfully installed\n"));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("Tarny tlsforge")));  // no banner, no Redis
  }
}

// A source that is no usable pair (its key missing, or not its certificate's) installs nothing.
TEST(TlsforgeInstall, ASourceWithoutItsKeyFailsWithStatus2AndLeavesTheDestination) {
  // Expires 5 seconds after the existing certificate and has the same name, so with its own key it
  // would be installed. Only the key can be the cause of the refusal.
  const auto source = make_certificate({"cart.example"}, kExpiry + 5);
  const auto existing = make_certificate({"cart.example"}, kExpiry);
  struct Case {
    const char* what;
    std::optional<std::string> key;  // the source's private.key; nothing: missing
    std::string failure;             // with {key} for the source's private.key
  };
  const Case cases[] = {
      {"missing", std::nullopt,
       "source private.key missing or unreadable at '{key}': No such file or directory (os error 2)"},
      {"another pair's", existing.key_pem,
       "source private.key at '{key}' is not the key of bundle.crt: the private key does not match the certificate"},
      {"cut", source.key_pem.substr(0, 100),
       "source private.key at '{key}' is not the key of bundle.crt: the private key is not a PEM private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Board board;
    write_file(board.src / "bundle.crt", source.cert_pem);
    // In the "missing" case the source folder holds bundle.crt alone.
    if (c.key) write_file(board.src / "private.key", *c.key);
    board.put(board.dst, existing);
    auto result = board.install();
    EXPECT_EQ(result.exit_status, 2);
    // The failure comes before any decision is announced. The logged text starts with "tlsforge
    // install failed: ", which this prefix would not match either.
    EXPECT_THAT(lines_starting_with(result.stderr_text, "tlsforge install: "), ::testing::IsEmpty());
    EXPECT_EQ(read_file(board.dst / "bundle.crt"), existing.cert_pem);
    EXPECT_EQ(read_file(board.dst / "private.key"), existing.key_pem);
    EXPECT_THAT(tmp_files(board.dst), ::testing::IsEmpty());
    std::string failure = c.failure;
    // Every failure text must contain {key}: without it find gives npos and replace throws
    // std::out_of_range.
    failure.replace(failure.find("{key}"), 5, (board.src / "private.key").string());
    const std::string log = board.main_log();
    EXPECT_THAT(log, HasSubstr("ERROR tlsforge: "));
    EXPECT_THAT(log, HasSubstr("tlsforge install failed: " + failure + "\n"));
    EXPECT_THAT(log, HasSubstr("CertInstallationError: Failed to install certs\n"));
    // The error belongs in the log file only; standard error must not carry it too.
    EXPECT_THAT(result.stderr_text, ::testing::Not(HasSubstr("Error")));
  }
}

TEST(TlsforgeInstall, OneFolderOnlyIsAUsageErrorWithStatus2) {
  Board board;
  // The source folder exists, so the absent second folder is the only thing wrong with the
  // command.
  auto result = board.install({"--install", board.src.string()});
  EXPECT_EQ(result.exit_status, 2);
  const std::string log = board.main_log();
  const auto usage = log.find("Usage: tlsforge --install <src_dir> <dst_dir>\n");
  const auto error = log.find("CertInstallationError: Failed to find destination directory\n");
  // Both lines must be found before their order is compared. npos is the largest value, so a
  // missing error line would otherwise pass as coming after the usage.
  ASSERT_NE(usage, std::string::npos);
  ASSERT_NE(error, std::string::npos);
  EXPECT_LT(usage, error);
  EXPECT_THAT(result.stderr_text, ::testing::Not(HasSubstr("Error")));
}

// The destination has no bundle.crt, so the run decides to install and gets as far as replacing
// files.
TEST(TlsforgeInstall, AFailedWriteRemovesItsTempFiles) {
  Board board;
  board.put(board.src, make_certificate({"cart.example"}, kExpiry));
  // "private.key" is a folder in the destination: the second rename fails after the first.
  fs::create_directories(board.dst / "private.key" / "inside");
  auto result = board.install();
  EXPECT_EQ(result.exit_status, 2);
  // The path named is the final file, not its .tmp name. The system's reason after the colon is
  // left open.
  EXPECT_THAT(board.main_log(), HasSubstr("tlsforge install failed: io error during install at '" +
                                          (board.dst / "private.key").string() + "': "));
  // The key's temp file could not be renamed away, so it is gone only if the failed run removed
  // it.
  EXPECT_THAT(tmp_files(board.dst), ::testing::IsEmpty());
}

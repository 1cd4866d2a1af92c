// labels: program harness
// cost: 120

// The harness's tests as a user runs them: a user's PATH has no /usr/sbin, and a user's namespace (the
// one scripts/userns.sh makes) holds only the users it maps. As the machine's root, the cases that
// become another user run again here as nobody, with PATH=/usr/bin:/bin, through scripts/userns.sh, so
// that what only a user meets is caught where CI runs as root.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "devtools/tests/run_sh_fixture.hpp"

namespace run_sh_as_user_test {
namespace {

using namespace vardel::testing;
using namespace vardel::testing::run_sh;
using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

// Whether this process runs in the machine's own user namespace (as root: CTest runs the harness
// tests directly then), not in one that scripts/userns.sh made for a user.
bool in_initial_user_namespace() {
  return read_or_empty("/proc/self/uid_map").find("4294967295") != std::string::npos;
}

// A word for the shell (the checkout's path may hold a blank).
std::string quoted(const std::string& word) {
  std::string out = "'";
  for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The cases of run.sh's tests that switch to nobody, in a user's shoes.
TEST(RunShAsAUser, TheCasesThatBecomeNobodyPassAsAUserWithAUsersPath) {
  if (!in_initial_user_namespace()) GTEST_SKIP() << "runs as a user already: the cases themselves are the check";
  Sandbox box;
  const fs::path source = source_dir();
  const fs::path build = built_program(".").parent_path();
  // nobody must reach the trees: a folder on their way that only its owner may enter (a home of 0700)
  // is opened here, in the sandbox's view only.
  for (const fs::path& tree : {source, build}) {
    fs::path on_the_way = "/";
    for (const auto& part : tree.relative_path()) {
      on_the_way /= part;
      struct stat st {};
      if (::stat(on_the_way.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) != 0) continue;
      const fs::path opened = box.mount_empty(on_the_way, {.keep_entries = true});
      fs::permissions(opened, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
  }
  // nobody's subordinate ids, as useradd gives a new user: its namespace then maps nobody too.
  // (mounted over the machine's files in the sandbox's view, by root before it becomes nobody)
  TempDir ids("vardel-subids");
  write_file(ids / "subuid", "nobody:100000:65536\n");
  write_file(ids / "subgid", "nobody:100000:65536\n");
  const fs::path program = fs::read_symlink("/proc/self/exe");
  const std::string cases =
      "RunSh.ARefusedUserNamespaceIsSaidWithWhatToDoBeforeTheBuild:"
      "RunShSupervision.ARunFolderThatCannotBeWrittenIsSaidWithWhatToDo";
  const auto result = box.run(
      "/bin/bash",
      {.args = {"-c", "for f in subuid subgid; do [ -e /etc/$f ] || exit 3; mount --bind " + quoted(ids.path().string()) +
                          "/$f /etc/$f || exit 4; done; exec setpriv --reuid=nobody --regid=nogroup --clear-groups -- "
                          "env -i PATH=/usr/bin:/bin " + quoted("VARDEL_BUILD_DIR=" + build.string()) + " " +
                          quoted("VARDEL_SOURCE_DIR=" + source.string()) + " " + quoted((source / "scripts/userns.sh").string()) +
                          " " + quoted(program.string()) + " --gtest_filter=" + cases}},
      std::chrono::seconds(300));
  ASSERT_NE(result.exit_status, 3) << "no /etc/subuid or /etc/subgid to stand in for (the passwd package has them)";
  EXPECT_EQ(result.exit_status, 0) << result.stdout_text << result.stderr_text;
  EXPECT_THAT(result.stdout_text, HasSubstr("[  PASSED  ] 2 tests.")) << result.stdout_text << result.stderr_text;
  EXPECT_THAT(result.stdout_text, Not(HasSubstr("SKIPPED")))
      << "the cases skipped as nobody (is the uidmap package installed? scripts/install-deps.sh --test installs it)\n"
      << result.stdout_text;
}

}  // namespace
}  // namespace run_sh_as_user_test

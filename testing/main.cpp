// The main of every test program. There is one program per tests/ folder; CTest runs it once per
// test file, each time with
//   --vardel_test_file=<path of the file below the source tree>
// which selects the tests defined in that file, so every file stays its own CTest test with its own
// labels and its own process. Without that option the program runs every test of its folder, and
// GoogleTest's own options (--gtest_filter, --gtest_repeat, ...) work as usual; with it, a
// --gtest_filter narrows the file's tests (scripts/test-one.sh runs one case that way).
//
// Run by hand, outside CTest, a program finds its build and source trees as CTest gives them
// (VARDEL_BUILD_DIR, VARDEL_SOURCE_DIR: the trees it was built from, unless set), so that
//   build/ci/devtools/devtools_tests --gtest_filter=RunSh.HelpAndAnUnknownOptionPrintTheUsageAndNeitherBuildNorStart
// runs as it does under CTest (tests that make a Sandbox need root or scripts/userns.sh).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

// The sanitizers' options that CTest sets for every test (ASAN_OPTIONS, which still has the last
// word): a UBSan trap is reported with its stack and line instead of a bare SIGILL.
extern "C" const char* __asan_default_options() { return "handle_sigill=1"; }

namespace {

constexpr std::string_view kFileOption = "--vardel_test_file=";

// "a/b/x_test.cpp" is the name of "/src/a/b/x_test.cpp" and of "../../a/b/x_test.cpp" (the compiler
// sees relative paths when ccache rewrites them).
bool names_file(std::string_view path, std::string_view file) {
  if (path.size() < file.size() || path.substr(path.size() - file.size()) != file) return false;
  return path.size() == file.size() || path[path.size() - file.size() - 1] == '/';
}

// GoogleTest's pattern: '*' any run of characters, '?' one.
bool glob(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0, star = std::string_view::npos, from = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p, ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++, from = n;
    } else if (star != std::string_view::npos) {
      p = star + 1, n = ++from;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool any_of(std::string_view patterns, std::string_view name) {
  while (true) {
    const auto colon = patterns.find(':');
    if (glob(patterns.substr(0, colon), name)) return true;
    if (colon == std::string_view::npos) return false;
    patterns.remove_prefix(colon + 1);
  }
}

// Whether the full name "Suite.Case" passes a --gtest_filter: "POSITIVE[-NEGATIVE]", each a list of
// patterns split by ':' (an empty positive list stands for "*").
bool passes(std::string_view filter, std::string_view name) {
  const auto dash = filter.find('-');
  const std::string_view positive = filter.substr(0, dash);
  if (!positive.empty() && !any_of(positive, name)) return false;
  return dash == std::string_view::npos || !any_of(filter.substr(dash + 1), name);
}

}  // namespace

int main(int argc, char** argv) {
#if defined(VARDEL_DEFAULT_BUILD_DIR) && defined(VARDEL_DEFAULT_SOURCE_DIR)
  ::setenv("VARDEL_BUILD_DIR", VARDEL_DEFAULT_BUILD_DIR, 0);
  ::setenv("VARDEL_SOURCE_DIR", VARDEL_DEFAULT_SOURCE_DIR, 0);
#endif
  std::string file;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with(kFileOption)) {
      file = arg.substr(kFileOption.size());
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  testing::InitGoogleTest(&argc, argv);

  if (!file.empty()) {
    const std::string filter = GTEST_FLAG_GET(filter);
    std::string selected;
    bool in_file = false;
    const testing::UnitTest& all = *testing::UnitTest::GetInstance();
    for (int s = 0; s < all.total_test_suite_count(); ++s) {
      const testing::TestSuite& suite = *all.GetTestSuite(s);
      for (int t = 0; t < suite.total_test_count(); ++t) {
        const testing::TestInfo& info = *suite.GetTestInfo(t);
        if (!names_file(info.file(), file)) continue;
        in_file = true;
        const std::string name = std::string(info.test_suite_name()) + "." + info.name();
        if (!passes(filter, name)) continue;
        if (!selected.empty()) selected += ':';
        selected += name;
      }
    }
    if (!in_file) {
      std::fprintf(stderr, "no test of this program is defined in %s\n", file.c_str());
      return 1;
    }
    if (selected.empty()) {
      std::fprintf(stderr, "no test defined in %s passes --gtest_filter=%s\n", file.c_str(), filter.c_str());
      return 1;
    }
    GTEST_FLAG_SET(filter, selected);
  }
  return RUN_ALL_TESTS();
}

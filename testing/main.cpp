// The main of every test program. There is one program per tests/ folder; CTest runs it once per
// test file, each time with
//   --vardel_test_file=<path of the file below the source tree>
// which selects the tests defined in that file, so every file stays its own CTest test with its own
// labels and its own process. Without that option the program runs every test of its folder, and
// GoogleTest's own options (--gtest_filter, --gtest_repeat, ...) work as usual.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

constexpr std::string_view kFileOption = "--vardel_test_file=";

// "a/b/x_test.cpp" is the name of "/src/a/b/x_test.cpp" and of "../../a/b/x_test.cpp" (the compiler
// sees relative paths when ccache rewrites them).
bool names_file(std::string_view path, std::string_view file) {
  if (path.size() < file.size() || path.substr(path.size() - file.size()) != file) return false;
  return path.size() == file.size() || path[path.size() - file.size() - 1] == '/';
}

}  // namespace

int main(int argc, char** argv) {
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
    std::string selected;
    const testing::UnitTest& all = *testing::UnitTest::GetInstance();
    for (int s = 0; s < all.total_test_suite_count(); ++s) {
      const testing::TestSuite& suite = *all.GetTestSuite(s);
      for (int t = 0; t < suite.total_test_count(); ++t) {
        const testing::TestInfo& info = *suite.GetTestInfo(t);
        if (!names_file(info.file(), file)) continue;
        if (!selected.empty()) selected += ':';
        selected += std::string(info.test_suite_name()) + "." + info.name();
      }
    }
    if (selected.empty()) {
      std::fprintf(stderr, "no test of this program is defined in %s\n", file.c_str());
      return 1;
    }
    if (GTEST_FLAG_GET(filter) != "*") {
      std::fprintf(stderr, "--vardel_test_file and --gtest_filter do not combine; give one of them\n");
      return 1;
    }
    GTEST_FLAG_SET(filter, selected);
  }
  return RUN_ALL_TESTS();
}

// labels: harness

// scripts/test-one.sh as a newcomer meets it in a fresh clone: on a checkout of the test's making (a
// copy of the script, a CMake project of one test whose "program" is a script, and a `ci` preset), run
// with the real cmake, ctest and ninja. A build tree that is not configured yet is configured, and a
// first build is announced before it starts; later runs build quietly, unless the build fails.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/process_runner.hpp"
#include "testing/program_output.hpp"
#include "testing/temp_dir.hpp"

// A namespace of its own: this file shares a unity batch with the other tests of its folder.
namespace test_one_test {
namespace {

using namespace vardel::testing;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

fs::path source_dir() {
  const char* source = std::getenv("VARDEL_SOURCE_DIR");
  if (source == nullptr) throw std::runtime_error("VARDEL_SOURCE_DIR is not set (run the test through ctest)");
  return source;
}

// A checkout with scripts/test-one.sh and a project whose one CTest test runs tiny/tests/case_test.cpp's
// cases through the "program" tiny_tests, which its build (tiny/build.sh) copies from tiny/tiny_tests.sh:
// it prints its arguments and a variable of the test's environment.
struct TinyCheckout {
  TempDir dir{"vardel-test-one"};
  fs::path root = dir.path();

  TinyCheckout() {
    fs::create_directories(root / "scripts");
    fs::copy_file(source_dir() / "scripts/test-one.sh", root / "scripts/test-one.sh");
    // The installer stands in: it notes what it was asked for (a real one would ask apt).
    write_file(root / "scripts/install-deps.sh", "echo \"$*\" >> \"$(dirname \"$0\")/install-deps.calls\"\n");
    write_file(root / "CMakePresets.json",
               R"({"version": 6, "configurePresets": [)"
               R"({"name": "ci", "generator": "Ninja", "binaryDir": "${sourceDir}/build/ci"}]})");
    write_file(root / "CMakeLists.txt",
               "cmake_minimum_required(VERSION 3.25)\n"
               "project(tiny NONE)\n"
               "enable_testing()\n"
               "add_custom_target(tiny_tests COMMAND sh ${CMAKE_SOURCE_DIR}/tiny/build.sh ${CMAKE_SOURCE_DIR}/tiny "
               "${CMAKE_BINARY_DIR}/tiny)\n"
               "add_test(NAME tiny_case_test COMMAND ${CMAKE_BINARY_DIR}/tiny/tiny_tests "
               "--vardel_test_file=tiny/tests/case_test.cpp)\n"
               "set_tests_properties(tiny_case_test PROPERTIES ENVIRONMENT \"TINY_SETTING=from-ctest\")\n");
    fs::create_directories(root / "tiny/tests");
    write_file(root / "tiny/tests/case_test.cpp", "TEST(Tiny, Case) {}\nTEST(Tiny, Other) {}\n");
    write_file(root / "tiny/build.sh", "install -D -m 755 \"$1/tiny_tests.sh\" \"$2/tiny_tests\"\n");
    write_file(root / "tiny/tiny_tests.sh", "#!/bin/sh\necho \"ran $* with TINY_SETTING=$TINY_SETTING\"\n");
    fs::permissions(root / "tiny/tiny_tests.sh", fs::perms::owner_all);
  }

  ProcessResult test_one(std::vector<std::string> args) const {
    args.insert(args.begin(), (root / "scripts/test-one.sh").string());
    // (a configure and a build of a project without a compiler: seconds, a few more on a loaded machine)
    return run_process("/bin/bash", {.args = args, .working_directory = root}, std::chrono::minutes(5));
  }
  bool configured() const { return fs::exists(root / "build/ci/CTestTestfile.cmake"); }
  std::string install_calls() const { return read_or_empty(root / "scripts/install-deps.calls"); }
};

TEST(TestOne, AnUnconfiguredTreeIsConfiguredAndTheFirstBuildIsAnnouncedBeforeItStarts) {
  TinyCheckout checkout;
  ASSERT_FALSE(checkout.configured());

  const auto first = checkout.test_one({"Tiny.Case"});
  EXPECT_EQ(first.exit_status, 0) << first.stderr_text;
  EXPECT_TRUE(checkout.configured());
  // The test tools first: a checkout that only ran ./run.sh has the running set alone.
  EXPECT_EQ(checkout.install_calls(), "--test\n");
  EXPECT_THAT(first.stderr_text, HasSubstr("build/ci is not configured yet: configuring it with 'cmake --preset ci'"));
  // The case ran as CTest runs its file: its command, its environment, the filter.
  EXPECT_EQ(first.stdout_text,
            "ran --vardel_test_file=tiny/tests/case_test.cpp --gtest_filter=Tiny.Case with TINY_SETTING=from-ctest\n");
  // Said before the build's first step, with what it takes.
  const auto announced = first.stderr_text.find("tiny_tests is not built yet: building it with 3 jobs");
  const auto step = first.stderr_text.find("[1/1]");
  ASSERT_NE(announced, std::string::npos) << first.stderr_text;
  ASSERT_NE(step, std::string::npos) << first.stderr_text;
  EXPECT_LT(announced, step) << first.stderr_text;
  EXPECT_THAT(first.stderr_text, HasSubstr("a first build in a fresh clone takes 6 to 22 minutes"));

  // Configured and built: neither is said again, and GoogleTest's options reach the program.
  const auto again = checkout.test_one({"Tiny.*", "--gtest_repeat=2"});
  EXPECT_EQ(again.exit_status, 0) << again.stderr_text;
  EXPECT_THAT(again.stderr_text, Not(HasSubstr("not configured")));
  EXPECT_THAT(again.stderr_text, Not(HasSubstr("not built yet")));
  EXPECT_THAT(again.stderr_text, HasSubstr("Tiny.* in tiny/tests/case_test.cpp: building tiny_tests, then running it"));
  EXPECT_EQ(again.stdout_text,
            "ran --vardel_test_file=tiny/tests/case_test.cpp --gtest_filter=Tiny.* --gtest_repeat=2 "
            "with TINY_SETTING=from-ctest\n");
}

// A build tree given by hand is another preset's, which the script cannot tell: it is named, not made.
TEST(TestOne, AnUnconfiguredTreeGivenByHandIsNamedAndLeftAlone) {
  TinyCheckout checkout;
  fs::create_directories(checkout.root / "build/mine");
  const auto result = checkout.test_one({"Tiny.Case", "--build-dir", (checkout.root / "build/mine").string()});
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_THAT(result.stderr_text, HasSubstr("build/mine is no configured build tree; make it with 'cmake --preset"));
  EXPECT_TRUE(fs::is_empty(checkout.root / "build/mine"));
  EXPECT_FALSE(checkout.configured());
}

// A later build that fails shows what it said (a quiet build would hide the compiler's error), and the
// case does not run.
TEST(TestOne, AFailingBuildShowsItsMessages) {
  TinyCheckout checkout;
  ASSERT_EQ(checkout.test_one({"Tiny.Case"}).exit_status, 0);
  write_file(checkout.root / "tiny/build.sh", "echo 'case_test.cpp:1: error: broken'\nexit 1\n");
  const auto result = checkout.test_one({"Tiny.Case"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(result.stderr_text, HasSubstr("case_test.cpp:1: error: broken"));
  EXPECT_THAT(result.stderr_text, HasSubstr("test-one.sh: the build of tiny_tests failed"));
  EXPECT_EQ(result.stdout_text, "");
}

}  // namespace
}  // namespace test_one_test

# Helpers shared by every folder's CMakeLists.txt.

# Warnings for our own code only; third-party headers come in as SYSTEM.
function(vardel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wshadow -Wno-sign-compare -Wno-missing-field-initializers)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # GCC 12 false positive in std::string at -O3 (fires in libstdc++ inlined into our code).
    target_compile_options(${target} PRIVATE -Wno-restrict)
    # GCC 12 takes a coroutine frame's local for a stack object when a vector inside it is freed
    # (fixed in GCC 13); it fires or not with unrelated inlining changes.
    target_compile_options(${target} PRIVATE -Wno-free-nonheap-object)
    if(VARDEL_SANITIZE)
      # Beast's parser trips a bogus warning at -O2 with any sanitizer.
      target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
    endif()
  endif()
endfunction()

# Every source below DIR, except tests/ folders and main.cpp files.
function(vardel_sources out dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  list(FILTER srcs EXCLUDE REGEX "/tests/")
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# Test code (the test files, the fixtures of testing/ and the test main) is compiled at -Og: the
# code under test keeps the build's optimisation (it lives in the libraries), while the test files,
# mostly GoogleTest and Asio templates, compile about twice as fast and stay debuggable.
#
# With VARDEL_TEST_PCH the test code also shares one precompiled header (GoogleTest, GMock, Asio's
# coroutine core, fmt, nlohmann-json), owned by the test main. Off by default: the header is built
# in every build tree and its bytes differ between checkouts, so ccache could no longer share test
# objects between checkouts (cmake --preset ci -DVARDEL_TEST_PCH=ON where there is no cache).
function(vardel_test_code target)
  vardel_warnings(${target})
  target_compile_options(${target} PRIVATE -Og)
  if(VARDEL_TEST_PCH)
    # A program whose flags stopped matching the header's parses the headers again: say so, never fail.
    target_compile_options(${target} PRIVATE -Wno-error=invalid-pch)
    # One header for programs and static libraries alike: the compiler's default (PIE) suits both.
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    if(NOT target STREQUAL "vardel_test_main")
      if(NOT TARGET vardel_test_main)
        vardel_test_main()
      endif()
      target_precompile_headers(${target} REUSE_FROM vardel_test_main)
    endif()
  endif()
endfunction()

# The main of every test program (testing/main.cpp: --vardel_test_file selects one file's tests).
function(vardel_test_main)
  add_library(vardel_test_main OBJECT ${CMAKE_SOURCE_DIR}/testing/main.cpp)
  vardel_test_code(vardel_test_main)
  target_link_libraries(vardel_test_main PUBLIC vardel_shared GTest::gtest GTest::gmock)
  if(VARDEL_TEST_PCH)
    # Standard and third-party headers only: editing our own headers never rebuilds it.
    target_precompile_headers(vardel_test_main PRIVATE
      <algorithm> <array> <atomic> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <optional>
      <set> <string> <string_view> <thread> <utility> <vector>
      <fmt/format.h> <gmock/gmock.h> <gtest/gtest.h> <nlohmann/json.hpp>
      <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/io_context.hpp>
      <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>)
  endif()
endfunction()

# The tests below DIR: every <folder>/tests/**/*_test.cpp. Each file names its CTest labels on a line
#   // labels: unit domain
# (default: unit). Integration tests (a real server) use "integration", program tests "program";
# "harness" marks the tests of the test harness itself. Tests labelled program or harness run
# through scripts/userns.sh (a user namespace when not root, for testing::Sandbox).
#
# The files of one tests/ folder build into one program, <folder>_tests: one link and one set of
# GoogleTest/Asio template instantiations per folder instead of per file. Each file stays its own
# CTest test, named <folder>_<file> as before, with its own labels and its own process: CTest starts
# the folder's program with --vardel_test_file=<file>. A build target of that name builds the file's
# program (cmake --build ... --target <folder>_<file>). A file that changes process-wide state
# before main (an environment variable read once per process, ...) says so on a line
#   // own program: <why>
# and gets a program of its own, named like its test; so does a file that replaces operator new.
function(vardel_tests dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  if(NOT VARDEL_BUILD_TESTS)
    return()
  endif()
  if(NOT TARGET vardel_test_main)
    vardel_test_main()
  endif()
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  list(FILTER tests INCLUDE REGEX "/tests/")
  list(SORT tests)
  set(programs "")
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${src}")
    string(REGEX REPLACE "/tests/.*$" "" prefix "${rel}")
    string(REPLACE "/" "_" prefix "${prefix}")
    set(target "${prefix}_${name}")
    set(program "${prefix}_tests")
    file(STRINGS ${src} label_line REGEX "^// labels:" LIMIT_COUNT 1)
    if(label_line)
      string(REGEX REPLACE "^// labels:[ ]*" "" labels "${label_line}")
      string(REGEX REPLACE "[ ]+" ";" labels "${labels}")
    else()
      set(labels unit)
    endif()
    if(VARDEL_UNIT_TESTS_ONLY AND NOT "unit" IN_LIST labels)
      continue()
    endif()
    # So does a file that replaces the global operator new (testing/heap_peak.hpp, ...): the
    # replacement holds for the whole program, and two of them would not link.
    file(STRINGS ${src} own_line REGEX "^// own program|testing/heap_peak\\.hpp|operator new" LIMIT_COUNT 1)
    if(own_line)
      set(program "${target}")
    endif()
    if(NOT program IN_LIST programs)
      list(APPEND programs ${program})
      add_executable(${program})
      vardel_test_code(${program})
      set_property(GLOBAL APPEND PROPERTY VARDEL_TEST_PROGRAMS ${program})
      target_link_libraries(${program} PRIVATE ${ARG_LIBS} vardel_testing vardel_test_main GTest::gmock GTest::gtest)
    endif()
    target_sources(${program} PRIVATE ${src})
    if(NOT program STREQUAL target)
      add_custom_target(${target})
      add_dependencies(${target} ${program})
    endif()
    if("program" IN_LIST labels OR "harness" IN_LIST labels)
      # Sandboxed tests need namespaces: as root directly, otherwise in a user namespace.
      add_test(NAME ${target} COMMAND ${CMAKE_SOURCE_DIR}/scripts/userns.sh $<TARGET_FILE:${program}>
                                      --vardel_test_file=${rel})
    else()
      add_test(NAME ${target} COMMAND ${program} --vardel_test_file=${rel})
    endif()
    set_tests_properties(${target} PROPERTIES LABELS "${labels}" TIMEOUT 300
      ENVIRONMENT "VARDEL_BUILD_DIR=${CMAKE_BINARY_DIR};VARDEL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endforeach()
endfunction()

# Called once all folders are added: the target test_programs builds every program that CTest runs
# in this build tree and nothing else (the sanitizer pass of ./test.sh builds only that). A folder
# that registers a test by hand adds its program to the global property VARDEL_TEST_PROGRAMS.
function(vardel_test_programs_target)
  get_property(programs GLOBAL PROPERTY VARDEL_TEST_PROGRAMS)
  # Children that tests start by path: the stand-ins and the probes (the programs themselves are
  # started only by program tests, which the sanitizer pass does not run).
  foreach(helper mmcli nmcli modem-sim mcu-sim bluez-sim board-ns testing_echo_child testing_sandbox_probe
                 shell_probe shell_probe_old reloadable_log_probe)
    if(TARGET ${helper})
      list(APPEND programs ${helper})
    endif()
  endforeach()
  add_custom_target(test_programs)
  if(programs)
    add_dependencies(test_programs ${programs})
  endif()
endfunction()

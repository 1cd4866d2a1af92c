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

# One test program per *_test.cpp below DIR/**/tests/. Each file names its CTest labels on a line
#   // labels: unit domain
# (default: unit). Integration tests (a real server) use "integration", program tests "program";
# "harness" marks the tests of the test harness itself. Tests labelled program or harness run
# through scripts/userns.sh (a user namespace when not root, for testing::Sandbox).
function(vardel_tests dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  if(NOT VARDEL_BUILD_TESTS)
    return()
  endif()
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  list(FILTER tests INCLUDE REGEX "/tests/")
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${src}")
    string(REGEX REPLACE "/tests/.*$" "" prefix "${rel}")
    string(REPLACE "/" "_" prefix "${prefix}")
    set(target "${prefix}_${name}")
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
    add_executable(${target} ${src})
    vardel_warnings(${target})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} vardel_testing GTest::gmock GTest::gtest_main)
    if("program" IN_LIST labels OR "harness" IN_LIST labels)
      # Sandboxed tests need namespaces: as root directly, otherwise in a user namespace.
      add_test(NAME ${target} COMMAND ${CMAKE_SOURCE_DIR}/scripts/userns.sh $<TARGET_FILE:${target}>)
    else()
      add_test(NAME ${target} COMMAND ${target})
    endif()
    set_tests_properties(${target} PROPERTIES LABELS "${labels}" TIMEOUT 300
      ENVIRONMENT "VARDEL_BUILD_DIR=${CMAKE_BINARY_DIR};VARDEL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endforeach()
endfunction()

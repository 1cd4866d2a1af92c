# Helpers shared by every folder's CMakeLists.txt.

# A change inside libvardel_shared.so (a .cpp edit) does not relink the programs and test programs
# that load it: the dynamic loader binds them to the new library when they start. An interface
# change comes with a header edit, which recompiles and relinks them anyway. Without this, touching
# one library file relinked some ninety programs (104 s on two cores instead of a few seconds).
set(CMAKE_LINK_DEPENDS_NO_SHARED ON)


# Unity build (VARDEL_UNITY, on by default): the .cpp files of one source folder of a target are
# compiled up to BATCH at a time as one translation unit. The headers (Asio, Beast, GoogleTest, fmt,
# nlohmann) are parsed once per batch instead of once per file, and the templates and inline functions
# that every file instantiates are compiled and emitted once: a tests/ folder builds in about a third
# of the CPU time (measured: rigbridge/main_mcu_comm/tests, 187 CPU s file by file, 52 s as one batch).
# The price: an edit rebuilds the file's whole batch (-DVARDEL_UNITY=OFF while iterating on one file),
# and names at file scope must not clash between the files of a folder (a batch shares one anonymous
# namespace, and which files share a batch changes as files come and go; scripts/unity-check.sh parses
# each target as one batch). A file that cannot share a batch sets the source property
# SKIP_UNITY_BUILD_INCLUSION and is compiled alone. VARDEL_UNITY_BATCH, when set, overrides every
# target's batch size. 0 compiles each target, all its folders, as one unit: what a cold build
# (./test.sh) wants, where nothing is edited and every unit parses Asio, fmt and nlohmann-json anew
# (several seconds of CPU each at -O0): libvardel_shared's thirteen folders took 266 s of CPU as
# thirteen units and 165 s as one.
#
# Test programs use it (vardel_tests, up to 16 files a batch), and so do the libraries and the
# programs' libraries (up to 8 a batch: an edit to one library file rebuilds a batch of at most eight
# files at -O2, well under a minute on two cores; the heaviest files are compiled alone, see
# vardel_compile_alone). In the libraries a file's log target is named after
# the file (kGpsTarget, not kTarget), since a batch shares one anonymous namespace.
#
# The batch files are our own, not CMake's UNITY_BUILD: CMake's include each source by its absolute
# path, which would tie ccache's entries to one checkout; ours include it by its path from the top of
# the sources (found through the -I of the source folder), the same in every checkout. A path climbing
# out of the build folder ("../../..") would also do for ccache, but would show in __FILE__, which the
# log prints relative to the sources.
#
# PRELUDE names headers that each batch includes first, before any file of it: a file's
# `using namespace vardel::hostwarden;` must not reach a third-party header that a later file of the
# batch includes (GoogleTest's own `testing::` would become ambiguous with vardel::hostwarden::testing).
function(vardel_unity target batch)
  cmake_parse_arguments(ARG "" "" "PRELUDE" ${ARGN})
  if(NOT VARDEL_UNITY)
    return()
  endif()
  if(DEFINED VARDEL_UNITY_BATCH)
    set(batch ${VARDEL_UNITY_BATCH})
  endif()
  # Test programs get their sources one by one: batch them once the folder's CMakeLists.txt is done.
  cmake_language(EVAL CODE
    "cmake_language(DEFER CALL _vardel_unity_batches [[${target}]] [[${batch}]] [[${ARG_PRELUDE}]])")
endfunction()

# Files that take half a minute or more on their own (coroutine-heavy Asio and Beast code under the
# sanitizers) are compiled alone: in a batch, an edit to any file of it would rebuild a minute or
# more of work, and alone they build beside the rest of their folder. A build of whole targets
# (VARDEL_UNITY_BATCH=0, CI's cold build, where nothing is edited) keeps them in their target's unit,
# which then parses the headers and emits the shared templates once for all of it (rigbridge's task
# set: 85 s of CPU in three units, 66 s in one).
function(vardel_compile_alone)
  if(VARDEL_UNITY AND DEFINED VARDEL_UNITY_BATCH AND VARDEL_UNITY_BATCH EQUAL 0)
    return()
  endif()
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

function(_vardel_unity_batches target batch prelude)
  get_target_property(srcs ${target} SOURCES)
  get_target_property(srcdir ${target} SOURCE_DIR)
  get_target_property(bindir ${target} BINARY_DIR)
  set(folders "")
  foreach(src ${srcs})
    if(NOT src MATCHES "\\.cpp$" OR src MATCHES "^\\$<")
      continue()
    endif()
    if(NOT IS_ABSOLUTE "${src}")
      set(src "${srcdir}/${src}")
    endif()
    get_source_file_property(skip "${src}" SKIP_UNITY_BUILD_INCLUSION)
    file(RELATIVE_PATH rel "${srcdir}" "${src}")
    if(skip OR rel MATCHES "^\\.\\./")
      continue()
    endif()
    get_filename_component(folder "${rel}" DIRECTORY)
    set(key "f_${folder}")
    if(batch EQUAL 0)
      # One unit for the whole target: in its folder when it has one, else at the top of the target.
      set(key "f_all")
      if(DEFINED folder_${key} AND NOT folder_${key} STREQUAL folder)
        set(folder "")
      endif()
    endif()
    string(MAKE_C_IDENTIFIER "${key}" key)
    if(NOT key IN_LIST folders)
      list(APPEND folders ${key})
      set(files_${key} "")
    endif()
    set(folder_${key} "${folder}")
    list(APPEND files_${key} "${src}")
  endforeach()
  set(n 0)
  foreach(key ${folders})
    list(LENGTH files_${key} count)
    if(count LESS 2)
      continue()
    endif()
    list(SORT files_${key})
    # Even batches: 22 files at up to 16 a batch make 11 + 11, not 16 + 6.
    set(size ${count})
    if(batch GREATER 0)
      math(EXPR batches "(${count} + ${batch} - 1) / ${batch}")
      math(EXPR size "(${count} + ${batches} - 1) / ${batches}")
    endif()
    set(content "")
    set(in_batch 0)
    foreach(src ${files_${key}})
      if(in_batch EQUAL 0)
        set(out "${bindir}/${folder_${key}}/unity_${target}_${n}.cpp")
        string(REPLACE "//" "/" out "${out}")
        get_filename_component(outdir "${out}" DIRECTORY)
        set(content "// Generated by vardel_unity (cmake/vardel.cmake): one translation unit of ${target}.\n")
        foreach(header ${prelude})
          string(APPEND content "#include ${header}\n")
        endforeach()
        set(batch_files "")
      endif()
      file(RELATIVE_PATH inc "${CMAKE_SOURCE_DIR}" "${src}")
      string(APPEND content "#include \"${inc}\"\n")
      list(APPEND batch_files "${src}")
      math(EXPR in_batch "${in_batch} + 1")
      list(FIND files_${key} "${src}" index)
      math(EXPR last "${count} - 1")
      if(in_batch EQUAL size OR index EQUAL last)
        list(LENGTH batch_files m)
        if(m GREATER 1)
          file(CONFIGURE OUTPUT "${out}" CONTENT "${content}" @ONLY)
          set_source_files_properties(${batch_files} PROPERTIES HEADER_FILE_ONLY ON)
          target_sources(${target} PRIVATE "${out}")
          math(EXPR n "${n} + 1")
        endif()
        set(in_batch 0)
      endif()
    endforeach()
  endforeach()
  if(n GREATER 0)
    # The batches name their files from the top of the sources, so that __FILE__ (the log's source
    # path) reads as it does when the file is compiled alone.
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  endif()
  if(n GREATER 0 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC takes a file included by the batch for a header, and then warns about every coroutine frame
    # or type of it that uses its anonymous namespace; meant for headers, not for a unity batch.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# Warnings for our own code only; third-party headers come in as SYSTEM.
function(vardel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wshadow -Wno-sign-compare -Wno-missing-field-initializers)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # GCC 12 false positive in std::string at -O3 (fires in libstdc++ inlined into our code).
    target_compile_options(${target} PRIVATE -Wno-restrict)
    # GCC 12 takes a coroutine frame's local for a stack object when a vector inside it is freed
    # (fixed in GCC 13); it fires or not with unrelated inlining changes.
    target_compile_options(${target} PRIVATE -Wno-free-nonheap-object)
    # GCC 12 at -O2 pairs the delete of Asio's awaitable frames (their class's own operator
    # delete) with another allocation function once a coroutine is inlined into its caller's frame,
    # and reports a mismatch that is not there (fixed in GCC 13). Where it fires changes with the
    # inlining, and so with the unity batches: it is off here for every target, not file by file.
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
    if(VARDEL_SANITIZE)
      # Beast's parser trips a bogus warning at -O2 with any sanitizer.
      target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
    elseif(CMAKE_BUILD_TYPE STREQUAL "Release")
      # At -O3 it fires in std::string inlined into our code (simulated_board.cpp), and whether it
      # does changes with unrelated inlining (unity batches): it stays a warning there, never stops
      # ./run.sh. CI builds -O2 with it as an error.
      target_compile_options(${target} PRIVATE -Wno-error=maybe-uninitialized)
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

# In an optimised build, test code (the test files, the fixtures of testing/ and the test main) is
# compiled at -Og: the code under test keeps the build's optimisation (it lives in the libraries),
# while the test files, mostly GoogleTest and Asio templates, compile about twice as fast and stay
# debuggable. A Debug build (CI's) keeps -O0 for them too: under the sanitizers -Og costs a third
# more compile time than -O0 (the fake channel server: 222 s against 148 s).
#
# With VARDEL_TEST_PCH the test code also shares one precompiled header (GoogleTest, GMock, Asio's
# coroutine core, fmt, nlohmann-json), owned by the test main. Off by default: the header is built
# in every build tree and its bytes differ between checkouts, so ccache could no longer share test
# objects between checkouts (cmake --preset ci -DVARDEL_TEST_PCH=ON where there is no cache). Since
# the test files compile in unity batches it gains next to nothing: the batch of hostwarden's tests
# took 23.0 s with the header and 23.3 s without (the time goes to instantiation and code, not parsing).
function(vardel_test_code target)
  vardel_warnings(${target})
  target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-Og>)
  if(VARDEL_SANITIZE)
    # The sanitizers guard the code under test: its libraries and programs carry every check. Test
    # code (the test files, the fixtures of testing/, the stand-ins of devtools/) is GoogleTest, Asio
    # and Beast templates around calls into that code, more than half of a cold CI build; instrumented
    # it compiled a quarter slower (hostwarden's test batch: 53 s, 39 s without) and slowed every
    # test at run time, for checks that find little in it. It is compiled without them and linked
    # with their runtime, so every allocation, the code under test's included, still goes through
    # AddressSanitizer's allocator, and a fault in the code under test stops the test with its
    # report. VARDEL_SANITIZED tells test code that it runs in a sanitized process
    # (__SANITIZE_ADDRESS__ is not defined there).
    target_compile_options(${target} PRIVATE -fno-sanitize=all)
    target_compile_definitions(${target} PRIVATE VARDEL_SANITIZED=1)
  endif()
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

# The build's own environment for a test (VARDEL_TEST_ENVIRONMENT, set by the top CMakeLists.txt),
# inherited by the processes it starts.
function(vardel_test_environment test)
  if(VARDEL_TEST_ENVIRONMENT)
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT ${VARDEL_TEST_ENVIRONMENT})
  endif()
endfunction()

# OUT: the number on a line "// <key>: <number>" of FILE, or empty without one.
function(_vardel_file_number file key out)
  file(STRINGS ${file} line REGEX "^// ${key}: [0-9]+" LIMIT_COUNT 1)
  string(REGEX MATCH "[0-9]+" number "${line}")
  set(${out} "${number}" PARENT_SCOPE)
endfunction()

# The main of every test program (testing/main.cpp: --vardel_test_file selects one file's tests).
function(vardel_test_main)
  add_library(vardel_test_main OBJECT ${CMAKE_SOURCE_DIR}/testing/main.cpp)
  vardel_test_code(vardel_test_main)
  target_link_libraries(vardel_test_main PUBLIC vardel_shared GTest::gtest GTest::gmock)
  # A test program run by hand finds the trees it was built from (CTest sets both).
  target_compile_definitions(vardel_test_main PRIVATE VARDEL_DEFAULT_BUILD_DIR="${CMAKE_BINARY_DIR}"
                                                      VARDEL_DEFAULT_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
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
# GoogleTest/Asio template instantiations per folder instead of per file. A build of whole targets
# (VARDEL_UNITY_BATCH=0, ./test.sh) goes further: every tests/ folder below one top folder builds
# into one program, <top folder>_tests, compiled as one unit. A unit's fixed cost (GoogleTest, GMock,
# fmt, nlohmann-json and the logger parsed and instantiated) is 6-12 s of CPU, and libvardel_shared
# alone has fourteen tests/ folders. The test files of a top folder are therefore kept clash-free
# together (scripts/unity-check.sh); the program links the libraries of all its folders. Each file stays its own
# CTest test, named <folder>_<file> as before, with its own labels and its own process: CTest starts
# the folder's program with --vardel_test_file=<file>. A build target of that name builds the file's
# program (cmake --build ... --target <folder>_<file>). A file that changes process-wide state
# before main (an environment variable read once per process, ...) says so on a line
#   // own program: <why>
# and gets a program of its own, named like its test; so does a file that replaces operator new.
# A file whose process needs an environment variable from its start (a setting read once per
# process) names it on a line
#   // environment: NAME=value
# (one line per variable): CTest starts the file's process with it, and the file stays in its
# folder's program, which saves a compile of the headers and a link of its own.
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
  set(merge_top OFF)
  if(VARDEL_UNITY AND DEFINED VARDEL_UNITY_BATCH AND VARDEL_UNITY_BATCH EQUAL 0)
    set(merge_top ON)
  endif()
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${src}")
    string(REGEX REPLACE "/tests/.*$" "" prefix "${rel}")
    string(REPLACE "/" "_" prefix "${prefix}")
    set(target "${prefix}_${name}")
    set(program "${prefix}_tests")
    if(merge_top)
      string(REGEX REPLACE "/.*$" "" top "${rel}")
      set(program "${top}_tests")
    endif()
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
    # A top folder's program may already exist: made by an earlier call, for another of its folders.
    if(TARGET ${program})
      target_link_libraries(${program} PRIVATE ${ARG_LIBS})
    else()
      add_executable(${program})
      vardel_test_code(${program})
      # A folder's test files share their headers and fixtures almost entirely: up to sixteen per batch.
      vardel_unity(${program} 16 PRELUDE <gmock/gmock.h> <gtest/gtest.h>)
      set_property(GLOBAL APPEND PROPERTY VARDEL_TEST_PROGRAMS ${program})
      target_link_libraries(${program} PRIVATE ${ARG_LIBS} vardel_testing vardel_test_main GTest::gmock GTest::gtest)
    endif()
    target_sources(${program} PRIVATE ${src})
    if(NOT program STREQUAL target)
      add_custom_target(${target})
      add_dependencies(${target} ${program})
    endif()
    # A fresh build tree has no timings yet: CTest starts the costliest first, so the long program
    # and integration tests (processes, servers, waits of seconds) do not end up alone at the end of
    # a parallel run while the short unit tests fill the gaps. A file that takes longer than most
    # says how long on a line "// cost: <seconds on two cores>": the longest decide when the run ends.
    _vardel_file_number(${src} cost cost)
    if(cost STREQUAL "" AND "program" IN_LIST labels)
      set(cost 30)
    elseif(cost STREQUAL "" AND "integration" IN_LIST labels)
      set(cost 10)
    elseif(cost STREQUAL "")
      set(cost 0)
    endif()
    # A file whose tests are long on their own (real periods of seconds) may split them between N
    # processes run side by side, "// shards: N": the tests <folder>_<file>_1ofN ... (GoogleTest's
    # sharding, which deals out the file's tests in turn); its cost is then its longest shard's.
    _vardel_file_number(${src} shards shards)
    if(NOT shards)
      set(shards 1)
    endif()
    # A test that starts the whole system (every program and stand-in, sanitized and unoptimised)
    # asks for more than one test slot, "// processors: N", so that fewer tests run beside it on a
    # machine of two cores; and the tests that share such a load say so by a name they hold in turn,
    # "// resource lock: <name>" (CTest runs no two tests holding the same name at once).
    _vardel_file_number(${src} processors processors)
    # A file whose one test is longer than CTest's ten minutes can take on two loaded cores (twenty
    # rounds of real restarts) says how long it may take, "// timeout: <seconds>".
    _vardel_file_number(${src} timeout timeout)
    if(NOT timeout)
      set(timeout 600)
    endif()
    file(STRINGS ${src} lock_line REGEX "^// resource lock: [A-Za-z0-9_]+" LIMIT_COUNT 1)
    string(REGEX REPLACE "^// resource lock: ([A-Za-z0-9_]+).*" "\\1" resource_lock "${lock_line}")
    file(STRINGS ${src} env_lines REGEX "^// environment: [A-Za-z_][A-Za-z0-9_]*=")
    set(file_env "")
    foreach(line ${env_lines})
      string(REGEX REPLACE "^// environment: " "" line "${line}")
      string(STRIP "${line}" line)
      list(APPEND file_env "${line}")
    endforeach()
    foreach(shard RANGE 1 ${shards})
      set(name ${target})
      set(env "VARDEL_BUILD_DIR=${CMAKE_BINARY_DIR}" "VARDEL_SOURCE_DIR=${CMAKE_SOURCE_DIR}" ${file_env})
      if(shards GREATER 1)
        set(name ${target}_${shard}of${shards})
        math(EXPR index "${shard} - 1")
        list(APPEND env "GTEST_TOTAL_SHARDS=${shards}" "GTEST_SHARD_INDEX=${index}")
      endif()
      if("program" IN_LIST labels OR "harness" IN_LIST labels)
        # Sandboxed tests need namespaces: as root directly, otherwise in a user namespace.
        add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/scripts/userns.sh $<TARGET_FILE:${program}>
                                      --vardel_test_file=${rel})
      else()
        add_test(NAME ${name} COMMAND ${program} --vardel_test_file=${rel})
      endif()
      # Generous: every test runs instrumented and unoptimised, four per core, on busy CI machines.
      set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${timeout} COST ${cost} ENVIRONMENT "${env}")
      if(processors)
        set_tests_properties(${name} PROPERTIES PROCESSORS ${processors})
      endif()
      if(resource_lock)
        set_tests_properties(${name} PROPERTIES RESOURCE_LOCK ${resource_lock})
      endif()
      vardel_test_environment(${name})
    endforeach()
  endforeach()
endfunction()

# Called once all folders are added: the target test_programs builds every program that CTest runs
# in this build tree and nothing else (with VARDEL_UNIT_TESTS_ONLY, a quick unit-only build). A folder
# that registers a test by hand adds its program to the global property VARDEL_TEST_PROGRAMS.
function(vardel_test_programs_target)
  get_property(programs GLOBAL PROPERTY VARDEL_TEST_PROGRAMS)
  # Children that tests start by path: the stand-ins and the probes (the programs themselves are
  # started only by program tests, which a unit-only build does not register).
  foreach(helper mmcli nmcli modem-sim mcu-sim bluez-sim farm-sim board-ns testing_echo_child testing_sandbox_probe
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

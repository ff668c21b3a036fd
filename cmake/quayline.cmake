# ql_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# One static library per module; headers are included from the source root, e.g. "platform/base/error.h".
function(ql_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  if(QL_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON)
  endif()
endfunction()

# Every module folder with a CMakeLists.txt under platform/, ios/ and src/ is one library.
macro(ql_add_modules)
  foreach(layer platform ios src)
    file(GLOB modules LIST_DIRECTORIES true "${CMAKE_SOURCE_DIR}/${layer}/*")
    list(SORT modules)
    foreach(dir ${modules})
      if(EXISTS "${dir}/CMakeLists.txt")
        add_subdirectory("${dir}")
      endif()
    endforeach()
  endforeach()
endmacro()

# ql_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT seconds] [RESOURCE_LOCK name] [NO_UNITY])
# A GoogleTest binary; each test case becomes one CTest test. Tests find the simulator and
# helper scripts through QL_SOURCE_DIR. RESOURCE_LOCK: cases that share something machine-wide
# (a daemon's fixed socket, network namespaces) run one at a time. With QL_UNITY its sources are
# compiled as unity units like the libraries' (the code the files share is then generated once:
# under the sanitizers a binary of several files takes about half the time); NO_UNITY keeps apart
# sources that cannot share a unit (the same helper name in two files, system headers that clash).
#
# LABELS tsan: the binary's cases run threads of ours (a reader beside a writer, a closer, a
# context's timer or hooks, a worker posting to the UI). The ThreadSanitizer stage of
# scripts/test.sh builds only these binaries (target tsan_tests in build-tsan) and runs
# `ctest -L tsan`; e.g.  ql_test(foo_tests SOURCES foo_test.cpp DEPS foo LABELS tsan)
# A binary that mixes threaded and single-threaded cases can carry the label whole; put slow
# single-threaded suites in a binary of their own when that keeps the stage short.
add_custom_target(tsan_tests)

# What every test binary shares, also those that ql_test does not make.
function(ql_test_options name)
  target_compile_definitions(${name} PRIVATE QL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                             QL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT QL_TSAN AND NOT CMAKE_CROSSCOMPILING)
    # Test code is mostly assertions and fixtures: optimising it doubled the normal build's
    # compile time and nothing here measures it. The libraries under test keep their level;
    # the race detector wants its -O1, and mingw-w64's libstdc++ clashes with an unoptimised
    # std::type_info::operator== at link time.
    target_compile_options(${name} PRIVATE -O0)
  endif()
endfunction()

# One precompiled header shared by every test binary (tests/support/test_pch.h). Each binary
# reuses it, so its flags must be the tests' own: the same definitions and options as
# ql_test_options gives.
set(QL_TEST_PCH ON)
function(ql_test_pch_target)
  if(TARGET ql_test_pch)
    return()
  endif()
  file(WRITE "${CMAKE_BINARY_DIR}/ql_test_pch.cpp" "// holds the tests' precompiled header\n")
  add_library(ql_test_pch OBJECT "${CMAKE_BINARY_DIR}/ql_test_pch.cpp")
  target_link_libraries(ql_test_pch PRIVATE GTest::gtest fmt::fmt)
  # nlohmann-json is header-only: the system's include folder, or for the cross build the folder
  # of its own that cmake/windows.cmake makes.
  if(TARGET nlohmann_json::nlohmann_json)
    target_link_libraries(ql_test_pch PRIVATE nlohmann_json::nlohmann_json)
  endif()
  # -pthread (it defines _REENTRANT) comes with the window's libraries; giving it to every test
  # keeps one header valid for all of them.
  target_compile_options(ql_test_pch PRIVATE -pthread)
  ql_test_options(ql_test_pch)
  target_precompile_headers(ql_test_pch PRIVATE "${CMAKE_SOURCE_DIR}/tests/support/test_pch.h")
endfunction()

function(ql_test name)
  cmake_parse_arguments(A "NO_UNITY" "TIMEOUT;RESOURCE_LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(QL_UNITY AND NOT A_NO_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON)
  endif()
  ql_test_options(${name})
  if(NOT QL_TEST_BINARIES)
    # Still defined, so the lines that add to a test binary hold, but neither built nor registered.
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  if(QL_TEST_PCH)
    ql_test_pch_target()
    target_link_libraries(${name} PRIVATE fmt::fmt)
    target_compile_options(${name} PRIVATE -pthread)
    target_precompile_headers(${name} REUSE_FROM ql_test_pch)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  # The labels stay one quoted argument: a list of several, or none, must not shift the pairs.
  set(lock)
  if(A_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${A_RESOURCE_LOCK})
  endif()
  if("tsan" IN_LIST A_LABELS)
    add_dependencies(tsan_tests ${name})
  endif()
  if(CMAKE_CROSSCOMPILING)
    # One test per binary: each start of the emulator (Wine) costs more than its cases.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}" ${lock})
    return()
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}" ${lock})
endfunction()

# A Python unittest module of the folder calling it, on the scripts of the checkout: once per build
# kind is enough, so not in the sanitizer builds.
# ql_script_test(<test name> MODULE <module> LABEL <label> [TIMEOUT <s>])
function(ql_script_test name)
  cmake_parse_arguments(ARG "" "MODULE;LABEL;TIMEOUT" "" ${ARGN})
  if(QL_SANITIZE OR QL_TSAN)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 60)
  endif()
  add_test(NAME ${name}
           COMMAND /usr/bin/python3 -m unittest -v ${ARG_MODULE}
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS ${ARG_LABEL}
                       ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;QL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

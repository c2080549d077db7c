# Helpers shared by every package's CMakeLists.txt.
#
#   qd_library(<name> SOURCES a.cc b.cc DEPS other_lib ...)
#   qd_test(<name> SOURCES a_test.cc DEPS lib ... [LABELS tsan threads])
#     tsan: also in the ThreadSanitizer build's check; threads: the tests start
#     threads, children or servers or wait on a clock, so scripts/test-busy.sh
#     --repeat runs them many times under load
#   qd_executable(<name> SOURCES main.cc DEPS ...)
#
# Include paths are rooted at the repository, so headers are included as
# "internal/shared/core/error.h".

# Precompiled headers shared by every target: the standard library, fmt and
# nlohmann/json are parsed once instead of in every file. Targets reuse one
# header build, which needs identical compile flags, so paths that tests need
# come from a generated header rather than -D flags.
option(QD_PCH "Precompile the common headers" ON)
set(QD_PCH_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <expected> <functional> <map> <memory>
  <mutex> <optional> <set> <string> <string_view> <thread> <unordered_map> <vector>
  <fmt/core.h> <fmt/format.h> <nlohmann/json.hpp>)
configure_file(${PROJECT_SOURCE_DIR}/cmake/qd_test_paths.h.in
               ${PROJECT_BINARY_DIR}/qd_test_paths.h @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/qd_test_paths.cc.in
               ${PROJECT_BINARY_DIR}/qd_test_paths.cc @ONLY)

function(qd_enable_pch name kind)
  if(NOT QD_PCH OR QD_FUZZ)
    return()
  endif()
  if(NOT TARGET qd_pch_${kind})
    add_library(qd_pch_${kind} OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cc)
    if(kind STREQUAL "lib")
      set_target_properties(qd_pch_${kind} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    endif()
    target_link_libraries(qd_pch_${kind} PRIVATE fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
    if(kind STREQUAL "test")
      target_link_libraries(qd_pch_${kind} PRIVATE GTest::gtest GTest::gmock)
      target_precompile_headers(qd_pch_${kind} PRIVATE ${QD_PCH_HEADERS} <gtest/gtest.h>
                                "${PROJECT_BINARY_DIR}/qd_test_paths.h")
    else()
      target_precompile_headers(qd_pch_${kind} PRIVATE ${QD_PCH_HEADERS})
    endif()
  endif()
  # Same flags everywhere (-pthread, fmt's shared-library define), so the
  # one header build fits every target.
  target_link_libraries(${name} PRIVATE fmt::fmt Threads::Threads)
  target_precompile_headers(${name} REUSE_FROM qd_pch_${kind})
endfunction()

function(qd_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  # Libraries also go into the window module, a shared object loaded at run
  # time (internal/shared/webview/module.h).
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  qd_enable_pch(${name} lib)
endfunction()

function(qd_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

function(qd_test name)
  if(NOT QD_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(QD_PCH AND NOT QD_FUZZ)
    qd_enable_pch(${name} test)
  else()
    target_compile_options(${name} PRIVATE -include ${PROJECT_BINARY_DIR}/qd_test_paths.h)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  # A whole test program: a limit only a hang reaches, also on a busy
  # machine where one takes minutes.
  set(timeout 1800)
  if(ARG_TIMEOUT)
    set(timeout ${ARG_TIMEOUT})
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout}
    ENVIRONMENT "GIT_CONFIG_GLOBAL=/dev/null;GIT_CONFIG_NOSYSTEM=1;QD_TEST_BINARY_DIR=${PROJECT_BINARY_DIR}")
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

#   qd_fuzz(<name> SOURCES fuzz.cc DEPS lib ...)
# A libFuzzer target, built only with -DQD_FUZZ=ON and clang.
function(qd_fuzz name)
  if(NOT QD_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

include(${PROJECT_SOURCE_DIR}/internal/shared/embedfs/embed.cmake)

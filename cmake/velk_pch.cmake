# Precompiled headers, when VELK_PCH is on (it is off by default: measured
# with g++ 12, an object gains no time, as loading the .gch costs what
# parsing the headers would). The heavy third-party headers (Boost.Asio with
# coroutines, nlohmann/json, fmt, GoogleTest) are compiled once into two
# headers: one for the backend, the shell, the tools and the benchmarks, and
# one with GoogleTest and GoogleMock added for the tests. Every target reuses
# one of the two instead of building its own.
#
# Reuse needs the same compile options everywhere: velk_core_flags gives all
# of them -pthread, and the definitions that differ between targets are ones
# the headers never test.
# g++ checks the rest itself and, with -Winvalid-pch, says so and compiles
# without the header instead of failing.
#
# ccache caches both the headers and the objects that use them; it needs the
# sloppiness set on its launcher in CMakeLists.txt.
#
# Only system headers belong here: a project header in this list would make
# every edit of it rebuild the world and hide missing includes.

set(VELK_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <expected> <filesystem>
  <fstream> <functional> <future> <map> <memory> <mutex> <optional> <set>
  <sstream> <string> <string_view> <thread> <unordered_map> <utility>
  <variant> <vector>
  <boost/asio/any_io_executor.hpp>
  <boost/asio/associated_cancellation_slot.hpp>
  <boost/asio/associated_executor.hpp>
  <boost/asio/async_result.hpp>
  <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp>
  <boost/asio/detached.hpp>
  <boost/asio/dispatch.hpp>
  <boost/asio/error.hpp>
  <boost/asio/executor_work_guard.hpp>
  <boost/asio/experimental/awaitable_operators.hpp>
  <boost/asio/io_context.hpp>
  <boost/asio/post.hpp>
  <boost/asio/steady_timer.hpp>
  <boost/asio/strand.hpp>
  <boost/asio/this_coro.hpp>
  <boost/asio/thread_pool.hpp>
  <boost/asio/use_awaitable.hpp>
  <boost/system/error_code.hpp>
  <boost/system/system_error.hpp>
  <nlohmann/json.hpp>
  <fmt/format.h>)

# velk_pch_reuse(<target> [TESTS]): <target> compiles with the backend's
# precompiled header, or with the tests' one.
function(velk_pch_reuse target)
  if(NOT VELK_PCH)
    return()
  endif()
  if(ARGN STREQUAL "TESTS")
    target_precompile_headers(${target} REUSE_FROM velk_test_pch)
  else()
    target_precompile_headers(${target} REUSE_FROM velk_pch)
  endif()
endfunction()

if(VELK_PCH)
  # The owners of the two headers: one empty source each, compiled with the
  # same usage requirements as the targets that reuse them.
  set(VELK_PCH_STUB ${PROJECT_BINARY_DIR}/generated/velk_pch_stub.cpp)
  file(CONFIGURE OUTPUT ${VELK_PCH_STUB} CONTENT "// Owner of a precompiled header.\n")
  add_library(velk_pch OBJECT ${VELK_PCH_STUB})
  target_link_libraries(velk_pch PRIVATE velk_core_flags)
  target_precompile_headers(velk_pch PRIVATE ${VELK_PCH_HEADERS})
endif()

# Called once GoogleTest has been found.
function(velk_add_test_pch)
  if(NOT VELK_PCH)
    return()
  endif()
  add_library(velk_test_pch OBJECT ${VELK_PCH_STUB})
  target_link_libraries(velk_test_pch PRIVATE velk_core_flags GTest::gtest GTest::gmock)
  target_precompile_headers(velk_test_pch PRIVATE ${VELK_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
endfunction()

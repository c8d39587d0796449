# Sources are picked up by folder so that adding a file needs no edit here.
#   src/core/      -> velk_core   (JSON, run time, processes, files, logging)
#   src/**         -> velk_lib    (the backend: every subsystem but the shell)
#   src/shell/     -> velk_shell  (GTK window and web view), with run.cpp,
#                     the application's start-up around the window
#   tests/<dir>/   -> one test executable per folder: test_<dir>
#   bench/*.cpp    -> one benchmark executable per file

# What every target compiles with, apart from velk_core's own objects; the
# precompiled headers are built with exactly this.
add_library(velk_core_flags INTERFACE)
target_include_directories(velk_core_flags INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
target_compile_definitions(velk_core_flags INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  SPDLOG_FMT_EXTERNAL
  VELK_VERSION="${PROJECT_VERSION}")
target_link_libraries(velk_core_flags INTERFACE
  nlohmann_json::nlohmann_json spdlog::spdlog fmt::fmt Boost::headers PkgConfig::UUID Threads::Threads)
# -pthread (it defines _REENTRANT) on every target, so that all of them can
# share the precompiled headers; the GTK and GIO flags bring it anyway.
target_compile_options(velk_core_flags INTERFACE -pthread)
include(${PROJECT_SOURCE_DIR}/cmake/velk_pch.cmake)
include(${PROJECT_SOURCE_DIR}/cmake/velk_unity.cmake)

file(GLOB_RECURSE VELK_CORE_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/core/*.cpp)
add_library(velk_core STATIC ${VELK_CORE_SOURCES})
target_link_libraries(velk_core PUBLIC velk_core_flags)
velk_pch_reuse(velk_core)
velk_unity(velk_core)

file(GLOB_RECURSE VELK_LIB_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.cpp)
list(FILTER VELK_LIB_SOURCES EXCLUDE REGEX "/src/(core|shell)/")
add_library(velk_lib STATIC ${VELK_LIB_SOURCES})
target_link_libraries(velk_lib PUBLIC velk_core)
velk_pch_reuse(velk_lib)
velk_unity(velk_lib)
target_compile_definitions(velk_lib PUBLIC
  VELK_DEFAULT_SKILLS_REPO="${VELK_DEFAULT_SKILLS_REPO}"
  VELK_FORMER_SKILLS_REPO="${VELK_FORMER_SKILLS_REPO}")
# Later subsystems add their libraries here.
include(${PROJECT_SOURCE_DIR}/cmake/velk_lib_deps.cmake OPTIONAL)

add_executable(velk-cmd ${PROJECT_SOURCE_DIR}/tools/velk-cmd.cpp)
target_link_libraries(velk-cmd PRIVATE velk_lib)
velk_pch_reuse(velk-cmd)
# Runs one tool call without a model, for the tools' end-to-end tests; built,
# not installed.
add_executable(velk-tool ${PROJECT_SOURCE_DIR}/tools/velk-tool.cpp)
target_link_libraries(velk-tool PRIVATE velk_lib)
velk_pch_reuse(velk-tool)

if(VELK_BUILD_SHELL)
  include(${PROJECT_SOURCE_DIR}/cmake/velk_shell.cmake OPTIONAL RESULT_VARIABLE VELK_SHELL_CMAKE)
endif()
if(NOT VELK_SHELL_CMAKE)
  # Until the window exists, the app binary is the headless command driver.
  add_executable(velk ${PROJECT_SOURCE_DIR}/tools/velk-cmd.cpp)
  target_link_libraries(velk PRIVATE velk_lib)
  velk_pch_reuse(velk)
endif()

if(VELK_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  velk_add_test_pch()
  file(GLOB_RECURSE VELK_TEST_SUPPORT_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/*.cpp)
  add_library(velk_test_support STATIC ${VELK_TEST_SUPPORT_SOURCES})
  target_include_directories(velk_test_support PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(velk_test_support PUBLIC velk_lib GTest::gtest)
  velk_pch_reuse(velk_test_support TESTS)
  velk_unity(velk_test_support)
  velk_test_code(velk_test_support)
  target_compile_definitions(velk_test_support PUBLIC
    VELK_CMD_PATH="$<TARGET_FILE:velk-cmd>"
    VELK_TOOL_PATH="$<TARGET_FILE:velk-tool>"
    VELK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

  # tests/ mirrors src/: the tests of src/<folder>/ are test_<folder>.
  file(GLOB VELK_TEST_DIRS LIST_DIRECTORIES true CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/*)
  foreach(dir ${VELK_TEST_DIRS})
    if(IS_DIRECTORY ${dir})
      get_filename_component(name ${dir} NAME)
      file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
      if(name STREQUAL "shell" AND NOT TARGET velk_shell)
        set(srcs "")
      endif()
      if(srcs AND NOT name STREQUAL "support")
        add_executable(test_${name} ${srcs})
        target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
        target_link_libraries(test_${name} PRIVATE velk_lib velk_test_support GTest::gtest GTest::gmock GTest::gtest_main)
        velk_pch_reuse(test_${name} TESTS)
        velk_unity(test_${name})
        velk_test_code(test_${name})
        add_dependencies(test_${name} velk-cmd velk-tool)
        if(EXISTS ${dir}/link.cmake)
          include(${dir}/link.cmake)
        endif()
        gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
          PROPERTIES ENVIRONMENT "VELK_LOG=warn")
      endif()
    endif()
  endforeach()
endif()

if(VELK_BUILD_BENCH)
  file(GLOB VELK_BENCH_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/bench/*.cpp)
  foreach(src ${VELK_BENCH_SOURCES})
    get_filename_component(name ${src} NAME_WE)
    add_executable(bench_${name} ${src})
    target_link_libraries(bench_${name} PRIVATE velk_lib)
    # Benchmarks that drive a peer find its script in the tree.
    target_compile_definitions(bench_${name} PRIVATE VELK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    velk_pch_reuse(bench_${name})
    set_target_properties(bench_${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    # The engine's delta figure needs the shell (below).
    if(NOT name STREQUAL "engine_delta" OR TARGET velk_shell)
      add_dependencies(bench bench_${name})
    endif()
  endforeach()
  # The engine's delta figure runs up to the shell's hand-over to the window.
  if(TARGET velk_shell)
    target_link_libraries(bench_engine_delta PRIVATE velk_shell)
  endif()
endif()

# Unity builds: the sources of the libraries and of each test executable
# are compiled a few at a time as one translation unit. What a file costs
# to compile here is mostly the same headers (Asio with coroutines,
# nlohmann/json, the record codec, GoogleTest) parsed and the same
# templates instantiated and optimised once per file; a batch pays for them
# once (four files of src/commands: 93 s one by one, 35 s as one unit).
#
# One translation unit sees every file-local name of its batch: helpers in
# anonymous namespaces of two neighbouring files must have different names,
# and a `using namespace` reaches the files after it. A file that cannot
# share a unit is listed with SKIP_UNITY_BUILD_INCLUSION.
#
# Off (-DVELK_UNITY=OFF) for working on the code: a change to one file then
# rebuilds that file alone instead of its batch.
option(VELK_UNITY "Compile the libraries and the tests as batched translation units" ON)
set(VELK_UNITY_BATCH 8 CACHE STRING "Source files per translation unit in unity builds")

# velk_unity(<target>): <target> compiles in batches when VELK_UNITY is on.
function(velk_unity target)
  if(VELK_UNITY)
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON
      UNITY_BUILD_MODE BATCH
      UNITY_BUILD_BATCH_SIZE ${VELK_UNITY_BATCH})
    # g++ takes every file a unit includes for a header, and warns when a
    # type of one has a member from an anonymous namespace: harmless here,
    # where each source is compiled in exactly one unit.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# The tests' own code is compiled at -O1 in the optimised builds: measured
# on one batch of the assistant's tests, -O2 costs about a fifth more
# compile time for code that runs once per test, while the code under test
# (velk_lib, velk_core) keeps the build's own level.
option(VELK_TESTS_O1 "Compile the tests' own sources at -O1 in optimised builds" ON)

# velk_test_code(<target>): <target> is test code.
function(velk_test_code target)
  if(VELK_TESTS_O1)
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-O1>)
  endif()
endfunction()

# The desktop shell (GTK 3 + WebKitGTK 4.1), its embedded assets and the
# `velk` application binary.
pkg_check_modules(VELK_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 libsoup-3.0)
pkg_check_modules(VELK_BROTLI_DEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(VELK_BROTLI_ENC REQUIRED IMPORTED_TARGET libbrotlienc)

# Build-time tool that packs the UI into a generated source.
add_executable(velk-embed-assets ${PROJECT_SOURCE_DIR}/src/shell/generator/embed_assets.cpp)
target_link_libraries(velk-embed-assets PRIVATE PkgConfig::VELK_BROTLI_ENC)

# The UI is built with Node.js from ui/ into the build tree before the asset
# table is generated, and the build checks that the output is exactly the
# set of files the shell embeds. Without Node.js the stand-in page is
# embedded instead.
set(VELK_UI_DIR ${PROJECT_SOURCE_DIR}/ui)
find_program(VELK_NODE node)
find_program(VELK_NPM npm)
if(VELK_NODE AND VELK_NPM AND EXISTS ${VELK_UI_DIR}/package-lock.json)
  set(VELK_ASSET_DIR ${PROJECT_BINARY_DIR}/ui-dist)
  set(VELK_UI_INSTALLED ${PROJECT_BINARY_DIR}/ui-npm-installed)
  # The set-up has installed them already; this only catches a lock file
  # that changed since. The install script's own stamp decides, not the
  # lock file's time: a checkout that rewrites the same lock runs no npm.
  add_custom_command(
    OUTPUT ${VELK_UI_INSTALLED}
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/npm-install.sh ${VELK_UI_DIR}
    COMMAND ${CMAKE_COMMAND} -E touch ${VELK_UI_INSTALLED}
    DEPENDS ${VELK_UI_DIR}/package-lock.json ${PROJECT_SOURCE_DIR}/scripts/npm-install.sh
    COMMENT "Installing the UI's npm packages"
    VERBATIM)
  file(GLOB_RECURSE VELK_UI_SOURCES CONFIGURE_DEPENDS ${VELK_UI_DIR}/src/* ${VELK_UI_DIR}/public/*)
  list(APPEND VELK_UI_SOURCES ${VELK_UI_DIR}/index.html ${VELK_UI_DIR}/package.json
       ${VELK_UI_DIR}/vite.config.ts ${VELK_UI_DIR}/scripts/check-dist.mjs)
  add_custom_command(
    OUTPUT ${VELK_ASSET_DIR}/index.html
    COMMAND ${CMAKE_COMMAND} -E env VELK_UI_OUT_DIR=${VELK_ASSET_DIR}
            ${VELK_NODE} ${VELK_UI_DIR}/node_modules/vite/bin/vite.js build --logLevel warn
    COMMAND ${VELK_NODE} ${VELK_UI_DIR}/scripts/check-dist.mjs ${VELK_ASSET_DIR}
    DEPENDS ${VELK_UI_SOURCES} ${VELK_UI_INSTALLED}
    WORKING_DIRECTORY ${VELK_UI_DIR}
    COMMENT "Building the UI"
    VERBATIM)
  set(VELK_ASSET_FILES ${VELK_ASSET_DIR}/index.html)
else()
  message(WARNING "Node.js and npm not found: the window shows the stand-in page instead of the UI")
  set(VELK_ASSET_DIR ${PROJECT_SOURCE_DIR}/src/shell/standin)
  file(GLOB_RECURSE VELK_ASSET_FILES CONFIGURE_DEPENDS ${VELK_ASSET_DIR}/*)
endif()
set(VELK_BRIDGE_SCRIPT ${PROJECT_SOURCE_DIR}/src/shell/bridge.js)
set(VELK_ASSETS_CPP ${PROJECT_BINARY_DIR}/generated/shell/shell_assets.cpp)
add_custom_command(
  OUTPUT ${VELK_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/generated/shell
  COMMAND velk-embed-assets ${VELK_ASSET_DIR} ${VELK_BRIDGE_SCRIPT} ${VELK_ASSETS_CPP}
  DEPENDS velk-embed-assets ${VELK_ASSET_FILES} ${VELK_BRIDGE_SCRIPT}
  COMMENT "Embedding the UI from ${VELK_ASSET_DIR}"
  VERBATIM)

file(GLOB VELK_SHELL_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/src/shell/*.cpp
  ${PROJECT_SOURCE_DIR}/src/shell/base/*.cpp
  ${PROJECT_SOURCE_DIR}/src/shell/plugins/*.cpp)
list(FILTER VELK_SHELL_SOURCES EXCLUDE REGEX "/src/shell/main\\.cpp$")
add_library(velk_shell STATIC ${VELK_SHELL_SOURCES} ${VELK_ASSETS_CPP})
target_link_libraries(velk_shell PUBLIC velk_lib PkgConfig::VELK_GTK PkgConfig::VELK_BROTLI_DEC)
velk_pch_reuse(velk_shell)
velk_unity(velk_shell)
# The packed UI is data only; the precompiled header would only slow it.
set_source_files_properties(${VELK_ASSETS_CPP} PROPERTIES SKIP_PRECOMPILE_HEADERS ON SKIP_UNITY_BUILD_INCLUSION ON)

add_executable(velk ${PROJECT_SOURCE_DIR}/src/shell/main.cpp)
target_link_libraries(velk PRIVATE velk_shell)
velk_pch_reuse(velk)

if(VELK_BUILD_BENCH)
  file(GLOB VELK_SHELL_BENCH_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/bench/shell/*.cpp)
  foreach(src ${VELK_SHELL_BENCH_SOURCES})
    get_filename_component(name ${src} NAME_WE)
    add_executable(bench_${name} ${src}
      ${PROJECT_SOURCE_DIR}/tests/shell/support/xvfb.cpp
      ${PROJECT_SOURCE_DIR}/tests/shell/support/page_eval.cpp)
    # The shared benchmark helpers are in bench/.
    target_include_directories(bench_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/bench)
    target_link_libraries(bench_${name} PRIVATE velk_shell)
    velk_pch_reuse(bench_${name})
    set_target_properties(bench_${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    add_dependencies(bench bench_${name})
  endforeach()
endif()

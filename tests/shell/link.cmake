# The shell's tests drive the real window and web view under an X server of
# their own, and the real `velk` binary through WebKitWebDriver.
pkg_check_modules(VELK_X11 REQUIRED IMPORTED_TARGET x11)
target_link_libraries(test_${name} PRIVATE velk_shell PkgConfig::VELK_BROTLI_ENC PkgConfig::VELK_X11)
target_compile_definitions(test_${name} PRIVATE VELK_APP_PATH="$<TARGET_FILE:velk>")
add_dependencies(test_${name} velk)
# The directory the asset table was packed from: the UI's build output, or
# the stand-in page on a machine without Node.js.
target_compile_definitions(test_${name} PRIVATE VELK_ASSET_DIR="${VELK_ASSET_DIR}")

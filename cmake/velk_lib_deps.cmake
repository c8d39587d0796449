# Libraries velk_lib links besides velk_core. Each subsystem appends its own
# lines; keep the others'.

# Workspace databases: SQLite through SQLiteCpp; SHA-384 migration checksums
# from libcrypto.
find_package(SQLiteCpp REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
target_link_libraries(velk_lib PUBLIC SQLiteCpp SQLite::SQLite3 OpenSSL::Crypto)

# Outgoing HTTP (MCP, OAuth, updates): libcurl, set up once at start-up.
find_package(CURL REQUIRED)
target_link_libraries(velk_lib PUBLIC CURL::libcurl)

# Unicode lower case for file names in listings and searches: ICU.
find_package(ICU REQUIRED COMPONENTS uc)
target_link_libraries(velk_lib PUBLIC ICU::uc)

# Schedules: cctz over the system's tzdata for cron times in IANA zones.
find_library(CCTZ_LIBRARY cctz REQUIRED)
find_path(CCTZ_INCLUDE_DIR cctz/time_zone.h REQUIRED)
target_include_directories(velk_lib PUBLIC ${CCTZ_INCLUDE_DIR})
target_link_libraries(velk_lib PUBLIC ${CCTZ_LIBRARY})

# Credentials: the desktop keyring through the Secret Service D-Bus API,
# spoken with GIO's D-Bus client.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
target_link_libraries(velk_lib PUBLIC PkgConfig::GIO)

# The web tools: gumbo's HTML5 parser for pages turned into Markdown and for
# search results.
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
target_link_libraries(velk_lib PUBLIC PkgConfig::GUMBO)

# Update packages: minisign signatures verified with libsodium's Ed25519.
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
target_link_libraries(velk_lib PUBLIC PkgConfig::SODIUM)

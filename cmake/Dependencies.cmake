# Every dependency comes from a Debian 12 package installed by scripts/setup.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(simdjson REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(TBB REQUIRED)
find_package(fmt REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(yaml-cpp REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)

add_library(fennelwick_deps INTERFACE)
add_library(fennelwick::deps ALIAS fennelwick_deps)
target_link_libraries(fennelwick_deps INTERFACE
  simdjson::simdjson nlohmann_json::nlohmann_json SQLite::SQLite3 CURL::libcurl
  OpenSSL::Crypto OpenSSL::SSL TBB::tbb fmt::fmt ICU::uc ICU::i18n yaml-cpp
  PkgConfig::ZSTD PkgConfig::PCRE2 PkgConfig::HTTPLIB PkgConfig::UUID PkgConfig::TOMLPP
  PkgConfig::BROTLI PkgConfig::ZLIB Threads::Threads)

if(FENNELWICK_JEMALLOC)
  pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
  # The settings travel as a source of every executable linking the core: the allocator reads
  # them from the executable itself.
  add_library(fennelwick_allocator INTERFACE)
  add_library(fennelwick::allocator ALIAS fennelwick_allocator)
  target_sources(fennelwick_allocator INTERFACE ${PROJECT_SOURCE_DIR}/src/host/allocator/malloc_conf.cpp)
  # Alone in its object, so that an archive holding it is never pulled in for a neighbour's
  # sake and defines the settings a second time.
  set_source_files_properties(${PROJECT_SOURCE_DIR}/src/host/allocator/malloc_conf.cpp
    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  target_link_libraries(fennelwick_allocator INTERFACE PkgConfig::JEMALLOC)
endif()

if(FENNELWICK_DESKTOP)
  pkg_check_modules(DESKTOP REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
  add_library(fennelwick_desktop INTERFACE)
  add_library(fennelwick::desktop ALIAS fennelwick_desktop)
  target_link_libraries(fennelwick_desktop INTERFACE PkgConfig::DESKTOP)
endif()

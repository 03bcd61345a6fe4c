# Every third-party package of the project, found once.
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS filesystem program_options)
find_package(OpenSSL 3.0 REQUIRED)
find_package(Protobuf 3.21 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(fmt 9 REQUIRED CONFIG)
find_package(spdlog 1.10 REQUIRED CONFIG)
find_package(tomlplusplus 3 REQUIRED CONFIG)
find_package(nlohmann_json 3.11 REQUIRED CONFIG)
find_package(pugixml 1.13 REQUIRED CONFIG)
find_package(uriparser 0.9 REQUIRED CONFIG COMPONENTS char)
find_package(GTest 1.12 REQUIRED CONFIG)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LMDB REQUIRED IMPORTED_TARGET lmdb)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
if(TALLOWMERE_BENCH AND NOT SANITIZE)
  find_package(benchmark REQUIRED CONFIG)
endif()

# OpenSSL 3 without the deprecated interfaces.
add_library(tallowmere_openssl INTERFACE)
target_link_libraries(tallowmere_openssl INTERFACE OpenSSL::SSL OpenSSL::Crypto)
target_compile_definitions(tallowmere_openssl INTERFACE OPENSSL_API_COMPAT=30000 OPENSSL_NO_DEPRECATED)

add_library(tallowmere_boost INTERFACE)
target_link_libraries(tallowmere_boost INTERFACE Boost::headers)
target_compile_definitions(tallowmere_boost INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_FILESYSTEM_NO_DEPRECATED)

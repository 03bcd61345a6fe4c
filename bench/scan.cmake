tallowmere_bench(bench_scan SOURCES bench_scan.cpp ${PROJECT_SOURCE_DIR}/tests/fs/support/scan_actors.cpp
  ${PROJECT_SOURCE_DIR}/tests/fs/support/scan_model.cpp DEPS tallowmere_fs fs_test_helpers OpenSSL::Crypto ZLIB::ZLIB)

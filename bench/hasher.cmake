tallowmere_bench(bench_hasher SOURCES bench_hasher.cpp ${PROJECT_SOURCE_DIR}/tests/hasher/support/loop.cpp
  DEPS tallowmere_hasher)

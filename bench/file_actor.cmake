tallowmere_bench(bench_file_actor SOURCES bench_file_actor.cpp ${PROJECT_SOURCE_DIR}/tests/fs/support/file_actor_rig.cpp
  DEPS tallowmere_fs GTest::gtest)

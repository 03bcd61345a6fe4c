tallowmere_bench(bench_db_actor
  SOURCES bench_db_actor.cpp ${PROJECT_SOURCE_DIR}/tests/net/support/db_coordinator.cpp
    ${PROJECT_SOURCE_DIR}/tests/db/support/store.cpp ${PROJECT_SOURCE_DIR}/tests/model/diff/support/diff.cpp
  DEPS tallowmere_net trellis_test_backend GTest::gtest)

tallowmere_bench(bench_peer_actor SOURCES bench_peer_actor.cpp
  ${PROJECT_SOURCE_DIR}/tests/net/support/bep_peer.cpp ${PROJECT_SOURCE_DIR}/tests/model/support/model.cpp
  ${PROJECT_SOURCE_DIR}/tests/transport/support/fixture.cpp ${PROJECT_SOURCE_DIR}/tests/transport/support/process.cpp
  DEPS tallowmere_net)

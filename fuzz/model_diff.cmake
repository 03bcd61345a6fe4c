tallowmere_fuzzer(fuzz_peer_messages SOURCES ${CMAKE_CURRENT_LIST_DIR}/peer_messages.cpp DEPS tallowmere_model_diff
  MAX_LEN 16384)
tallowmere_fuzzer(fuzz_stored_records SOURCES ${CMAKE_CURRENT_LIST_DIR}/stored_records.cpp DEPS tallowmere_model_diff
  MAX_LEN 32768)

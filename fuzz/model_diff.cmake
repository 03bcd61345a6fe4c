tallowmere_fuzzer(fuzz_peer_messages SOURCES ${CMAKE_CURRENT_LIST_DIR}/peer_messages.cpp DEPS tallowmere_model_diff)

tallowmere_fuzzer(fuzz_uri SOURCES ${CMAKE_CURRENT_LIST_DIR}/uri.cpp DEPS tallowmere_utils)
tallowmere_fuzzer(fuzz_base32 SOURCES ${CMAKE_CURRENT_LIST_DIR}/base32.cpp DEPS tallowmere_utils)
tallowmere_fuzzer(fuzz_pem SOURCES ${CMAKE_CURRENT_LIST_DIR}/pem.cpp DEPS tallowmere_utils tallowmere_model MAX_LEN 16384)

tallowmere_fuzzer(fuzz_config SOURCES ${CMAKE_CURRENT_LIST_DIR}/config.cpp DEPS tallowmere_config MAX_LEN 16384)

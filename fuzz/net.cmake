tallowmere_fuzzer(fuzz_http_response SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_response.cpp DEPS tallowmere_net
  MAX_LEN 80000)

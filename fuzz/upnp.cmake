tallowmere_fuzzer(fuzz_upnp SOURCES ${CMAKE_CURRENT_LIST_DIR}/upnp.cpp DEPS tallowmere_utils)

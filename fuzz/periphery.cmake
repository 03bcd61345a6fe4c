# Relay lists and lookup replies run to tens of kilobytes.
tallowmere_fuzzer(fuzz_periphery SOURCES periphery.cpp DEPS tallowmere_proto tallowmere_model MAX_LEN 72000)

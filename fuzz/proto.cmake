# Frames reach 128 KiB block responses and LZ4 bodies that expand beyond them.
tallowmere_fuzzer(fuzz_bep_frame SOURCES bep_frame.cpp DEPS tallowmere_proto PkgConfig::LZ4 MAX_LEN 140000)
tallowmere_fuzzer(fuzz_local_announce SOURCES local_announce.cpp DEPS tallowmere_proto)

tallowmere_bench(bench_proto SOURCES bench_proto.cpp DEPS tallowmere_proto PkgConfig::LZ4)

tallowmere_bench(bench_model_blocks
  SOURCES bench_model_blocks.cpp ${PROJECT_SOURCE_DIR}/tests/model/support/model.cpp
  DEPS tallowmere_model)
tallowmere_bench(bench_model_memory
  SOURCES bench_model_memory.cpp ${PROJECT_SOURCE_DIR}/tests/model/support/model.cpp
  DEPS tallowmere_model)

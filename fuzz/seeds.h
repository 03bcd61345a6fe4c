#pragma once
// Seed corpora made by our own writers. Given TALLOWMERE_FUZZ_SEEDS=<dir> in its environment, a
// target that has seeds writes them into <dir> and ends instead of fuzzing:
//   TALLOWMERE_FUZZ_SEEDS=fuzz/corpus/fuzz_config build-fuzz/fuzz/fuzz_config

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace tallowmere::fuzz {

/// File name and bytes of each seed.
using seeds_t = std::vector<std::pair<std::string, std::string>>;

/// Writes the seeds `make` returns when asked to, then ends the program; otherwise does nothing.
template <typename Make> void write_seeds_if_asked(Make&& make) {
  const char* dir = std::getenv("TALLOWMERE_FUZZ_SEEDS");
  if (!dir || !*dir)
    return;
  int failed = 0;
  for (auto& [name, bytes] : make()) {
    std::ofstream out(std::string(dir) + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      std::fprintf(stderr, "cannot write %s/%s\n", dir, name.c_str());
      failed = 1;
    }
  }
  std::exit(failed);
}

} // namespace tallowmere::fuzz

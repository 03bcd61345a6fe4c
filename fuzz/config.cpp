// Reads hostile configuration files as the daemon does at start-up. A configuration that loads
// is written back as the daemon saves it, and the written file must load again and write back
// the same text.
#include "seeds.h"

#include "config/file.h"

#include <boost/filesystem/operations.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>

using namespace tallowmere;

namespace {

void must(bool ok) {
  if (!ok)
    __builtin_trap();
}

std::string written(const config::main_t& c) {
  std::ostringstream out;
  must(static_cast<bool>(config::serialize(c, out)));
  return out.str();
}

// Configurations the daemon writes: the generated one and one with every list filled.
fuzz::seeds_t make_seeds() {
  namespace bfs = boost::filesystem;
  auto dir = bfs::temp_directory_path() / bfs::unique_path("fuzz-config-%%%%%%%%");
  auto generated = config::generate_config(dir / "tallowmere.toml");
  must(static_cast<bool>(generated));
  boost::system::error_code ec;
  bfs::remove_all(dir, ec);
  // As generated in the default directory, on a machine of a neutral name.
  auto c = generated.value();
  c.device_name = "laptop";
  c.global_discovery_config.cert_file = config::home_config_dir + "/cert.pem";
  c.global_discovery_config.key_file = config::home_config_dir + "/key.pem";
  fuzz::seeds_t seeds{{"generated", written(c)}};

  c.device_name = "laptop \"kitchen\" \\ \xc3\xa9t\xc3\xa9";
  c.log_configs.push_back({"net", 1, {"stderr", "file:/var/log/tallowmere/net.log"}});
  c.log_configs.push_back({"model", 6, {}});
  c.local_discovery_config = {false, 65535, 1};
  c.global_discovery_config.enabled = false;
  c.global_discovery_config.cert_file = "/etc/tallowmere/cert.pem";
  c.upnp_config = {false, 0, 0, 0, true};
  c.relay_config = {false, "", 4294967295u};
  c.db_config = {0, 0};
  seeds.emplace_back("every_list", written(c));
  return seeds;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::write_seeds_if_asked(make_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  auto first = config::get_config(in, "/cfg");
  if (!first)
    return 0;
  auto text = written(first.value());
  std::istringstream again(text);
  auto second = config::get_config(again, "/cfg");
  if (!second) {
    std::fprintf(stderr, "the written configuration is refused: %s\n%s", second.error().c_str(), text.c_str());
    __builtin_trap();
  }
  must(written(second.value()) == text);
  return 0;
}

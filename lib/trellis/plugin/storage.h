#pragma once
// The object that owns an actor's plugins, one instance of each class of its set, in order.

#include <memory>
#include <tuple>
#include <vector>

namespace trellis {

namespace plugin {
class plugin_base_t;
}

using plugins_t = std::vector<plugin::plugin_base_t*>;

struct plugin_storage_base_t {
  virtual ~plugin_storage_base_t() = default;
  virtual plugins_t get_plugins() noexcept = 0;
};

using plugin_storage_ptr_t = std::unique_ptr<plugin_storage_base_t>;

template <typename... Plugins> struct plugin_storage_t final : plugin_storage_base_t {
  plugins_t get_plugins() noexcept override {
    return std::apply([](auto&... p) { return plugins_t{static_cast<plugin::plugin_base_t*>(&p)...}; }, plugins);
  }
  std::tuple<Plugins...> plugins;
};

} // namespace trellis

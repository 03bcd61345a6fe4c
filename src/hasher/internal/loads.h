#pragma once

/// Which hasher takes the next request: the first idle one counting from a start that rotates
/// on every choice, else the least loaded (the first of equals in the same order).
/// Network thread only.

#include <cstdint>
#include <optional>
#include <vector>

namespace tallowmere::hasher::internal {

class loads_t {
public:
  explicit loads_t(std::size_t count) : loads_(count, 0) {}

  /// The index of the chosen hasher, its load counted; none when there is no hasher at all.
  [[nodiscard]] std::optional<std::size_t> choose() noexcept {
    auto n = loads_.size();
    if (n == 0)
      return std::nullopt;
    auto chosen = start_;
    for (std::size_t k = 0; k < n; ++k) {
      auto i = (start_ + k) % n;
      if (loads_[i] == 0) {
        chosen = i;
        break;
      }
      if (loads_[i] < loads_[chosen])
        chosen = i;
    }
    ++loads_[chosen];
    start_ = (start_ + 1) % n;
    return chosen;
  }

  /// One request of hasher `index` answered.
  void release(std::size_t index) noexcept {
    if (index < loads_.size() && loads_[index] > 0)
      --loads_[index];
  }

  [[nodiscard]] std::size_t size() const noexcept { return loads_.size(); }
  [[nodiscard]] std::uint32_t load(std::size_t index) const noexcept { return loads_[index]; }
  [[nodiscard]] std::size_t start() const noexcept { return start_; }

private:
  std::vector<std::uint32_t> loads_;
  std::size_t start_ = 0;
};

} // namespace tallowmere::hasher::internal

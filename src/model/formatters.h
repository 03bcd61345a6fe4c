#pragma once

/// Log forms of device ids and devices: the 7-character short form of the id (an empty
/// device pointer prints a placeholder).

#include "device.h"
#include "device_id.h"
#include "utils/format.h"

#include <fmt/format.h>

template <> struct fmt::formatter<tallowmere::model::device_id_t> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const tallowmere::model::device_id_t& id, FormatContext& ctx) const -> decltype(ctx.out()) {
    return fmt::formatter<std::string_view>::format(id.get_short(), ctx);
  }
};

template <> struct fmt::formatter<tallowmere::model::device_t> : fmt::formatter<tallowmere::model::device_id_t> {
  template <typename FormatContext>
  auto format(const tallowmere::model::device_t& device, FormatContext& ctx) const -> decltype(ctx.out()) {
    return fmt::formatter<tallowmere::model::device_id_t>::format(device.device_id(), ctx);
  }
};

template <>
struct fmt::formatter<tallowmere::model::device_ptr_t>
    : tallowmere::utils::pointer_formatter_t<tallowmere::model::device_ptr_t> {};

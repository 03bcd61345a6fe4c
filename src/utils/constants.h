#pragma once

#include <string_view>

namespace tallowmere::constants {

/// The program's name, as it introduces itself to peers.
inline constexpr std::string_view client_name = "tallowmere";
/// ALPN protocol name of BEP connections.
inline constexpr std::string_view protocol_name = "bep/1.0";
/// ALPN protocol name of relay connections.
inline constexpr std::string_view relay_protocol_name = "bep-relay";

} // namespace tallowmere::constants

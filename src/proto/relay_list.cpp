/*
 * Turns the relay pool's JSON into a list of shared relay entries. The list reader hands each
 * array element to an entry reader, which checks URL, device id and location in turn and answers
 * null at the first one missing or unusable; null entries are left out. Only a fault in the outer
 * structure fails the whole read.
 */
#include "relay_list.h"

#include "internal/json.h"
#include "utils/error_code.h"

#include <charconv>
#include <optional>

namespace tallowmere::proto::relay {

namespace {

using internal::json;
using internal::member;
namespace pt = boost::posix_time;

// A whole text of decimal digits; anything else, an empty or over-long number included, is 0.
std::uint32_t number_or_zero(std::string_view text) noexcept {
  // The unsigned type makes "-1" fail, and the comparison of `ptr` with `end` refuses trailing
  // characters such as in "12x".
  std::uint32_t value = 0;
  auto end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || ptr != end)
    return 0;
  return value;
}

// "1m30s": minutes before the first "m", seconds up to the first "s" after it. 32-bit parts
// keep the sum far inside the duration's range.
pt::time_duration parse_ping_interval(std::string_view text) noexcept {
  // The fallback when there is no "m" or both parts come out as zero. "45s" therefore gives one
  // minute, whereas "0m45s" gives 45 seconds.
  auto const one_minute = pt::minutes(1);
  auto m = text.find('m');
  if (m == text.npos)
    return one_minute;
  std::int64_t minutes = number_or_zero(text.substr(0, m));
  std::int64_t seconds = 0;
  // For "1m30s" `m` is 1 and `s` is 4, so the two characters from index 2 give 30 and the result
  // is 90,000,000 microseconds. Without an "s", as in "2m", the seconds stay 0.
  auto s = text.find('s', m + 1);
  if (s != text.npos)
    seconds = number_or_zero(text.substr(m + 1, s - m - 1));
  if (minutes == 0 && seconds == 0)
    return one_minute;
  return pt::microseconds(minutes * 60'000'000 + seconds * 1'000'000);
}

// All five members are required, and an empty result makes the caller drop the relay. A latitude
// written as 52 fails, 52.0 passes.
std::optional<location_t> read_location(const json& entry) noexcept {
  auto location = internal::find_member(entry, "location");
  if (!location || !location->is_object())
    return {};
  // A JSON number written without fraction or exponent is no coordinate.
  auto& l = *location;
  auto latitude = member<json::number_float_t>(l, "latitude");
  auto longitude = member<json::number_float_t>(l, "longitude");
  auto city = member<json::string_t>(l, "city");
  auto country = member<json::string_t>(l, "country");
  auto continent = member<json::string_t>(l, "continent");
  if (!latitude || !longitude || !city || !country || !continent)
    return {};
  return location_t{static_cast<float>(*latitude), static_cast<float>(*longitude), *city, *country, *continent};
}

relay_info_ptr_t read_entry(const json& entry) noexcept {
  auto url = member<json::string_t>(entry, "url");
  if (!url)
    return {};
  auto uri = utils::parse(*url);
  if (!uri || uri->proto != "relay")
    return {};
  std::string id_text, interval_text;
  // When a key is repeated, its last value wins.
  for (auto& [key, value] : uri->decompose_query()) {
    if (key == "id")
      id_text = std::move(value);
    else if (key == "pingInterval")
      interval_text = std::move(value);
  }
  if (id_text.empty())
    return {};
  auto device_id = model::device_id_t::from_string(id_text);
  if (!device_id)
    return {};
  // Without a "pingInterval" the text is empty, which yields the one-minute default.
  auto interval = parse_ping_interval(interval_text);
  auto location = read_location(entry);
  if (!location)
    return {};
  // The new object starts with a count of zero, and the intrusive pointer takes the first
  // reference. The URI is moved out only now, when no check is left that could fail.
  return relay_info_ptr_t(new relay_info_t(std::move(*uri), *device_id, std::move(*location), interval));
}

} // namespace

relay_info_t::relay_info_t(utils::URI uri_, const model::device_id_t& device_id_, location_t location_,
                           const pt::time_duration& ping_interval_) noexcept
    : uri{std::move(uri_)}, device_id{device_id_}, location{std::move(location_)}, ping_interval{ping_interval_} {}

utils::outcome::result<relay_infos_t> read_relay_list(std::string_view text) noexcept {
  auto root = internal::parse_json(text);
  if (root.is_discarded())
    return utils::error_code_t::malformed_json;
  auto relays = member<json::array_t>(root, "relays");
  if (!relays)
    return utils::error_code_t::incorrect_json;
  // An empty "relays" array, or one with only faulty entries, gives an empty list and no error.
  relay_infos_t result;
  for (auto& entry : *relays)
    if (auto info = read_entry(entry))
      result.push_back(std::move(info));
  return result;
}

} // namespace tallowmere::proto::relay

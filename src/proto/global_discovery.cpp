/*
 * Builds the HTTP requests of global discovery and turns the server's replies into an interval or
 * a list of addresses. Both builders edit a copy of the announce URL, make the request from that
 * copy, serialise it and return the copy, so the caller gets the very URI the request line was
 * taken from. Both readers judge the status code first and look at headers or body only when it
 * fits. The text helpers work on views, and a parse position runs through the date check from
 * field to field.
 */
#include "global_discovery.h"

#include "internal/json.h"
#include "model/device_id.h"
#include "utils/error_code.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/date_time/gregorian/gregorian_types.hpp>

#include <charconv>
#include <optional>
#include <string_view>

namespace tallowmere::proto {

namespace {

namespace http = boost::beast::http;
using internal::json;
using utils::error_code_t;

// The request target is taken from `uri` here, so path and query must be set before the call. 11
// is Beast's notation for HTTP/1.1.
template <typename Body>
http::request<Body> make_request(http::verb method, const utils::URI& uri) {
  http::request<Body> req{method, uri.relative(), 11};
  req.keep_alive(true);
  req.set(http::field::host, uri.host);
  return req;
}

// A value yields a number when it starts with an optional "-" and a digit; digits after the
// first non-digit are ignored. Only a number of 1..INT32_MAX is usable.
std::optional<std::uint32_t> positive_number(std::string_view text) noexcept {
  // The signed type sets the upper limit: "2147483648" is reported as out of range instead of
  // wrapping, while "0" and "-5" parse and are then refused by the sign test.
  std::int32_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || value <= 0)
    return {};
  return static_cast<std::uint32_t>(value);
}

// An absent field and an unusable value give the same empty answer, which lets the caller fall
// through to another header. Beast compares field names without regard to case.
std::optional<std::uint32_t> field_number(const http_response_t& res, std::string_view name) noexcept {
  auto it = res.find(name);
  if (it == res.end())
    return {};
  return positive_number(it->value());
}

// Reads exactly `width` decimal digits at `at`, advancing it.
bool digits(std::string_view text, std::size_t& at, std::size_t width, unsigned& value) noexcept {
  // The subtraction cannot wrap, because `at` moves only over characters already known to exist.
  // After a failure `at` may stand inside the field, so the caller has to give up.
  if (text.size() - at < width)
    return false;
  value = 0;
  for (auto end = at + width; at < end; ++at) {
    auto c = text[at];
    if (c < '0' || c > '9')
      return false;
    // "2024" builds up as 2, 20, 202, 2024.
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

bool literal(std::string_view text, std::size_t& at, char c) noexcept {
  if (at >= text.size() || text[at] != c)
    return false;
  ++at;
  return true;
}

// YYYY-MM-DD, or YYYY-MM-DDTHH:MM:SS with optional fractional seconds, after cutting everything
// behind the last digit (a zone letter "Z"). Years cover what the date library represents.
bool valid_seen(std::string_view text) noexcept {
  // "2024-05-06T07:08:09Z" loses its "Z" here. A numeric offset such as "+01:00" ends in a digit,
  // so it stays in the text and is refused further down.
  auto last_digit = text.find_last_of("0123456789");
  if (last_digit == text.npos)
    return false;
  text = text.substr(0, last_digit + 1);

  std::size_t at = 0;
  unsigned year, month, day;
  if (!digits(text, at, 4, year) || !literal(text, at, '-') || !digits(text, at, 2, month) ||
      !literal(text, at, '-') || !digits(text, at, 2, day))
    return false;
  // This range check has to precede the calendar types below, whose constructors throw on values
  // out of range. The upper limit of the day depends on month and year: 2023-02-29 fails,
  // 2024-02-29 passes.
  if (year < 1400 || year > 9999 || month < 1 || month > 12 || day < 1)
    return false;
  using calendar_t = boost::gregorian::gregorian_calendar;
  // both values are within the calendar's ranges, so its types do not throw
  if (day > calendar_t::end_of_month_day(calendar_t::year_type(static_cast<unsigned short>(year)),
                                         calendar_t::month_type(static_cast<unsigned short>(month))))
    return false;
  if (at == text.size())
    return true;

  unsigned hours, minutes, seconds;
  if (!literal(text, at, 'T') || !digits(text, at, 2, hours) || !literal(text, at, ':') ||
      !digits(text, at, 2, minutes) || !literal(text, at, ':') || !digits(text, at, 2, seconds))
    return false;
  if (hours > 23 || minutes > 59 || seconds > 60) // 60: a leap second
    return false;
  if (at == text.size())
    return true;
  // Either a point or a comma may introduce the fraction.
  if (!literal(text, at, '.') && !literal(text, at, ','))
    return false;
  // the text ends in a digit, so at least one follows the separator
  return text.find_first_not_of("0123456789", at) == text.npos;
}

} // namespace

utils::outcome::result<utils::URI> build_announce_request(utils::http_buffer_t& out, const utils::URI& announce_url,
                                                          const uris_t& addresses) noexcept {
  auto uri = announce_url;
  uri.set_path("/v2");
  auto list = json::array();
  for (auto& address : addresses)
    list.push_back(address.full);
  auto body = json::object();
  body["addresses"] = std::move(list);

  auto req = make_request<http::string_body>(http::verb::post, uri);
  req.set(http::field::content_type, "application/json");
  // replace, not throw, should an address carry bytes that are no UTF-8
  req.body() = body.dump(-1, ' ', false, json::error_handler_t::replace);
  // Derives Content-Length from the body, so it must follow the assignment of the body.
  req.prepare_payload();
  BOOST_OUTCOME_TRY(utils::serialize(req, out));
  return uri;
}

utils::outcome::result<utils::URI> build_lookup_request(utils::http_buffer_t& out, const utils::URI& announce_url,
                                                        const model::device_id_t& device) noexcept {
  auto uri = announce_url;
  // Set before the request is made, since the request target is read from `uri` at that moment.
  uri.set_query("?device=" + device.get_value());
  auto req = make_request<http::empty_body>(http::verb::get, uri);
  BOOST_OUTCOME_TRY(utils::serialize(req, out));
  return uri;
}

utils::outcome::result<std::uint32_t> read_reannounce_interval(const http_response_t& res) noexcept {
  auto status = res.result_int();
  if (status != 204 && status != 429)
    return error_code_t::unexpected_response_code;
  // An unusable "Reannounce-After" counts as absent: "0" together with "Retry-After: 60" gives 60.
  // When neither header yields a number, the error is the same whether they were missing or
  // malformed.
  if (auto seconds = field_number(res, "Reannounce-After"))
    return *seconds;
  if (auto seconds = field_number(res, "Retry-After"))
    return *seconds;
  return error_code_t::negative_reannounce_interval;
}

utils::outcome::result<uris_t> read_lookup_response(const http_response_t& res) noexcept {
  auto status = res.result_int();
  // The body is not looked at here; an unknown device is a normal answer and not an error.
  if (status == 404)
    return uris_t{};
  if (status != 200)
    return error_code_t::unexpected_response_code;

  auto root = internal::parse_json(res.body());
  if (root.is_discarded())
    return error_code_t::malformed_json;
  // Points into `root`, which must therefore outlive the loop below.
  auto addresses = internal::member<json::array_t>(root, "addresses");
  if (!addresses)
    return error_code_t::incorrect_json;

  uris_t result;
  for (auto& address : *addresses) {
    auto text = address.get_ptr<const json::string_t*>();
    if (!text)
      return error_code_t::incorrect_json;
    // Text that is no URI is passed over, while an element that is no string fails the whole reply
    // above.
    if (auto uri = utils::parse(*text))
      result.push_back(std::move(*uri));
  }
  // An empty "addresses" array also ends here, so an empty result stands for a 404 alone.
  if (result.empty())
    return error_code_t::malformed_url;

  // The date is only validated and not handed on. It is checked last, so a reply with bad
  // addresses and a bad date reports the addresses.
  auto seen = internal::member<json::string_t>(root, "seen");
  if (!seen)
    return error_code_t::incorrect_json;
  if (!valid_seen(*seen))
    return error_code_t::malformed_date;
  return result;
}

} // namespace tallowmere::proto

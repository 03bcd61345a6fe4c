// Feeds hostile bytes to the readers of relay servers and discovery servers. The first byte
// picks the reader: 0 relay stream, 1 relay list, 2 lookup reply, 3 reannounce fields, 4 relay
// URI. A relay message read is written again and must read back as the same kind.
#include "seeds.h"

#include "model/device_id.h"
#include "proto/global_discovery.h"
#include "proto/relay_list.h"
#include "proto/relay_support.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace tallowmere;
namespace relay = proto::relay;

namespace {

void relay_stream(std::string_view bytes) {
  std::string out;
  while (!bytes.empty()) {
    auto r = relay::read_message(bytes);
    auto wrapped = std::get_if<relay::wrapped_message_t>(&r);
    if (!wrapped)
      return;
    if (wrapped->length < relay::header_size || wrapped->length > bytes.size())
      __builtin_trap();
    auto n = relay::write_message(wrapped->message, out);
    // an invitation is written with 4 more bytes than its fields need; near the limit the
    // rewritten one may exceed the payload maximum
    if (n <= relay::header_size + relay::max_payload) {
      auto again = relay::read_message(out);
      auto back = std::get_if<relay::wrapped_message_t>(&again);
      if (!back || back->length != n || back->message.index() != wrapped->message.index())
        __builtin_trap();
    }
    bytes.remove_prefix(wrapped->length);
  }
}

proto::http_response_t response(unsigned status) {
  return proto::http_response_t{static_cast<boost::beast::http::status>(status), 11};
}

void reannounce(std::string_view bytes) {
  auto res = response(bytes.size() % 2 ? 429 : 204);
  bytes = bytes.substr(0, 1000); // header values are far below the field size limit
  auto split = bytes.find('\n');
  res.set("Reannounce-After", bytes.substr(0, split));
  if (split != bytes.npos)
    res.set("Retry-After", bytes.substr(split + 1));
  auto r = proto::read_reannounce_interval(res);
  if (r && (r.value() == 0 || r.value() > 0x7FFFFFFFu))
    __builtin_trap();
}

// A relay pool list of 60 relays (19 KB), each with its own id.
fuzz::seeds_t make_seeds() {
  std::string list = "\x01{\"relays\":[";
  for (int i = 0; i < 60; ++i) {
    auto id = model::device_id_t::from_sha256(std::string(32, static_cast<char>(i)));
    list += fmt::format(R"({}{{"url":"relay://198.51.100.{}:{}/?id={}&pingInterval=1m0s&networkTimeout=2m0s&sessionLimitBps=0&globalLimitBps=0&statusAddr=:22070&providedBy=pool","location":{{"latitude":{}.5,"longitude":{}.25,"city":"City {}","country":"DE","continent":"EU"}}}})",
                        i ? "," : "", i % 250, 22067 + i, id->get_value(), i % 90, i % 180, i);
  }
  list += "]}";
  return {{"relay_list_large", list}};
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::write_seeds_if_asked(make_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
  case 0:
    relay_stream(bytes);
    break;
  case 1:
    (void)relay::read_relay_list(bytes);
    break;
  case 2: {
    auto res = response(200);
    res.body() = std::string(bytes);
    auto r = proto::read_lookup_response(res);
    if (r && r.value().empty())
      __builtin_trap(); // a 200 reply with no address is an error, never an empty list
    break;
  }
  case 3:
    reannounce(bytes);
    break;
  case 4:
    if (auto uri = utils::parse(bytes))
      (void)relay::read_device_id(*uri);
    break;
  }
  return 0;
}

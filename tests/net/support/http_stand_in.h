#pragma once
// An HTTP actor stand-in for tests on the deterministic back end: registered under the name it
// is given, it keeps every request it gets until the test answers it, and records
// cancellations and close requests. Used on the thread of its locality only.

#include "net/messages.h"

#include "trellis/builder.h"
#include "trellis/trellis.h"

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace tallowmere::test::discovery {

struct http_stand_in_config_t : trellis::actor_config_t {
  using trellis::actor_config_t::actor_config_t;
  std::string name;
};

template <typename Actor> class http_stand_in_config_builder_t : public trellis::actor_config_builder_t<Actor> {
  using parent_t = trellis::actor_config_builder_t<Actor>;

public:
  using typename parent_t::builder_t;
  using parent_t::parent_t;
  builder_t&& name(std::string value) && {
    this->config.name = std::move(value);
    return std::move(this->self());
  }
};

class http_stand_in_t final : public trellis::actor_base_t {
public:
  using config_t = http_stand_in_config_t;
  template <typename Actor> using config_builder_t = http_stand_in_config_builder_t<Actor>;
  using request_ptr_t = trellis::request_ptr_t<net::payload::http_request_ptr_t>;
  using header_t = std::pair<std::string, std::string>;

  explicit http_stand_in_t(config_t& config) : trellis::actor_base_t(config), name_{config.name} {}
  void configure(trellis::plugin::plugin_base_t& plugin) noexcept override;

  void answer(std::size_t index, unsigned status, std::vector<header_t> headers = {}, std::string body = {},
              std::optional<boost::asio::ip::address> local_addr = {});
  void fail(std::size_t index, const std::error_code& ec);
  /// The request line, headers and body as the HTTP actor would send them.
  std::string text(std::size_t index) const;

  std::vector<request_ptr_t> requests;
  std::set<std::size_t> answered;
  std::vector<trellis::request_id_t> cancels;
  std::vector<trellis::address_ptr_t> cancel_sources;
  int closes = 0;

private:
  void on_request(net::message::http_request_t& request) noexcept { requests.emplace_back(&request); }
  void on_cancel(net::message::http_cancel_t& message) noexcept {
    cancels.push_back(message.payload.id);
    cancel_sources.push_back(message.payload.source);
  }
  void on_close(net::message::http_close_connection_t&) noexcept { ++closes; }

  std::string name_;
};

} // namespace tallowmere::test::discovery

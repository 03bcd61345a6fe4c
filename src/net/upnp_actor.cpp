/*
 * Takes a gateway through description, external address, mapping, check and deletion as a chain of
 * handlers, where a good answer sends the next request. make_request takes http_unit and sends,
 * and the handler at the chosen reply address gives the counter back. Later steps read
 * local_address_, control_url_, external_address_ and internal_port_ without checks, so the order
 * in which the chain sets them matters. Without a listening port the chain parks in map_port until
 * on_contact_update resumes it. mapped_unit decides whether shutdown_start sends the deletion,
 * whose answer in on_unmapping_port releases both counters.
 */
#include "net/upnp_actor.h"

#include "model/cluster.h"
#include "model/device.h"
#include "model/diff/modify/update_contact.h"
#include "net/http_actor.h"
#include "utils/error_code.h"
#include "utils/upnp_support.h"

#include "trellis/duration.h"

#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include <system_error>
#include <utility>
#include <vector>

namespace tallowmere::net {

namespace {

constexpr const char* coordinator_name = "net::coordinator";
// Counters in the resources plugin that hold the shutdown back. mapped_unit is held from the
// gateway's report of a made mapping until the deletion is answered or cannot be asked for;
// http_unit spans one exchange, from make_request to the handler of its answer.
constexpr std::uint32_t mapped_unit = 0;
constexpr std::uint32_t http_unit = 1;

std::error_code std_code(const boost::system::error_code& ec) { return std::error_code(ec); }

} // namespace

upnp_actor_t::upnp_actor_t(config_t& config)
    : trellis::actor_base_t(config), cluster_{config.cluster}, log_{utils::get_logger("net.upnp")},
      description_url_{config.description_url}, rx_buff_size_{config.rx_buff_size},
      external_port_{config.external_port}, debug_{config.debug} {}

upnp_actor_t::~upnp_actor_t() = default;

void upnp_actor_t::configure(trellis::plugin::plugin_base_t& plugin) noexcept {
  trellis::actor_base_t::configure(plugin);
  if (!plugin.activated())
    return;
  using namespace trellis::plugin;
  if (plugin.identity() == address_maker_plugin_t::class_identity()) {
    static_cast<address_maker_plugin_t&>(plugin).set_identity("upnp", false);
    // One reply address for each kind of exchange, so the address an answer arrives at selects its
    // handler. They have to exist before the starter branch below subscribes to them.
    description_reply_ = supervisor->make_address();
    external_ip_reply_ = supervisor->make_address();
    mapping_reply_ = supervisor->make_address();
    unmapping_reply_ = supervisor->make_address();
    validation_reply_ = supervisor->make_address();
  } else if (plugin.identity() == starter_plugin_t::class_identity()) {
    auto& starter = static_cast<starter_plugin_t&>(plugin);
    starter.subscribe_actor(&upnp_actor_t::on_igd_description, description_reply_);
    starter.subscribe_actor(&upnp_actor_t::on_external_ip, external_ip_reply_);
    starter.subscribe_actor(&upnp_actor_t::on_mapping_port, mapping_reply_);
    starter.subscribe_actor(&upnp_actor_t::on_unmapping_port, unmapping_reply_);
    starter.subscribe_actor(&upnp_actor_t::on_validate, validation_reply_);
  } else if (plugin.identity() == registry_plugin_t::class_identity()) {
    auto& registry = static_cast<registry_plugin_t&>(plugin);
    registry.discover_name(http10_name, http_, true).link(true);
    registry.discover_name(coordinator_name, coordinator_, false)
        .link(true)
        .callback([this](auto phase, const trellis::extended_error_ptr_t& error) {
          // coordinator_ has to be resolved before it can be subscribed to, so this waits for the
          // linking phase; a failed discovery subscribes to nothing.
          if (phase != discovery_task_t::phase_t::linking || error)
            return;
          // Changes of the local device's addresses: the listening port may still come.
          auto* starter = static_cast<starter_plugin_t*>(get_plugin(starter_plugin_t::class_identity()));
          starter->subscribe_actor(&upnp_actor_t::on_contact_update, coordinator_);
        });
  } else if (plugin.identity() == link_client_plugin_t::class_identity()) {
    auto& link = static_cast<link_client_plugin_t&>(plugin);
    link.unlink_reaction = [this](trellis::request_message_t<trellis::payload::unlink_request_t>& request) {
      // Returning false leaves the request to the plugin: without a made mapping there is no
      // deletion to send, and the coordinator's link is not needed for one. Returning true means
      // that this actor keeps the request until on_unmapping_port hands it back.
      if (get_resources()->get(mapped_unit) == 0 || request.payload.request_payload.server_address != http_)
        return false;
      // The HTTP actor is going: it stays linked for the deletion, which this shutdown sends.
      unlink_request_.reset(&request);
      do_shutdown(make_error(trellis::make_error_code(trellis::shutdown_code_t::unlink_request)));
      return true;
    };
  }
}

std::string upnp_actor_t::address_text(const boost::asio::ip::address& address) {
  if (address.is_v4())
    return address.to_v4().to_string();
  auto v6 = address.to_v6();
  auto scope = v6.scope_id();
  // Asio's own text of a scoped address may carry an interface name after the percent sign.
  // Rebuilding the address from its bytes drops the scope, which is then appended as a number:
  // scope id 3 ends the text in %3, scope id 0 adds nothing.
  auto text = boost::asio::ip::address_v6(v6.to_bytes()).to_string();
  if (scope)
    text += fmt::format("%{}", scope);
  return text;
}

// -- requests ----------------------------------------------------------------

void upnp_actor_t::make_request(const trellis::address_ptr_t& reply_to, const utils::URI& url,
                                utils::http_buffer_t& tx_buff, bool get_local_address) noexcept {
  get_resources()->acquire(http_unit);
  // Shorter than the shutdown time-out, so that a deletion's answer or time-out still arrives
  // within it: of 9 seconds the request gets 8, and 1 is left to finish.
  auto timeout = trellis::fraction(get_shutdown_timeout(), 8, 9);
  // request_reply_ and request_id_ name the latest request, for shutdown_start to cancel. tx_buff
  // is moved from below, so the caller's buffer is spent after this call.
  request_reply_ = reply_to;
  request_id_ = trellis::request_builder_t<payload::http_request_ptr_t>(
                    *supervisor, *this, http_, reply_to, url, std::move(tx_buff), rx_buff_,
                    std::size_t{rx_buff_size_}, std::optional<transport::ssl_option_t>{}, get_local_address)
                    .send(timeout);
}

// The result type follows from the reader, so one body serves replies of different kinds. A
// failure is logged and returned, not acted on: the description and external address steps then
// end the actor, while the mapping and validation steps just return.
template <typename Reader>
auto upnp_actor_t::read_reply(const payload::http_response_t& reply, Reader reader, const char* debug_text,
                              const char* failure_text) noexcept -> decltype(reader(nullptr, 0)) {
  using result_t = decltype(reader(nullptr, 0));
  auto& body = reply.response.body();
  if (debug_)
    log_->debug(fmt::runtime(debug_text), body);
  // The limit is inclusive: with rx_buff_size_ 1000 a body of 1000 bytes is parsed, and one of
  // 1001 becomes a body_limit error that callers handle like a parse failure.
  auto parsed = body.size() > rx_buff_size_ ? result_t(boost::beast::http::error::body_limit)
                                            : reader(body.data(), body.size());
  if (!parsed) {
    log_->warn(fmt::runtime(failure_text), identity, parsed.error().message());
    log_->debug("xml:\n{0}\n", body);
  }
  return parsed;
}

void upnp_actor_t::consume(const payload::http_response_t& reply) noexcept {
  rx_buff_->consume(reply.bytes);
}

void upnp_actor_t::fail(const boost::system::error_code& ec, const trellis::extended_error_ptr_t& cause) noexcept {
  // Callers return right after this, so a failed step sends no further request of the chain. A
  // mapping already made is still taken care of, because the shutdown begun here reaches
  // shutdown_start.
  do_shutdown(make_error(std_code(ec), cause));
}

void upnp_actor_t::on_start() noexcept {
  log_->trace("{}, on_start", identity);
  trellis::actor_base_t::on_start();
  rx_buff_ = std::make_shared<boost::beast::flat_buffer>();
  utils::http_buffer_t tx_buff;
  auto made = utils::make_description_request(tx_buff, description_url_);
  if (!made) {
    log_->trace("{}, error making description request :: {}", identity, made.error().message());
    return fail(made.error());
  }
  // Only this exchange asks for the local address of the connection; on_igd_description stores it,
  // and map_port later names it to the gateway as the mapping's client.
  make_request(description_reply_, description_url_, tx_buff, true);
}

// -- the chain -----------------------------------------------------------------

void upnp_actor_t::on_igd_description(message::http_response_t& message) noexcept {
  log_->trace("{}, on_igd_description, state = {}", identity, static_cast<int>(get_state()));
  // Given back before any return below, or the shutdown would wait for an exchange that is over.
  // The next make_request takes it again.
  get_resources()->release(http_unit);
  auto& error = message.payload.error;
  if (error) {
    log_->warn("{}, get IGD description: {}", identity, error->message());
    return fail(utils::make_error_code(utils::error_code_t::igd_description_failure), error);
  }
  // The shutdown began while the answer was on its way: starting the next exchange would only
  // prolong it.
  if (get_state() > trellis::state_t::operational)
    return;
  auto& reply = *message.payload.result;
  if (!reply.local_addr) {
    log_->warn("{}, get IGD description: the local address is unknown", identity);
    return fail(utils::make_error_code(utils::error_code_t::igd_description_failure));
  }
  local_address_ = reply.local_addr;
  auto parsed = read_reply(reply, utils::parse_igd_description, "igd description reply: {}\n",
                           "{}, can't get IGD result: {}");
  if (!parsed)
    return fail(parsed.error());
  consume(reply);

  auto& result = parsed.value();
  // Host and port are those of the description URL and the reply adds the path: port 5000 and path
  // /ctl give a URL ending in :5000/ctl.
  auto control = fmt::format("http://{0}:{1}{2}", description_url_.host, description_url_.port, result.control_path);
  auto description =
      fmt::format("http://{0}:{1}{2}", description_url_.host, description_url_.port, result.description_path);
  log_->debug("{}, IGD control url: {}, description url: {}", identity, control, description);
  auto url = utils::parse(control);
  if (!url) {
    log_->error("{}, can't parse IGD url {}", identity, control);
    return fail(utils::make_error_code(utils::error_code_t::igd_url_failure));
  }
  control_url_ = std::move(*url);

  utils::http_buffer_t tx_buff;
  auto made = utils::make_external_ip_request(tx_buff, control_url_);
  if (!made) {
    log_->trace("{}, error making external ip address request :: {}", identity, made.error().message());
    return fail(made.error());
  }
  make_request(external_ip_reply_, control_url_, tx_buff, false);
}

void upnp_actor_t::on_external_ip(message::http_response_t& message) noexcept {
  log_->trace("{}, on_external_ip", identity);
  get_resources()->release(http_unit);
  auto& error = message.payload.error;
  if (error) {
    log_->warn("{}, get external IP address: {}", identity, error->message());
    return fail(utils::make_error_code(utils::error_code_t::external_ip_failure), error);
  }
  if (get_state() > trellis::state_t::operational)
    return;
  auto& reply = *message.payload.result;
  auto parsed = read_reply(reply, utils::parse_external_ip, "external ip reply: {}\n",
                           "{}, can't get external IP address: {}");
  if (!parsed)
    return fail(parsed.error());
  auto& text = parsed.value();
  log_->debug("{}, external IP addr: {}", identity, text);
  consume(reply);

  boost::system::error_code ec;
  // The overload with an error code reports bad text without throwing; an exception would end the
  // program in this noexcept handler. Both IPv4 and IPv6 text are accepted.
  external_address_ = boost::asio::ip::make_address(text, ec);
  if (ec) {
    log_->warn("{}, can't external IP address '{}' is incorrect: {}", identity, text, ec.message());
    return fail(ec);
  }
  map_port();
}

void upnp_actor_t::map_port() noexcept {
  // Kept in a member so that publish later announces the very port that was mapped, even if the
  // device's addresses change during the exchanges.
  internal_port_ = listening_port();
  if (internal_port_ == 0) {
    // Port 0 would ask the gateway for nothing usable; the acceptor's address names the port.
    log_->debug("{}, the listening port is not known yet, the mapping waits for it", identity);
    waiting_for_port_ = true;
    return;
  }
  // Cleared before the request goes out, or a contact update during the exchange would ask for the
  // mapping a second time.
  waiting_for_port_ = false;
  auto client = address_text(*local_address_);
  log_->debug("{}, going to map {}:{} => {}:{}", identity, address_text(external_address_), external_port_, client,
              internal_port_);
  utils::http_buffer_t tx_buff;
  auto made = utils::make_mapping_request(tx_buff, control_url_, external_port_, client, internal_port_);
  if (!made) {
    log_->trace("{}, error making port mapping request :: {}", identity, made.error().message());
    return fail(made.error());
  }
  make_request(mapping_reply_, control_url_, tx_buff, false);
}

void upnp_actor_t::on_mapping_port(message::http_response_t& message) noexcept {
  log_->trace("{}, on_mapping_port", identity);
  auto& error = message.payload.error;
  // Here http_unit is given back on each path separately, not at the top as in the other handlers
  // of the chain, because a made mapping has to be counted first.
  if (error) {
    get_resources()->release(http_unit);
    log_->warn("{}, unsuccessful port mapping: {}", identity, error->message());
    return fail(utils::make_error_code(utils::error_code_t::port_mapping_failed), error);
  }
  auto& reply = *message.payload.result;
  auto parsed = read_reply(reply, utils::parse_mapping_reply, "mapping port reply: {}\n",
                           "{}, can't parse port mapping reply : {}");
  // From a made mapping on it is this device's to delete, whatever its check says. Counted
  // before the exchange's counter goes: a shutdown under way must not finish in between.
  bool made = parsed && parsed.value();
  if (made)
    get_resources()->acquire(mapped_unit);
  if (parsed)
    consume(reply);
  get_resources()->release(http_unit);
  if (!parsed)
    return;
  if (!made) {
    log_->warn("{}, unsuccessful port mapping", identity);
    log_->debug("mapping port reply: {}\n", reply.response.body());
    return;
  }
  log_->debug("{}, port mapping succeeded", identity);
  // A shutdown that began during this exchange found mapped_unit at 0 in shutdown_start and sent
  // no deletion, so it is sent from here.
  if (get_state() > trellis::state_t::operational)
    return unmap_port();

  utils::http_buffer_t tx_buff;
  auto written = utils::make_mapping_validation_request(tx_buff, control_url_, external_port_);
  if (!written) {
    log_->trace("{}, error making port mapping validation request :: {}", identity, written.error().message());
    // mapped_unit is already held, so the shutdown that follows asks for the mapping's deletion.
    return fail(written.error());
  }
  make_request(validation_reply_, control_url_, tx_buff, false);
}

void upnp_actor_t::on_validate(message::http_response_t& message) noexcept {
  log_->trace("{}, on_validate", identity);
  get_resources()->release(http_unit);
  // A check answered after the shutdown began publishes nothing; the deletion is under way.
  if (get_state() > trellis::state_t::operational)
    return;
  auto& error = message.payload.error;
  // From here on every failure just returns: the mapping stays unpublished, but mapped_unit is
  // still held and the shutdown asks for its deletion.
  if (error) {
    log_->warn("upnp_actor:: unsuccessful port mapping: {}", error->message());
    return;
  }
  auto& reply = *message.payload.result;
  auto parsed = read_reply(reply, utils::parse_mapping_validation_reply, "validation port reply: {}\n",
                           "{}, can't parse port mapping validation reply : {}");
  if (!parsed)
    return;
  if (!parsed.value()) {
    log_->warn("{}, port mapping validation failed", identity);
    log_->debug("xml:\n{0}\n", reply.response.body());
    return;
  }
  log_->debug("{}, successfully validate external port {} mapping", identity, external_port_);
  publish();
}

void upnp_actor_t::publish() noexcept {
  auto& device = *cluster_->get_device();
  auto uris = device.get_uris();
  // The outside reaches this device through the mapped port; the local network directly.
  std::pair<const boost::asio::ip::address*, std::uint16_t> published[] = {{&external_address_, external_port_},
                                                                          {&*local_address_, internal_port_}};
  for (auto& [address, port] : published) {
    auto text = address_text(*address);
    // IPv6 text contains colons, so it is put in brackets to keep the port apart; with port 5000
    // either form ends in :5000/.
    auto uri = utils::parse(address->is_v6() ? fmt::format("tcp://[{0}]:{1}/", text, port)
                                             : fmt::format("tcp://{0}:{1}/", text, port));
    if (!uri) {
      log_->warn("{}, address {} is not published: it forms no URI", identity, text);
      continue;
    }
    uris.push_back(std::move(*uri));
  }
  model::diff::contact_diff_ptr_t diff(new model::diff::modify::update_contact_t(*cluster_, device.device_id(), uris));
  // The last argument marks the message as this actor's own, by which on_contact_update knows it
  // and ignores it.
  send<model::payload::contact_update_t>(coordinator_, std::move(diff), this);
}

// -- the listening port --------------------------------------------------------

std::uint16_t upnp_actor_t::listening_port() const noexcept {
  for (auto& uri : cluster_->get_device()->get_uris())
    if (uri.port != 0)
      return uri.port;
  return 0;
}

void upnp_actor_t::on_contact_update(contact_update_t& message) noexcept {
  if (!waiting_for_port_ || message.payload.custom == this)
    return;
  auto visited = message.payload.diff->visit(*this, nullptr);
  if (!visited)
    fail(visited.error());
}

utils::outcome::result<void> upnp_actor_t::operator()(const model::diff::modify::update_contact_t& diff, void*) {
  // The port is read from the cluster, not from the diff, so an update that leaves the device
  // without a port keeps the chain waiting. Updates of other devices are passed over through
  // diff.self, and once the shutdown has begun no new mapping is asked for.
  if (diff.self && waiting_for_port_ && get_state() == trellis::state_t::operational && listening_port() != 0)
    map_port();
  return utils::outcome::success();
}

// -- shutdown ------------------------------------------------------------------

void upnp_actor_t::shutdown_start() noexcept {
  log_->trace("{}, shutdown_start", identity);
  trellis::actor_base_t::shutdown_start();
  // A request is named by its id and the address its answer goes to.
  if (get_resources()->get(http_unit) > 0 && request_id_)
    send<trellis::cancellation_t<payload::http_request_t>>(http_, *request_id_, request_reply_);
  // Comes after the cancellation above, because unmap_port sends a request of its own and so
  // overwrites the request_id_ and request_reply_ that the cancellation reads.
  if (get_resources()->get(mapped_unit) > 0)
    unmap_port();
}

void upnp_actor_t::unmap_port() noexcept {
  log_->trace("{}, going to unmap external port {}", identity, external_port_);
  utils::http_buffer_t tx_buff;
  auto made = utils::make_unmapping_request(tx_buff, control_url_, external_port_);
  if (!made) {
    log_->warn("{}, error making port mapping request :: {}", identity, made.error().message());
    get_resources()->release(mapped_unit);
    return;
  }
  make_request(unmapping_reply_, control_url_, tx_buff, false);
}

void upnp_actor_t::on_unmapping_port(message::http_response_t& message) noexcept {
  log_->trace("{}, on_unmapping_port", identity);
  auto& error = message.payload.error;
  // Whatever the outcome, the method goes on to its end: a failed deletion is logged, and the
  // counters are released all the same so that the shutdown can finish.
  if (error) {
    log_->warn("upnp_actor:: unsuccessful port mapping: {}", error->message());
  } else {
    auto& reply = *message.payload.result;
    auto parsed = read_reply(reply, utils::parse_unmapping_reply, "unmapping port reply: {}\n",
                             "{}, can't parse port unmapping reply : {}");
    if (parsed && !parsed.value()) {
      log_->warn("{}, port unmapping failed", identity);
      log_->debug("xml:\n{0}\n", reply.response.body());
    } else if (parsed) {
      log_->debug("{}, successfully unmapped external port {}", identity, external_port_);
    }
  }
  // The link goes only now: the answer it waited for is in. Released last, the counters let
  // the shutdown finish only after the link is handed back.
  if (unlink_request_) {
    auto request = std::move(unlink_request_);
    auto* link = static_cast<trellis::plugin::link_client_plugin_t*>(
        get_plugin(trellis::plugin::link_client_plugin_t::class_identity()));
    link->process_unlink_request(*request);
  }
  get_resources()->release(http_unit);
  get_resources()->release(mapped_unit);
}

} // namespace tallowmere::net

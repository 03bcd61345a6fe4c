/*
 * Turns the actor's start, an expired timer and messages at the coordinator's address into HTTP
 * requests. announce() and on_discovery() each build a URL and the request bytes, and
 * send_request() passes them to the HTTP actor with one of two private reply addresses, which
 * decides the handler that gets the answer. An announce reply starts the timer whose expiry
 * announces again; a lookup reply becomes a contact diff for the coordinator. Both kinds share one
 * receive buffer and one request counter, which send_request() raises and the response handlers
 * lower before they look at the result.
 */
#include "net/global_discovery_actor.h"

#include "model/cluster.h"
#include "model/device.h"
#include "model/diff/modify/update_contact.h"
#include "net/http_actor.h"
#include "proto/global_discovery.h"
#include "utils/error_code.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <system_error>
#include <vector>

namespace tallowmere::net {

namespace {

constexpr const char* coordinator_name = "net::coordinator";
constexpr std::uint32_t timer_unit = 0;
constexpr std::uint32_t http_unit = 1;

} // namespace

// The buffer's maximum size and the reservation asked for with each request are the same number.
// The HTTP actor refuses a reservation above the maximum, so a larger rx_buff_size_ alone would
// fail every request. ssl_pair_ is a borrowed pointer and has to outlive the actor.
global_discovery_actor_t::global_discovery_actor_t(config_t& config)
    : trellis::actor_base_t(config), log_{utils::get_logger("net.gda")}, announce_url_{config.announce_url},
      server_id_{config.device_id}, ssl_pair_{config.ssl_pair},
      rx_buff_{std::make_shared<boost::beast::flat_buffer>(config.rx_buff_size)},
      rx_buff_size_{config.rx_buff_size}, io_timeout_{config.io_timeout}, cluster_{config.cluster} {}

global_discovery_actor_t::~global_discovery_actor_t() = default;

void global_discovery_actor_t::configure(trellis::plugin::plugin_base_t& plugin) noexcept {
  trellis::actor_base_t::configure(plugin);
  if (!plugin.activated())
    return;
  if (plugin.identity() == trellis::plugin::address_maker_plugin_t::class_identity()) {
    // Both kinds of answer are the same message type, so the address alone separates them. The
    // addresses have to exist before the starter branch below subscribes to them.
    announce_reply_ = supervisor->make_address();
    lookup_reply_ = supervisor->make_address();
    static_cast<trellis::plugin::address_maker_plugin_t&>(plugin).set_identity("net::global_discovery", false);
  } else if (plugin.identity() == trellis::plugin::registry_plugin_t::class_identity()) {
    auto& registry = static_cast<trellis::plugin::registry_plugin_t&>(plugin);
    registry.discover_name(http11_gda_name, http_, true).link(false);
    // coordinator_ is filled in by the discovery, so the starter branch cannot subscribe to it.
    // The callback does so once linking has succeeded; another phase or an error subscribes
    // nothing.
    registry.discover_name(coordinator_name, coordinator_, true)
        .link(false)
        .callback([this](auto phase, const trellis::extended_error_ptr_t& error) {
          using phase_t = trellis::plugin::discovery_task_t::phase_t;
          if (phase != phase_t::linking || error)
            return;
          auto* starter = static_cast<trellis::plugin::starter_plugin_t*>(
              get_plugin(trellis::plugin::starter_plugin_t::class_identity()));
          starter->subscribe_actor(&global_discovery_actor_t::on_contact_update, coordinator_);
          starter->subscribe_actor(&global_discovery_actor_t::on_discovery, coordinator_);
        });
  } else if (plugin.identity() == trellis::plugin::starter_plugin_t::class_identity()) {
    auto& starter = static_cast<trellis::plugin::starter_plugin_t&>(plugin);
    starter.subscribe_actor(&global_discovery_actor_t::on_announce_response, announce_reply_);
    starter.subscribe_actor(&global_discovery_actor_t::on_discovery_response, lookup_reply_);
  }
}

void global_discovery_actor_t::on_start() noexcept {
  log_->trace("{}, on_start (addr = {})", identity, static_cast<const void*>(address.get()));
  announce();
  trellis::actor_base_t::on_start();
}

void global_discovery_actor_t::shutdown_start() noexcept {
  log_->trace("{}, shutdown_start", identity);
  // A request is named by its id and the address its answer goes to.
  if (get_resources()->get(http_unit) > 0 && last_request_)
    send<trellis::cancellation_t<payload::http_request_t>>(http_, *last_request_, last_reply_);
  // No http_close_connection_t: it stops the shared HTTP actor for good, and a restarted
  // instance could never announce again. The cancellation above already drops the connection
  // of an exchange in flight.
  if (timer_id_)
    cancel_timer(*timer_id_);
  trellis::actor_base_t::shutdown_start();
}

// -- requests ----------------------------------------------------------------

void global_discovery_actor_t::send_request(const trellis::address_ptr_t& reply_to, const utils::URI& url,
                                            payload::http_data_t&& data, trellis::message_ptr_t custom) noexcept {
  // The server must prove the configured id; this device shows its own certificate.
  auto ssl = std::optional<transport::ssl_option_t>(transport::ssl_option_t{server_id_, ssl_pair_, true, {}});
  auto id = trellis::request_builder_t<payload::http_request_ptr_t>(*supervisor, *this, http_, reply_to, url,
                                                                     std::move(data), rx_buff_,
                                                                     std::size_t{rx_buff_size_}, std::move(ssl),
                                                                     false, std::move(custom))
                .send(std::chrono::milliseconds(io_timeout_));
  last_request_ = id;
  last_reply_ = reply_to;
  get_resources()->acquire(http_unit);
}

// Sends the whole address list if at least one address is new since announced_uris_ was last
// cleared. Otherwise it returns without a request and without starting a timer; a running timer or
// a later change of this device's contact leads here again.
void global_discovery_actor_t::announce() noexcept {
  log_->trace("{}, announce", identity);
  auto& uris = cluster_->get_device()->get_uris();
  if (uris.empty())
    return;
  bool fresh = false;
  // insert() stands left of the || so that it runs for every address. With A already announced and
  // the list A, B, C it gives false, true, true, and all three are recorded. With the operands
  // swapped, C would be left out of the set and count as new next time.
  for (auto& uri : uris)
    fresh = announced_uris_.insert(uri.full).second || fresh;
  if (!fresh)
    return;
  std::vector<std::string_view> texts;
  texts.reserve(uris.size());
  for (auto& uri : uris)
    texts.emplace_back(uri.full);
  log_->debug("{}, announcing accessibility via {}", identity, fmt::join(texts, ", "));

  payload::http_data_t data;
  auto url = proto::build_announce_request(data, announce_url_, uris);
  if (!url) {
    log_->trace("{}, error making announce request :: {}", identity, url.error().message());
    return do_shutdown(make_error(std::error_code(url.error())));
  }
  send_request(announce_reply_, url.value(), std::move(data), {});
}

void global_discovery_actor_t::on_announce_response(message::http_response_t& message) noexcept {
  log_->trace("{}, on_announce_response, req = {}", identity, message.payload.request->payload.id);
  // A failed request answers here too, so the unit is given back before the error check and the
  // early returns leave the count right.
  get_resources()->release(http_unit);
  auto& error = message.payload.error;
  if (error) {
    log_->error("{}, announcing error = {}", identity, error->message());
    auto ec = utils::make_error_code(utils::error_code_t::announce_failed);
    return do_shutdown(make_error(std::error_code(ec), error));
  }
  auto interval = proto::read_reannounce_interval(message.payload.result->response);
  if (!interval) {
    log_->warn("{}, parsing announce error = {}", identity, interval.error().message());
    return do_shutdown(make_error(std::error_code(interval.error())));
  }
  // An answer that comes during shutdown must not start a timer, since its unit would hold the
  // shutdown up.
  if (get_state() != trellis::state_t::operational)
    return;
  auto seconds = interval.value();
  log_->debug("{}, will reannounce after {} seconds", identity, seconds);
  if (timer_id_)
    cancel_timer(*timer_id_);
  auto id = supervisor->next_request_id();
  timer_id_ = id;
  get_resources()->acquire(timer_unit);
  // The duration counts microseconds. The factor is applied in 64 bits: an interval of 7200
  // seconds gives 7'200'000'000, which no 32-bit integer holds.
  start_timer(id, trellis::duration_t(static_cast<std::int64_t>(seconds) * 1'000'000), *this,
              &global_discovery_actor_t::on_timer);
  if (!announced_) {
    send<payload::announce_notification_t>(coordinator_, address);
    announced_ = true;
  }
}

void global_discovery_actor_t::on_timer(trellis::request_id_t, bool cancelled) noexcept {
  get_resources()->release(timer_unit);
  timer_id_.reset();
  // Without this the periodic announce would find no new address in an unchanged list and send
  // nothing, and since the next timer starts only from an announce reply, the cycle would end.
  announced_uris_.clear();
  if (!cancelled && get_state() == trellis::state_t::operational)
    announce();
}

// -- own addresses -----------------------------------------------------------

void global_discovery_actor_t::on_contact_update(contact_update_t& message) noexcept {
  log_->trace("{}, on_contact_update", identity);
  auto visited = message.payload.diff->visit(*this, nullptr);
  if (!visited)
    do_shutdown(make_error(std::error_code(visited.error())));
}

utils::outcome::result<void> global_discovery_actor_t::operator()(const model::diff::modify::update_contact_t& diff,
                                                                   void*) {
  if (!diff.self || get_state() != trellis::state_t::operational)
    return utils::outcome::success();
  // The timer's cancellation forgets what was announced, so the whole list goes out again.
  if (timer_id_)
    cancel_timer(*timer_id_);
  announce();
  return utils::outcome::success();
}

// -- lookups -----------------------------------------------------------------

void global_discovery_actor_t::on_discovery(message::discovery_notification_t& message) noexcept {
  log_->trace("{}, on_discovery", identity);
  auto& device = message.payload.device_id;
  auto digest = std::string(device.get_sha256());
  // One lookup per device at a time: the digest stays in the set until its answer arrives, so
  // repeated notifications in between send no request.
  if (lookups_.count(digest)) {
    log_->trace("{}, device '{}' is already discovering, skip", identity, device.get_short());
    return;
  }
  payload::http_data_t data;
  auto url = proto::build_lookup_request(data, announce_url_, device);
  // A request that cannot be built ends the actor, whereas an exchange that fails later is only
  // logged.
  if (!url) {
    log_->trace("{}, error making discovery request :: {}", identity, url.error().message());
    return do_shutdown(make_error(std::error_code(url.error())));
  }
  lookups_.insert(std::move(digest));
  // The notification travels with the request as custom data. It keeps the device id alive and is
  // how on_discovery_response() learns which device the answer concerns.
  send_request(lookup_reply_, url.value(), std::move(data), trellis::message_ptr_t(&message));
}

void global_discovery_actor_t::on_discovery_response(message::http_response_t& message) noexcept {
  log_->trace("{}, on_discovery_response", identity);
  get_resources()->release(http_unit);
  auto& custom = message.payload.request->payload.request_payload->custom;
  // The cast holds because on_discovery() is the sole user of lookup_reply_ and passes a discovery
  // notification as custom data. The device reference below points into that message, which the
  // request keeps alive through this handler.
  auto& notification = static_cast<message::discovery_notification_t&>(*custom);
  auto& device = notification.payload.device_id;
  // Erased before the error check, so that a failed or unreadable answer leaves the device open to
  // a new lookup.
  lookups_.erase(std::string(device.get_sha256()));

  auto& error = message.payload.error;
  if (error) {
    log_->warn("{}, discovery failed = {}", identity, error->message());
    return;
  }
  auto& response = message.payload.result->response;
  auto uris = proto::read_lookup_response(response);
  if (!uris) {
    auto& body = response.body();
    log_->warn("{}, parsing discovery error = {}, body({}):\n {}", identity, uris.error().message(), body.size(),
               body);
    return;
  }
  if (uris.value().empty()) {
    log_->debug("{}, on_discovery_response, no known URIs for {}", identity, device.get_short());
    return;
  }
  model::diff::contact_diff_ptr_t diff(new model::diff::modify::update_contact_t(*cluster_, device, uris.value()));
  send<model::payload::contact_update_t>(coordinator_, std::move(diff), this);
  log_->debug("{}, on_discovery_response, found some URIs for {}", identity, device.get_short());
}

} // namespace tallowmere::net

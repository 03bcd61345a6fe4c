/*
 * Serves look-ups strictly one at a time: a request joins the queue, and process_queue answers its
 * head from the cache or hands it to the back end under a timer. The completion and the timer
 * report each release their own resource unit and call process_queue again, which keeps the queue
 * moving. A new resolution needs both units free, so a resolution that outlives its time-out still
 * holds back the next one. Replies go by key rather than by request, so one result serves all
 * queued requests for the same host and port.
 */
#include "net/resolver_actor.h"

#include "net/internal/request_queue.h"
#include "net/internal/serving.h"
#include "utils/error_code.h"

#include <boost/asio/error.hpp>

#include <functional>
#include <system_error>

namespace tallowmere::net {

namespace {
constexpr const char* service_name = "net::resolver";
// Two units, because the two waits end independently: after a time-out the timer unit is free
// while the resolving unit stays held until the back end completes.
constexpr std::uint32_t resolving_unit = 0;
constexpr std::uint32_t timer_unit = 1;
} // namespace

std::size_t resolver_actor_t::key_hash_t::operator()(const key_t& key) const noexcept {
  std::hash<std::string> hash;
  // The shift keeps the two halves from cancelling: with a plain XOR, equal host and port texts
  // would hash to 0, and a swapped pair would hash like the original.
  return hash(key.first) ^ (hash(key.second) << 4);
}

resolver_actor_t::resolver_actor_t(config_t& config)
    : trellis::actor_base_t(config), log_{utils::get_logger("net.resolver")}, resolve_timeout_{config.resolve_timeout},
      backend_factory_{std::move(config.backend)} {
  // A null back end is accepted here; resolve_next then answers each look-up with
  // service_not_available.
  backend_ = backend_factory_ ? backend_factory_(*supervisor) : make_asio_resolver_backend(*supervisor);
}

resolver_actor_t::~resolver_actor_t() {
  cache_.clear();
  queue_.clear(); // queued requesters see their own time-outs
  if (backend_)
    backend_->cancel();
}

void resolver_actor_t::configure(trellis::plugin::plugin_base_t& plugin) noexcept {
  trellis::actor_base_t::configure(plugin);
  if (!plugin.activated())
    return;
  if (plugin.identity() == trellis::plugin::address_maker_plugin_t::class_identity()) {
    static_cast<trellis::plugin::address_maker_plugin_t&>(plugin).set_identity(service_name, false);
  } else if (plugin.identity() == trellis::plugin::registry_plugin_t::class_identity()) {
    static_cast<trellis::plugin::registry_plugin_t&>(plugin).register_name(service_name, address);
  } else if (plugin.identity() == trellis::plugin::starter_plugin_t::class_identity()) {
    auto& starter = static_cast<trellis::plugin::starter_plugin_t&>(plugin);
    starter.subscribe_actor(&resolver_actor_t::on_request);
    starter.subscribe_actor(&resolver_actor_t::on_cancel);
  }
}

void resolver_actor_t::on_start() noexcept {
  trellis::actor_base_t::on_start();
  log_->trace("{}, on_start", identity);
}

bool resolver_actor_t::matches(const request_ptr_t& request, const key_t& key) noexcept {
  auto& payload = *request->payload.request_payload;
  return payload.host == key.first && payload.port == key.second;
}

void resolver_actor_t::on_request(message::resolve_request_t& request) noexcept {
  queue_.emplace_back(&request);
  process_queue();
}

void resolver_actor_t::on_cancel(message::resolve_cancel_t& message) noexcept {
  if (queue_.empty())
    return;
  auto& cancellation = message.payload;
  if (internal::is_named(queue_.front(), cancellation)) {
    if (backend_)
      backend_->cancel();
    if (timer_active_)
      cancel_timer(timer_id_); // its report answers the request
    return;
  }
  // A request behind the head has no resolution of its own to stop, so it is just taken out and
  // answered.
  if (auto request = internal::take_queued(queue_, cancellation))
    reply_with_error(*request, make_error(trellis::make_error_code(trellis::error_code_t::request_cancelled)));
}

void resolver_actor_t::process_queue() noexcept {
  // A shutdown waits only for the resolution in progress: no new one starts once no client
  // holds its link.
  if (!internal::serves_clients(*this) || get_resources()->get(resolving_unit) > 0 || queue_.empty())
    return;
  auto& head = *queue_.front()->payload.request_payload;
  // The key is a copy because answer erases the request that head refers to.
  key_t key{head.host, head.port};
  if (auto it = cache_.find(key); it != cache_.end()) {
    auto result = it->second;
    answer(key, result);
  }
  // The head is looked at again after the cache hit. A timer whose report is still due counts as
  // well, so cached answers go out at once but a new resolution waits for on_timer to call back.
  if (queue_.empty() || get_resources()->any())
    return;
  resolve_next();
}

void resolver_actor_t::resolve_next() noexcept {
  auto& head = *queue_.front()->payload.request_payload;
  resolving_ = key_t{head.host, head.port};
  if (!backend_) {
    // Without a back end every look-up fails at once, and nothing is waited for.
    auto error = make_error(std::error_code(utils::make_error_code(utils::error_code_t::service_not_available)));
    auto key = resolving_;
    answer(key, error);
    // This recursion ends, since each round removes at least the head from the queue.
    return process_queue();
  }
  // Taken before the call, so that the completion finds the unit it releases.
  get_resources()->acquire(resolving_unit);
  // The completion holds a counted reference, which keeps the actor alive until the back end has
  // reported.
  backend_->async_resolve(head.host, head.port,
                          [self = boost::intrusive_ptr<resolver_actor_t>(this)](const boost::system::error_code& ec,
                                                                                resolve_results_t results) {
                            if (ec)
                              self->on_resolve_error(ec);
                            else
                              self->on_resolve(std::move(results));
                          });
  timer_id_ = supervisor->next_request_id();
  timer_active_ = true;
  get_resources()->acquire(timer_unit);
  start_timer(timer_id_, resolve_timeout_, *this, &resolver_actor_t::on_timer);
}

void resolver_actor_t::on_resolve(resolve_results_t results) noexcept {
  get_resources()->release(resolving_unit);
  if (!queue_.empty()) {
    // A key that is cached already keeps its first answer, and the new results are dropped.
    auto [it, inserted] = cache_.try_emplace(resolving_);
    if (inserted)
      it->second = payload::address_response_ptr_t(new payload::address_response_t(std::move(results)));
    auto result = it->second;
    answer(resolving_, result);
  }
  if (timer_active_)
    cancel_timer(timer_id_);
  process_queue();
}

void resolver_actor_t::on_resolve_error(const boost::system::error_code& ec) noexcept {
  // A failure answers the requests waiting now and leaves the cache alone, so the next request for
  // this key starts a new resolution.
  get_resources()->release(resolving_unit);
  // An aborted resolution was cancelled: the timer's report answered its request.
  if (ec != boost::asio::error::operation_aborted)
    answer(resolving_, make_error(ec));
  if (timer_active_)
    cancel_timer(timer_id_);
  process_queue();
}

void resolver_actor_t::on_timer(trellis::request_id_t, bool cancelled) noexcept {
  // Releasing the last unit may finish a shutdown: read the plugin before.
  bool resolving = get_resources()->get(resolving_unit) > 0;
  get_resources()->release(timer_unit);
  if (!cancelled) {
    // The resolution goes on; its late result is handled for the same key.
    answer(resolving_, make_error(trellis::make_error_code(trellis::error_code_t::request_timeout)));
  } else if (resolving && !queue_.empty()) {
    // Cancelled while still resolving means the requester gave up: only the head is answered.
    // Others for the same key stay queued and are resolved anew after the abort. When the
    // resolution had already ended, its handler has sent the replies and nothing is left to do
    // here.
    auto request = std::move(queue_.front());
    queue_.pop_front();
    reply_with_error(*request, make_error(trellis::make_error_code(trellis::error_code_t::request_cancelled)));
  }
  // Cleared before process_queue, because resolve_next may start a new timer there and set the
  // flag again.
  timer_active_ = false;
  process_queue();
}

// With A, B, A queued, a result for A answers the first and third request in one pass and leaves B
// as the new head. Each reply is sent before the erase, which drops the queue's hold on the
// request.
void resolver_actor_t::answer(const key_t& key, const payload::address_response_ptr_t& result) noexcept {
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (matches(*it, key)) {
      reply_to(**it, result);
      it = queue_.erase(it);
    } else {
      ++it;
    }
  }
}

void resolver_actor_t::answer(const key_t& key, const trellis::extended_error_ptr_t& error) noexcept {
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (matches(*it, key)) {
      reply_with_error(**it, error);
      it = queue_.erase(it);
    } else {
      ++it;
    }
  }
}

} // namespace tallowmere::net

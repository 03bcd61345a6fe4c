/*
 * Runs one BEP session over a transport: it exchanges Hello with the peer, then passes frames
 * between the peer and a controller. Incoming bytes go from read_more through on_read to
 * process_frames, which hands each whole frame to the current reader_. Outgoing frames wait in
 * tx_queue_ and are written one at a time from tx_item_. The directions meet in hold_back, which
 * stops parsing while answers pile up, and in next_write, which resumes it. Counted resources hold
 * the shutdown back while an I/O operation, a timer or the final Close is outstanding, so each
 * acquire needs a release on the success, error and cancel paths.
 */
#include "net/peer_actor.h"

#include "model/diff/peer/peer_state.h"
#include "model/messages.h"
#include "proto/bep_support.h"
#include "utils/error_code.h"

#include <boost/asio/error.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

namespace tallowmere::net {

namespace {

// Resource counters that hold the session's shutdown back.
constexpr std::uint32_t read_unit = 0;
constexpr std::uint32_t write_unit = 1;
constexpr std::uint32_t tx_timer_unit = 2;
constexpr std::uint32_t rx_timer_unit = 3;
// Covers the Close from queuing to written. While it waits behind another frame, write_unit
// belongs to that other frame and would not hold the shutdown for the Close.
constexpr std::uint32_t final_unit = 4;
constexpr std::uint32_t close_timer_unit = 5;

// By alternative of proto::bep_message_t.
constexpr const char* message_names[] = {"Hello",    "ClusterConfig",    "Index", "IndexUpdate", "Request",
                                         "Response", "DownloadProgress", "Ping",  "Close"};

// A Response frame around its data, at most: u16 and a Header of two 10-byte varint fields,
// u32, then the id and the code as 10-byte varints and the data's tag and 4-byte length.
constexpr std::size_t max_response_overhead = (2 + 2 * 11) + 4 + (11 + 5 + 11);
// The sum is 24 + 4 + 27 = 55 bytes. rx_buffer_size relies on this allowance: with less, a
// Response around the largest block could fill the buffer without ever becoming whole.
static_assert(peer_actor_t::response_overhead >= max_response_overhead);

// A frame longer than this lives on the heap, beside its item.
template <typename> struct inline_size;
// Takes the inline capacity N out of the buffer's type. The primary template has no definition, so
// a frame_data_t that is not a fmt memory buffer fails to compile.
template <typename T, std::size_t N, typename A> struct inline_size<fmt::basic_memory_buffer<T, N, A>> {
  static constexpr std::size_t value = N;
};
constexpr std::size_t frame_inline_size = inline_size<payload::frame_data_t>::value;

// Cancelling the transport ends pending operations with this code, so on_io_error logs it without
// a warning.
bool aborted(const boost::system::error_code& ec) noexcept { return ec == boost::asio::error::operation_aborted; }

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  // A v6 address contains colons itself; the brackets keep the port apart from it.
  if (address.is_v6())
    return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

using model_update_t = trellis::message_t<model::payload::model_update_t>;

} // namespace

// Frames are parsed from one contiguous buffer, so the largest one has to fit whole. A configured
// size below that is raised, a larger one is kept.
std::size_t peer_actor_t::rx_buffer_size(std::uint32_t configured) noexcept {
  return std::max<std::size_t>(configured, proto::max_block_size + response_overhead);
}

// Room for one answer more than the peer may have requested, each taken at the largest size seen
// so far, and never below the floor. With blocks_max_requested at 16 and a largest answer of
// 130,000 bytes this gives 17 * 130,000 = 2,210,000 bytes, if the floor is lower.
std::size_t peer_actor_t::answer_limit() const noexcept {
  auto asked = std::size_t{bep_config_.blocks_max_requested} + 1;
  return std::max(answer_floor, asked * largest_answer_);
}

// The transport is moved out of the config, so one config makes one session. rx_buff_ is sized
// from rx_size_, which therefore has to be declared before it.
peer_actor_t::peer_actor_t(config_t& config)
    : trellis::actor_base_t(config), cluster_{config.cluster}, log_{utils::get_logger("net.peer_actor")},
      device_name_{config.device_name}, bep_config_{config.bep_config}, coordinator_{config.coordinator},
      peer_device_id_{config.peer_device_id}, transport_{std::move(config.transport)},
      rx_size_{rx_buffer_size(config.bep_config.rx_buff_size)},
      // Not zeroed: pages are touched only as bytes arrive.
      rx_buff_{std::make_unique_for_overwrite<char[]>(rx_size_)}, peer_endpoint_{config.peer_endpoint},
      peer_proto_{config.peer_proto} {}

peer_actor_t::~peer_actor_t() = default;

void peer_actor_t::configure(trellis::plugin::plugin_base_t& plugin) noexcept {
  trellis::actor_base_t::configure(plugin);
  if (!plugin.activated())
    return;
  if (plugin.identity() == trellis::plugin::address_maker_plugin_t::class_identity()) {
    auto name = fmt::format("{}/{}/{}", peer_device_id_.get_short(), peer_proto_, endpoint_text(peer_endpoint_));
    static_cast<trellis::plugin::address_maker_plugin_t&>(plugin).set_identity(name, false);
  } else if (plugin.identity() == trellis::plugin::starter_plugin_t::class_identity()) {
    auto& starter = static_cast<trellis::plugin::starter_plugin_t&>(plugin);
    starter.subscribe_actor(&peer_actor_t::on_start_reading);
    starter.subscribe_actor(&peer_actor_t::on_termination);
    starter.subscribe_actor(&peer_actor_t::on_block_request);
    starter.subscribe_actor(&peer_actor_t::on_transfer);
  }
}

// Hello is queued before the first receive is started. If it cannot be written, the session fails
// at once and neither a receive nor a timer is left to undo.
void peer_actor_t::on_start() noexcept {
  trellis::actor_base_t::on_start();
  log_->trace("{}, on_start", identity);
  payload::frame_data_t hello;
  if (auto written = proto::write_hello(hello, device_name_); !written) {
    log_->warn("{}, cannot write hello: {}", identity, written.error().message());
    return fail(written.error());
  }
  if (!io_error_)
    push_write(std::move(hello), true, false);
  // Stays in force until the controller sends start_reading with its start flag set, which
  // switches to read_controlled.
  reader_ = &peer_actor_t::read_hello;
  read_more();
  if (get_state() == trellis::state_t::operational) {
    reset_rx_timer();
    reset_tx_timer();
  }
}

void peer_actor_t::shutdown_start() noexcept {
  log_->trace("{}, shutdown_start", identity);
  // Each cancelled timer still runs its handler, which clears the id and releases the unit that
  // would hold the shutdown.
  if (tx_timer_request_)
    cancel_timer(*tx_timer_request_);
  if (rx_timer_request_)
    cancel_timer(*rx_timer_request_);
  auto& reason = get_shutdown_reason();
  if (controller_)
    send<payload::termination_t>(controller_, reason);

  proto::Close close;
  if (reason)
    close.set_reason(reason->message());
  payload::frame_data_t frame;
  proto::write_frame(frame, close);
  // Frames not yet begun are dropped so that the Close goes next. The item being written stays,
  // since the transport still reads from it, and the count of answer bytes is cut down to that
  // item's share.
  tx_queue_.clear();
  answer_bytes_ = tx_item_ ? tx_item_->answer : 0;
  if (!io_error_)
    push_write(std::move(frame), true, true);
  log_->trace("{}, going to send close message", identity);
  // A peer that stops reading would hold the write, and so the shutdown, forever.
  if (tx_item_ && !io_error_) {
    // Half of the shutdown time-out, so that the other half is left for the cancelled write to
    // come back. With 10 s, the Close gets 5 s.
    auto id = supervisor->next_request_id();
    close_timer_request_ = id;
    get_resources()->acquire(close_timer_unit);
    start_timer(id, get_shutdown_timeout() / 2, *this, &peer_actor_t::on_close_timeout);
  }
  trellis::actor_base_t::shutdown_start();
}

void peer_actor_t::shutdown_finish() noexcept {
  log_->trace("{}, shutdown_finish", identity);
  if (!block_requests_.empty()) {
    // Requests still without a Response are answered as cancelled, so their senders need not wait
    // for a time-out of their own.
    auto cancelled = make_error(trellis::make_error_code(trellis::error_code_t::request_cancelled));
    for (auto& request : block_requests_)
      reply_with_error(*request, cancelled);
    block_requests_.clear();
  }
  // The second notice to the controller; the first went out in shutdown_start, when a write could
  // still be pending.
  if (controller_)
    send<payload::termination_t>(controller_, get_shutdown_reason());
  trellis::actor_base_t::shutdown_finish();

  // An online device that this session did not report online is another session's: a
  // duplicate that was turned away must not take it offline.
  if (auto device = cluster_->get_devices().by_sha256(peer_device_id_.get_sha256())) {
    // A device in a state between offline and online is reported offline even by a session that
    // never got its Hello. If it is online and reported_online_ is false, nothing is sent.
    auto current = device->get_state();
    if (current != model::device_state_t::offline && (reported_online_ || current != model::device_state_t::online))
      report_state(model::device_state_t::offline, {});
  }
  transport_.reset();
}

// -- handlers ----------------------------------------------------------------

void peer_actor_t::on_start_reading(message::start_reading_t& message) noexcept {
  controller_ = message.payload.controller;
  paced_ = message.payload.paced;
  // Also the way a paced controller asks for more: frames left in the buffer are parsed at once,
  // without waiting for another receive. With the flag unset, just the controller and the pacing
  // are noted.
  if (message.payload.start) {
    reader_ = &peer_actor_t::read_controlled;
    process_frames();
  }
}

void peer_actor_t::on_termination(message::termination_t& message) noexcept {
  // A shutdown already under way keeps its first reason.
  if (get_shutdown_reason())
    return;
  auto& ee = message.payload.ee;
  log_->debug("{}, on_termination: {}", identity, ee ? ee->message() : std::string("(none)"));
  do_shutdown(ee);
}

void peer_actor_t::on_block_request(message::block_request_t& request) noexcept {
  auto& payload = request.payload.request_payload;
  auto& file = *payload.file;
  auto& block = *payload.block.block;
  proto::Request bep;
  // The request's own id goes on the wire, so that handle_response can find the request again by
  // the id in the Response.
  bep.set_id(static_cast<std::int32_t>(request.payload.id));
  bep.set_folder(file.get_folder_info()->get_folder()->get_id());
  bep.set_name(std::string(file.get_name()));
  bep.set_offset(static_cast<std::int64_t>(payload.block.get_offset()));
  bep.set_size(block.get_size());
  bep.set_hash(std::string(block.get_hash()));
  payload::frame_data_t frame;
  proto::write_frame(frame, bep);
  if (!io_error_)
    push_write(std::move(frame), true, false);
  // Kept also after an I/O error: the end of the shutdown answers it.
  block_requests_.emplace_back(&request);
}

void peer_actor_t::on_transfer(message::transfer_data_t& message) noexcept {
  log_->trace("{}, on_transfer", identity);
  // An answer moves from the owed count into answer_bytes_, so hold_back counts it in one place or
  // the other. The count stops at zero, as it must not wrap.
  if (message.payload.answer && requests_owed_ > 0)
    --requests_owed_;
  if (!io_error_)
    push_write(std::move(message.payload.data), false, false, message.payload.answer, std::move(message.payload.tail));
}

// -- sending -----------------------------------------------------------------

void peer_actor_t::push_write(payload::frame_data_t&& data, bool notify, bool final, bool answer,
                              std::string&& tail) noexcept {
  // Announced when queued, with head and tail together; on_write later reports the written bytes
  // part by part. Frames from on_transfer come from outside and are queued without this notice.
  if (notify && controller_)
    send<payload::transfer_push_t>(controller_, static_cast<std::uint32_t>(data.size() + tail.size()));
  // What the item holds, not what it writes: a small refusal still takes a whole item.
  std::size_t held = 0;
  if (answer) {
    // A frame that fits inline lies inside tx_item_t and is already part of its sizeof; a heap
    // buffer is added by its capacity. This has to be worked out before the data is moved into the
    // item.
    held = sizeof(tx_item_t) + (data.capacity() > frame_inline_size ? data.capacity() : 0) + tail.capacity();
    answer_bytes_ += held;
    largest_answer_ = std::max(largest_answer_, held);
  }
  tx_queue_.emplace_back(std::make_unique<tx_item_t>(tx_item_t{std::move(data), final, held, std::move(tail)}));
  if (final)
    get_resources()->acquire(final_unit);
  // One item is in flight at a time. If one is, its completion picks up this frame through
  // next_write.
  if (!tx_item_)
    process_tx_queue();
}

void peer_actor_t::process_tx_queue() noexcept {
  if (tx_queue_.empty())
    return;
  tx_item_ = std::move(tx_queue_.front());
  tx_queue_.pop_front();
  write_item();
}

void peer_actor_t::write_item() noexcept {
  get_resources()->acquire(write_unit);
  // The handlers hold a reference to the actor, so it cannot be destroyed while the transport may
  // still call them.
  transport::io_fn_t on_done = [self = boost::intrusive_ptr<peer_actor_t>(this)](std::size_t bytes) {
    self->on_write(bytes);
  };
  transport::error_fn_t on_error = [self = boost::intrusive_ptr<peer_actor_t>(this)](
                                       const boost::system::error_code& ec) { self->on_io_error(ec, write_unit); };
  auto& item = *tx_item_;
  // The buffer points into the item without a copy. The item is on the heap and stays in tx_item_
  // until next_write, so the bytes keep their address during the write.
  auto part = item.head_written ? boost::asio::const_buffer(item.tail.data(), item.tail.size())
                                : boost::asio::const_buffer(item.data.data(), item.data.size());
  transport_->async_send(part, on_done, on_error);
}

void peer_actor_t::on_write(std::size_t bytes) noexcept {
  log_->trace("{}, on_write, {} bytes", identity, bytes);
  if (controller_)
    send<payload::transfer_pop_t>(controller_, static_cast<std::uint32_t>(bytes));
  // An item with a tail takes two writes, the head first. The item is finished after the second,
  // and no other frame can come between the two.
  if (!tx_item_->head_written && !tx_item_->tail.empty()) {
    tx_item_->head_written = true;
    write_item();
  } else if (!tx_item_->final) {
    next_write();
  } else {
    // The item is left in tx_item_ on purpose: push_write then only queues, and nothing is written
    // after the Close.
    log_->trace("{}, process_tx_queue, final message has been sent, shutting down", identity);
    if (close_timer_request_)
      cancel_timer(*close_timer_request_);
    // The pending receive is cancelled before the last resources go.
    cancel_io(write_unit);
    if (get_resources()->get(final_unit) > 0)
      get_resources()->release(final_unit);
  }
  // Released last: when it is the last one held, the shutdown ends here, and the session with it.
  get_resources()->release(write_unit);
}

void peer_actor_t::next_write() noexcept {
  // The item's share has to be subtracted before the item is destroyed. It is zero for frames that
  // are not answers, so the subtraction needs no test.
  answer_bytes_ -= tx_item_->answer;
  tx_item_.reset();
  process_tx_queue();
  // Reading resumes at half of the limits that stopped it. With blocks_max_requested at 16,
  // hold_back stops at 18 owed requests and this goes on at 8 or fewer. With a limit of 2,210,000
  // bytes, the written and expected answers must come to 1,105,000 or less.
  if (!held_back_ || get_state() != trellis::state_t::operational)
    return;
  // Half way down, so that one written answer does not let just one more Request in.
  if (answer_bytes_ + requests_owed_ * largest_answer_ <= answer_limit() / 2 &&
      requests_owed_ <= (std::size_t{bep_config_.blocks_max_requested} + 1) / 2) {
    log_->debug("{}, answers down to {} bytes, reading on", identity, answer_bytes_);
    // Cleared before parsing, because hold_back sets it again if the next frames pass a limit.
    held_back_ = false;
    return process_frames();
  }
  // The peer takes what it asked for, however slowly: its frames behind wait, unread.
  reset_rx_timer();
}

void peer_actor_t::on_io_error(const boost::system::error_code& ec, std::uint32_t operation) noexcept {
  log_->trace("{}, on_io_error: {}", identity, ec.message());
  if (!aborted(ec))
    log_->warn("{}, on_io_error: {}", identity, ec.message());
  // Set before do_shutdown, so that shutdown_start neither queues a Close nor starts its timer on
  // a broken connection.
  io_error_ = true;
  // Cancelling one direction brings the other one's error here as well. By then the session is no
  // longer operational, and the first error stays the shutdown reason.
  bool running = get_state() == trellis::state_t::operational;
  if (close_timer_request_)
    cancel_timer(*close_timer_request_);
  cancel_io(operation);
  // A Close that was queued can no longer be written, so what it holds is given back here instead
  // of in on_write.
  if (get_resources()->get(final_unit) > 0)
    get_resources()->release(final_unit);
  if (running)
    do_shutdown(make_error(ec));
  // Released last, as in on_write.
  get_resources()->release(operation);
}

void peer_actor_t::cancel_io(std::optional<std::uint32_t> finished) noexcept {
  // The finished operation's unit is still held by its handler: it is not pending.
  auto pending = [&](std::uint32_t unit) { return get_resources()->get(unit) > (finished == unit ? 1 : 0); };
  if (pending(read_unit))
    log_->trace("{}, cancelling I/O (read)", identity);
  else if (pending(write_unit))
    log_->trace("{}, cancelling I/O (write)", identity);
  else
    return;
  // One cancel covers both directions, so a single pending operation is reason enough.
  transport_->cancel();
}

void peer_actor_t::fail(const boost::system::error_code& ec) noexcept { do_shutdown(make_error(ec)); }

void peer_actor_t::report_state(model::device_state_t state, std::string client_name) noexcept {
  // Endpoint and certificate name describe a live connection and are left empty in any other
  // state.
  auto endpoint = state == model::device_state_t::online ? peer_endpoint_ : boost::asio::ip::tcp::endpoint{};
  auto cert_name = state == model::device_state_t::online ? cert_name_ : std::string{};
  model::diff::cluster_diff_ptr_t diff(new model::diff::peer::peer_state_t(
      *cluster_, peer_device_id_.get_sha256(), address, state, std::move(cert_name), endpoint, std::move(client_name)));
  // The session does not change the model itself: the coordinator applies the diff, so cluster_
  // shows the new state only after that message has been handled.
  send<model::payload::model_update_t>(coordinator_, std::move(diff), nullptr);
}

// -- timers ------------------------------------------------------------------

void peer_actor_t::start_own_timer(std::optional<trellis::request_id_t>& timer, std::uint32_t unit,
                                   std::uint32_t milliseconds, timer_fn_t handler) noexcept {
  if (get_state() != trellis::state_t::operational)
    return;
  // The handler of a cancelled timer clears this same slot, so the old timer is cancelled before
  // the new id is stored.
  if (timer)
    cancel_timer(*timer);
  auto id = supervisor->next_request_id();
  timer = id;
  get_resources()->acquire(unit);
  start_timer(id, std::chrono::milliseconds(milliseconds), *this, handler);
}

void peer_actor_t::reset_tx_timer() noexcept {
  start_own_timer(tx_timer_request_, tx_timer_unit, bep_config_.tx_timeout, &peer_actor_t::on_tx_timeout);
}

void peer_actor_t::on_tx_timeout(trellis::request_id_t, bool cancelled) noexcept {
  // Cleared first: send_ping starts the next timer, and start_own_timer would otherwise try to
  // cancel the one that has just fired.
  tx_timer_request_.reset();
  if (!cancelled)
    send_ping();
  get_resources()->release(tx_timer_unit);
}

void peer_actor_t::send_ping() noexcept {
  payload::frame_data_t frame;
  proto::write_frame(frame, proto::Ping{});
  if (!io_error_)
    push_write(std::move(frame), true, false);
  // Rearmed after each Ping, so an idle session sends one per tx_timeout. Other frames do not move
  // this timer.
  reset_tx_timer();
}

void peer_actor_t::reset_rx_timer() noexcept {
  start_own_timer(rx_timer_request_, rx_timer_unit, bep_config_.rx_timeout, &peer_actor_t::on_rx_timeout);
}

void peer_actor_t::on_rx_timeout(trellis::request_id_t, bool cancelled) noexcept {
  // Cleared before fail, because shutdown_start cancels whatever id it still finds here.
  rx_timer_request_.reset();
  if (!cancelled)
    fail(utils::make_error_code(utils::error_code_t::rx_timeout));
  get_resources()->release(rx_timer_unit);
}

void peer_actor_t::on_close_timeout(trellis::request_id_t, bool cancelled) noexcept {
  close_timer_request_.reset();
  if (!cancelled && !io_error_) {
    log_->warn("{}, close not written in time, closing the connection", identity);
    // The write in flight fails as aborted, which releases what it holds.
    transport_->cancel();
  }
  get_resources()->release(close_timer_unit);
}

// -- reading -----------------------------------------------------------------

void peer_actor_t::read_more() noexcept {
  // At most one receive is outstanding. Callers other than on_read can get here while one is, and
  // moving the buffer below would then pull the memory away from under it.
  if (get_state() != trellis::state_t::operational || io_error_ || get_resources()->get(read_unit) > 0)
    return;
  // Once per receive, not per frame: only the incomplete frame at the end moves.
  if (rx_start_ > 0) {
    // With rx_start_ at 1000 and rx_idx_ at 1300, the 300 bytes of the incomplete frame move to
    // offset 0 and rx_idx_ becomes 300. The two ranges may overlap, hence memmove.
    auto held = rx_idx_ - rx_start_;
    if (held > 0) {
      log_->trace("{}, read_more, {} bytes moved to the front", identity, held);
      std::memmove(rx_buff_.get(), rx_buff_.get() + rx_start_, held);
    }
    rx_idx_ = held;
    rx_start_ = 0;
  }
  // The space before the frame has just been reclaimed, so a full buffer means one frame larger
  // than rx_size_, which no further receive could complete.
  if (rx_idx_ >= rx_size_) {
    log_->warn("{}, read_more, rx buffer limit reached, {}", identity, rx_size_);
    return fail(utils::make_error_code(utils::error_code_t::rx_limit_reached));
  }
  get_resources()->acquire(read_unit);
  log_->trace("{}, read_more", identity);
  transport::io_fn_t on_done = [self = boost::intrusive_ptr<peer_actor_t>(this)](std::size_t bytes) {
    self->on_read(bytes);
  };
  transport::error_fn_t on_error = [self = boost::intrusive_ptr<peer_actor_t>(this)](
                                       const boost::system::error_code& ec) { self->on_io_error(ec, read_unit); };
  transport_->async_recv(boost::asio::mutable_buffer(rx_buff_.get() + rx_idx_, rx_size_ - rx_idx_), on_done, on_error);
}

void peer_actor_t::on_read(std::size_t bytes) noexcept {
  // Released before parsing, since read_more refuses to start while the unit is held. If this was
  // the last unit the shutdown held for, the session has ended and the bytes are dropped.
  get_resources()->release(read_unit);
  if (get_state() == trellis::state_t::shut_down)
    return;
  rx_idx_ += bytes;
  log_->trace("{}, on_read, {} bytes, total = {}", identity, bytes, rx_idx_ - rx_start_);
  process_frames();
}

bool peer_actor_t::hold_back() noexcept {
  // Requests still owed an answer count too: one receive may carry many of them.
  bool owed = requests_owed_ > std::size_t{bep_config_.blocks_max_requested} + 1;
  if (answer_bytes_ + requests_owed_ * largest_answer_ <= answer_limit() && !owed)
    return false;
  if (!held_back_) {
    if (owed)
      log_->debug("{}, {} requests wait for their answers, reading held back", identity, requests_owed_);
    else
      log_->debug("{}, {} bytes of answers wait to be written, reading held back", identity, answer_bytes_);
  }
  // Tells next_write that it has to resume parsing; without it the frames left in the buffer would
  // stay there.
  held_back_ = true;
  return true;
}

void peer_actor_t::process_frames() noexcept {
  bool handled = false;
  // Checked before every frame: what the peer sends next waits, in the buffer and in TCP,
  // until it reads what it asked for.
  while (!hold_back()) {
    auto parsed = proto::read_bep_frame(std::string_view(rx_buff_.get() + rx_start_, rx_idx_ - rx_start_));
    if (!parsed) {
      log_->warn("{}, on_read, error parsing message: {}", identity, parsed.error().message());
      fail(parsed.error());
      break;
    }
    auto& frame = parsed.value();
    // Zero consumed means the frame is not whole yet. What has arrived stays in the buffer and the
    // next receive appends to it.
    if (frame.consumed == 0) {
      read_more();
      break;
    }
    // Advanced before the reader runs, so that the frame counts as taken even if the loop stops
    // here, and a later call begins with the one behind it.
    rx_start_ += frame.consumed;
    handled = true;
    bool go_on = (this->*reader_)(frame.message);
    log_->trace("{}, on_read, rx_idx = {} ", identity, rx_idx_ - rx_start_);
    if (!go_on || get_state() != trellis::state_t::operational)
      break;
  }
  // Any whole frame shows the peer alive: Pings keep an idle session, Responses a download.
  if (handled)
    reset_rx_timer();
}

bool peer_actor_t::read_hello(proto::bep_message_t& message) noexcept {
  log_->trace("{}, read_hello", identity);
  if (auto* hello = std::get_if<0>(&message); hello && *hello) {
    accept_hello(**hello);
  } else {
    log_->warn("{}, read_hello, unexpected_message", identity);
    fail(utils::make_error_code(utils::bep_error_code_t::unexpected_message));
  }
  // Stops the loop after Hello in either case. Frames that came in with it stay buffered until the
  // controller starts the reading.
  return false;
}

void peer_actor_t::accept_hello(const proto::Hello& hello) noexcept {
  log_->trace("{}, read_hello, from {} ({} {})", identity, hello.device_name(), hello.client_name(),
              hello.client_version());
  auto device = cluster_->get_devices().by_sha256(peer_device_id_.get_sha256());
  // fail comes before reported_online_ is set, so the shutdown of this second session leaves the
  // device's state to the first.
  if (device && device->get_state() == model::device_state_t::online)
    return fail(utils::make_error_code(utils::error_code_t::already_connected));
  report_state(model::device_state_t::online, hello.client_name());
  reported_online_ = true;
}

bool peer_actor_t::read_controlled(proto::bep_message_t& message) noexcept {
  log_->trace("{}, read_controlled", identity);
  log_->debug("{}, read_controlled, {}", identity, message_names[message.index()]);
  // The cases follow the order of alternatives in proto::bep_message_t, as message_names does. The
  // result tells process_frames whether it may go on to the next frame.
  switch (message.index()) {
  case 0:
    log_->warn("{}, hello, unexpected_message", identity);
    fail(utils::make_error_code(utils::bep_error_code_t::unexpected_message));
    return true;
  case 1:
    send_forwarded(std::get<1>(message));
    // When paced, one such message is handed over at a time, and the next start_reading lets the
    // following frames through. Requests, Responses and Pings do not stop the loop.
    return !paced_; // the rest waits in the buffer, and the peer behind it, for the controller
  case 2:
    send_forwarded(std::get<2>(message));
    return !paced_;
  case 3:
    send_forwarded(std::get<3>(message));
    return !paced_;
  case 4:
    // Counted only with a controller, since without one the Request is dropped and no answer would
    // ever lower the count again.
    if (controller_)
      ++requests_owed_;
    send_forwarded(std::get<4>(message));
    return true;
  case 5:
    handle_response(*std::get<5>(message));
    return true;
  case 6:
    send_forwarded(std::get<6>(message));
    return true;
  case 7:
    handle_ping();
    return true;
  default:
    handle_close(*std::get<8>(message));
    return false;
  }
}

template <typename T> void peer_actor_t::send_forwarded(std::unique_ptr<T>& message) noexcept {
  if (controller_)
    send<payload::forwarded_message_t>(controller_, std::move(message));
}

// Needs no reaction of its own: process_frames restarts the receive timer for this frame as for
// any other.
void peer_actor_t::handle_ping() noexcept { log_->trace("{}, handle_ping", identity); }

void peer_actor_t::handle_close(const proto::Close& close) noexcept {
  log_->trace("{}, handle_close, reason = {}", identity, close.reason());
  const std::string& reason = close.reason().empty() ? std::string("no reason specified") : close.reason();
  // The peer's text becomes our shutdown reason, under the code of a normal shutdown, and
  // shutdown_start then puts it into the Close we send back.
  do_shutdown(trellis::make_error(reason, trellis::make_error_code(trellis::shutdown_code_t::normal_shutdown)));
}

void peer_actor_t::handle_response(proto::Response& response) noexcept {
  log_->trace("{}, handle_response, message id = {}", identity, response.id());
  auto id = static_cast<trellis::request_id_t>(response.id());
  // Looked up by id and not taken from the front, so Responses may come in another order than the
  // Requests.
  auto it = std::find_if(block_requests_.begin(), block_requests_.end(),
                         [id](const block_request_ptr_t& request) { return request->payload.id == id; });
  if (it == block_requests_.end()) {
    if (get_shutdown_reason())
      return;
    // A Response that matches no request breaks the protocol and ends the session, unless it is
    // already closing.
    log_->warn("{}, response for unexpected request id {}", identity, response.id());
    return fail(utils::make_error_code(utils::bep_error_code_t::unknown_request_id));
  }
  if (get_shutdown_reason()) {
    block_requests_.erase(it);
    return;
  }
  auto request = *it;
  if (response.code() != proto::NO_BEP_ERROR) {
    auto ec = utils::make_error_code(static_cast<utils::request_error_code_t>(response.code()));
    log_->warn("{}, block request error: {}", identity, ec.message());
    // A refusal concerns this one block: its request is answered with the peer's code and the
    // session goes on.
    block_requests_.erase(it);
    return reply_with_error(*request, make_error(ec));
  }
  auto expected = static_cast<std::size_t>(request->payload.request_payload.block.block->get_size());
  if (response.data().size() != expected) {
    log_->warn("{}, got {} bytes, but requested {}", identity, response.data().size(), expected);
    // The request is left in the list, so shutdown_finish answers it as cancelled.
    return fail(utils::make_error_code(utils::bep_error_code_t::wrong_block_size));
  }
  block_requests_.erase(it);
  // The parsed message is ours: its data moves on without another copy.
  reply_to(*request, std::move(*response.mutable_data()));
}

} // namespace tallowmere::net

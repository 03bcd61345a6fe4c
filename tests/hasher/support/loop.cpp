/*
 * Gives tests a running event loop, captured log lines and actors for both ends of a hashing
 * exchange. A test posts work through the requester's ask methods, its handlers turn that into
 * requests, and the responses land in vectors guarded by a mutex. The test thread can follow
 * progress by polling the atomic counters or the journal with wait_for. Something else has to end
 * the loop, since join only waits for it.
 */
#include "hasher/support/loop.h"

#include <cstdio>
#include <cstdlib>
#include <random>

namespace hasher_test {

bool journal_sink_t::contains(const std::string& text) {
  std::lock_guard lock(mutex_);
  for (const auto& line : lines_)
    if (line.find(text) != std::string::npos)
      return true;
  return false;
}

std::size_t journal_sink_t::count(const std::string& text) {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& line : lines_)
    n += line.find(text) != std::string::npos;
  return n;
}

// base_sink calls this with mutex_ already held, so locking it here would deadlock. The payload is
// copied because it is only a view, and it holds the bare message without level or logger name.
void journal_sink_t::sink_it_(const spdlog::details::log_msg& msg) { lines_.emplace_back(msg.payload.begin(), msg.payload.end()); }

std::shared_ptr<journal_sink_t> install_journal() {
  auto sink = std::make_shared<journal_sink_t>();
  for (const char* name : {"hasher", "net"}) {
    // Registering a name that is already taken throws, so the old logger goes first. Code that
    // fetched the old logger earlier keeps writing to the old one.
    spdlog::drop(name);
    auto logger = std::make_shared<spdlog::logger>(name, sink);
    logger->set_level(spdlog::level::trace);
    spdlog::register_logger(logger);
  }
  return sink;
}

// The same seed always gives the same bytes, and a shorter block is a prefix of a longer one with
// that seed, so blocks that must differ need different seeds.
std::string random_block(std::size_t size, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out)
    c = static_cast<char>(gen());
  return out;
}

// The predicate runs on the calling thread and is tested before the clock, so even a zero deadline
// checks it once.
bool wait_for(const std::function<bool()>& predicate, std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= until)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void thread_loop_t::start() {
  std::promise<void> p;
  done = p.get_future();
  thread = std::thread([c = ctx, p = std::move(p)]() mutable {
    c->run();
    // Set only after run() returns; join needs this future because std::thread has no timed join.
    p.set_value();
  });
}

void thread_loop_t::join(std::chrono::milliseconds deadline) {
  // Covers a loop never started or already joined, so the destructor can call this again.
  if (!thread.joinable())
    return;
  if (done.wait_for(deadline) != std::future_status::ready) {
    std::fprintf(stderr, "event loop did not end before the deadline\n");
    std::abort();
  }
  thread.join();
}

void stand_in_t::configure(trellis::plugin::plugin_base_t& plugin) noexcept {
  trellis::actor_base_t::configure(plugin);
  if (!plugin.activated())
    return;
  // The identity is compared before each static_cast because the cast itself checks nothing at run
  // time.
  if (plugin.identity() == trellis::plugin::address_maker_plugin_t::class_identity())
    static_cast<trellis::plugin::address_maker_plugin_t&>(plugin).set_identity(name_, false);
  else if (plugin.identity() == trellis::plugin::registry_plugin_t::class_identity())
    static_cast<trellis::plugin::registry_plugin_t&>(plugin).register_name(name_, address);
  else if (swallow_ && plugin.identity() == trellis::plugin::starter_plugin_t::class_identity())
    static_cast<trellis::plugin::starter_plugin_t&>(plugin).subscribe_actor(&stand_in_t::on_digest);
}

void stand_in_t::on_digest(hasher::message::digest_request_t& request) noexcept {
  // Holding the message keeps the request alive while no reply is sent.
  kept_.emplace_back(&request);
  swallowed.fetch_add(1);
}

void requester_t::configure(trellis::plugin::plugin_base_t& plugin) noexcept {
  trellis::actor_base_t::configure(plugin);
  if (plugin.activated() && plugin.identity() == trellis::plugin::starter_plugin_t::class_identity()) {
    auto& starter = static_cast<trellis::plugin::starter_plugin_t&>(plugin);
    starter.subscribe_actor(&requester_t::on_go_digests);
    starter.subscribe_actor(&requester_t::on_go_reads);
    starter.subscribe_actor(&requester_t::on_go_validation);
    starter.subscribe_actor(&requester_t::on_digest);
    starter.subscribe_actor(&requester_t::on_validation);
  }
}

void requester_t::ask_digests(const trellis::address_ptr_t& to, std::vector<std::string> blocks,
                              trellis::duration_t timeout) {
  supervisor->enqueue(trellis::make_message<go_digests_t>(address, to, std::move(blocks), timeout));
}

void requester_t::ask_validation(const trellis::address_ptr_t& to, std::string block, std::string hash,
                                 trellis::duration_t timeout) {
  supervisor->enqueue(trellis::make_message<go_validation_t>(address, to, std::move(block), std::move(hash), timeout));
}

// Each request carries its position as block index and a fresh message as custom, so an answer can
// be matched to its request whatever order the answers arrive in.
void requester_t::on_go_digests(trellis::message_t<go_digests_t>& message) noexcept {
  auto& p = message.payload;
  for (std::uint32_t i = 0; i < p.blocks.size(); ++i) {
    auto custom = trellis::make_message<go_digests_t>(nullptr);
    request<hasher::payload::digest_request_t>(p.to, p.blocks[i], i, custom).send(p.timeout);
  }
}

void requester_t::ask_reads(const trellis::address_ptr_t& to, hasher::read_source_ptr_t source,
                            std::vector<place_t> places, trellis::duration_t timeout) {
  supervisor->enqueue(trellis::make_message<go_reads_t>(address, to, std::move(source), std::move(places), timeout));
}

void requester_t::on_go_reads(trellis::message_t<go_reads_t>& message) noexcept {
  auto& p = message.payload;
  for (std::uint32_t i = 0; i < p.places.size(); ++i) {
    auto custom = trellis::make_message<go_reads_t>(nullptr);
    // The data string is empty and the place is sent instead. The index counts places, not blocks:
    // a run with count 3 is still one request with one index.
    request<hasher::payload::digest_request_t>(p.to, std::string{}, i, custom, p.source, p.places[i].offset,
                                               p.places[i].size, p.places[i].count, p.places[i].last_size)
        .send(p.timeout);
  }
}

void requester_t::on_go_validation(trellis::message_t<go_validation_t>& message) noexcept {
  auto& p = message.payload;
  std::string_view view;
  {
    std::lock_guard lock(mutex);
    // The request only views the bytes, so they move here first and the view is taken from their
    // new home. A deque's push_back leaves earlier strings in place, which keeps older views
    // valid.
    kept_blocks.push_back(std::move(p.block));
    view = kept_blocks.back();
  }
  auto custom = trellis::message_ptr_t(&message); // owns nothing here; kept_blocks owns the bytes
  request<hasher::payload::validation_request_ptr_t>(p.to, view, p.hash, custom).send(p.timeout);
}

// Failed answers are recorded and counted too. The counter rises after the entry is stored, so a
// test that sees answered reach n finds n entries, digests and validations together; it still
// needs the mutex to read them.
void requester_t::on_digest(hasher::message::digest_response_t& message) noexcept {
  auto& req = message.payload.request->payload.request_payload;
  std::lock_guard lock(mutex);
  digests.push_back({message.payload.error, req.data, req.block_index, req.custom, message.payload.result.digest,
                     message.payload.result.weak, message.payload.result.read_error, message.payload.result.run});
  answered.fetch_add(1);
}

void requester_t::on_validation(hasher::message::validation_response_t& message) noexcept {
  std::lock_guard lock(mutex);
  validations.push_back({message.payload.error, message.payload.result.valid});
  answered.fetch_add(1);
}

} // namespace hasher_test

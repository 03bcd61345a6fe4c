/*
 * Plays the network side for scan tests. Updates reaching the coordinator are applied to its
 * cluster, when it has one, and recorded as plain values, while model requests are answered, held
 * or refused. Its handlers run on its own loop; test threads read copies under the mutex, and post
 * or release through the supervisor's queue. The proxy keeps digest requests until told to answer
 * them. The network object creates its actors up front, then start runs the loops and stop ends
 * them.
 */
#include "fs/support/scan_actors.h"

#include "fs/support/scan_model.h"
#include "hasher/hasher_proxy_actor.h"
#include "hasher/hasher_supervisor.h"
#include "model/diff/aggregate.h"
#include "model/diff/modify/file_lifecycle.h"
#include "model/diff/modify/local_update.h"

#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cstdlib>
#include <typeinfo>

namespace tallowmere::test::scan {

namespace modify = model::diff::modify;

std::shared_ptr<hasher_test::journal_sink_t> install_journal() {
  auto sink = hasher_test::install_journal();
  // TALLOWMERE_TEST_LOG=1 also shows the journal on stderr, to follow a failing test
  static const bool show = std::getenv("TALLOWMERE_TEST_LOG") != nullptr;
  for (const char* name : {"fs", "scan::actor", "hasher", "net"}) {
    // Registering a name that spdlog already knows throws, so the logger of an earlier test goes
    // first.
    spdlog::drop(name);
    auto logger = std::make_shared<spdlog::logger>(name, sink);
    // Only the presence of the variable counts, and it is looked up once per process.
    if (show)
      logger->sinks().push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    logger->set_level(spdlog::level::trace);
    spdlog::register_logger(logger);
  }
  return sink;
}

namespace {
// Meant to be called from configure, which sees one plugin at a time: the identity selects naming
// the address, registering the name or subscribing the handlers. The static casts rely on the
// identity compared just before them. Other plugins, and those not activated, are ignored.
template <typename Fn> void on_plugin(trellis::plugin::plugin_base_t& plugin, const std::string& name, Fn&& subscribe) {
  if (!plugin.activated())
    return;
  if (plugin.identity() == trellis::plugin::address_maker_plugin_t::class_identity())
    static_cast<trellis::plugin::address_maker_plugin_t&>(plugin).set_identity(name, false);
  else if (plugin.identity() == trellis::plugin::registry_plugin_t::class_identity())
    static_cast<trellis::plugin::registry_plugin_t&>(plugin).register_name(name, plugin.actor->get_address());
  else if (plugin.identity() == trellis::plugin::starter_plugin_t::class_identity())
    subscribe(static_cast<trellis::plugin::starter_plugin_t&>(plugin));
}
} // namespace

coordinator_t::coordinator_t(config_t& config)
    : trellis::actor_base_t(config), cluster_{std::move(config.cluster)}, replica_{std::move(config.replica)} {}

void coordinator_t::configure(trellis::plugin::plugin_base_t& plugin) noexcept {
  trellis::actor_base_t::configure(plugin);
  on_plugin(plugin, "net::coordinator", [](auto& starter) {
    starter.subscribe_actor(&coordinator_t::on_model_update);
    starter.subscribe_actor(&coordinator_t::on_block_update);
    starter.subscribe_actor(&coordinator_t::on_contact_update);
    starter.subscribe_actor(&coordinator_t::on_io_error);
    starter.subscribe_actor(&coordinator_t::on_scan_completed);
    starter.subscribe_actor(&coordinator_t::on_model_request);
    starter.subscribe_actor(&coordinator_t::on_release);
  });
}

// Applies to requests handled from now on; those already held stay held until a release.
void coordinator_t::set_answer(answer_t value) {
  std::lock_guard lock(mutex_);
  answer_ = value;
}

// Sent as a message so that the held requests are touched only on the coordinator's own thread,
// which is why they need no lock.
void coordinator_t::release() { supervisor->enqueue(trellis::make_message<release_t>(address)); }

void coordinator_t::post(model::diff::cluster_diff_ptr_t diff) {
  // The null custom pointer makes the update show up with `own` false.
  supervisor->enqueue(trellis::make_message<model::payload::model_update_t>(address, std::move(diff), nullptr));
}

void coordinator_t::post(model::diff::block_diff_ptr_t diff) {
  supervisor->enqueue(trellis::make_message<model::payload::block_update_t>(address, std::move(diff), nullptr));
}

void coordinator_t::post(model::diff::contact_diff_ptr_t diff) {
  supervisor->enqueue(trellis::make_message<model::payload::contact_update_t>(address, std::move(diff), nullptr));
}

std::vector<update_t> coordinator_t::updates() const {
  std::lock_guard lock(mutex_);
  return updates_;
}

std::vector<io_error_entry_t> coordinator_t::io_errors() const {
  std::lock_guard lock(mutex_);
  return io_errors_;
}

std::vector<std::string> coordinator_t::completed() const {
  std::lock_guard lock(mutex_);
  return completed_;
}

std::size_t coordinator_t::model_requests() const {
  std::lock_guard lock(mutex_);
  return model_requests_;
}

std::size_t coordinator_t::model_updates() const {
  std::lock_guard lock(mutex_);
  return model_updates_;
}

std::size_t coordinator_t::apply_failures() const {
  std::lock_guard lock(mutex_);
  return apply_failures_;
}

namespace {
/// The diffs of one update as plain values; an aggregate gives its children in order.
void describe(const model::diff::cluster_diff_t& diff, bool own, std::vector<update_t>& out) {
  // Recursion flattens nested aggregates too, and each child inherits `own` from the message. An
  // aggregate of a local update and a lock gives two entries but raises the message count by one.
  if (auto* a = dynamic_cast<const model::diff::aggregate_t*>(&diff)) {
    for (auto& child : a->diffs)
      describe(*child, own, out);
    return;
  }
  update_t update;
  update.own = own;
  if (auto* d = dynamic_cast<const modify::local_update_t*>(&diff)) {
    update.kind = "local_update";
    update.name = d->file.name();
    update.file = d->file;
    update.basis = d->basis;
  } else if (auto* d = dynamic_cast<const modify::file_availability_t*>(&diff)) {
    update.kind = "file_availability";
    update.name = d->file_name;
  } else if (auto* d = dynamic_cast<const modify::lock_file_t*>(&diff)) {
    update.kind = "lock_file";
    update.name = d->file_name;
    update.index = d->locked;
  } else {
    // The type's name is implementation-defined, so compare it with typeid(...).name() and not
    // with a literal.
    update.kind = typeid(diff).name();
  }
  out.push_back(std::move(update));
}
} // namespace

void coordinator_t::on_model_update(model_update_t& message) noexcept {
  auto& diff = *message.payload.diff;
  std::vector<update_t> described;
  describe(diff, message.payload.custom != nullptr, described);
  // Applied outside the lock, and before the entries are published: a test that sees an update
  // knows that applying it has been tried. Without a cluster nothing is applied and no failure is
  // counted; a failed update is still listed.
  bool failed = cluster_ && !diff.apply(*cluster_);
  std::lock_guard lock(mutex_);
  apply_failures_ += failed;
  ++model_updates_;
  for (auto& u : described)
    updates_.push_back(std::move(u));
}

void coordinator_t::on_block_update(block_update_t& message) noexcept {
  auto& diff = *message.payload.diff;
  update_t update;
  update.own = message.payload.custom != nullptr;
  update.name = diff.file_name;
  update.index = diff.block_index;
  if (dynamic_cast<const modify::blocks_availability_t*>(&diff))
    update.kind = "blocks_availability";
  else
    update.kind = typeid(diff).name();
  bool failed = cluster_ && !diff.apply(*cluster_);
  std::lock_guard lock(mutex_);
  apply_failures_ += failed;
  updates_.push_back(std::move(update));
}

void coordinator_t::on_contact_update(contact_update_t& message) noexcept {
  bool failed = cluster_ && !message.payload.diff->apply(*cluster_);
  std::lock_guard lock(mutex_);
  apply_failures_ += failed;
  // Positional values in the field order of update_t, so reordering its fields must be matched
  // here. `own` stays false whoever sent the update.
  updates_.push_back({"contact", {}, {}, 0, false, {}});
}

void coordinator_t::on_io_error(io_error_t& message) noexcept {
  std::lock_guard lock(mutex_);
  for (auto& e : message.payload.errors)
    io_errors_.push_back({e.path.string(), e.ec});
}

void coordinator_t::on_scan_completed(fs::message::scan_completed_t& message) noexcept {
  {
    // The folder is stored before the counter rises, so a thread that reads 2 from the counter
    // with acquire order finds at least two entries. The inner scope frees the mutex before
    // waiters are woken.
    std::lock_guard lock(mutex_);
    completed_.push_back(message.payload.folder_id);
  }
  completions.fetch_add(1, std::memory_order_release);
  completions.notify_all();
}

void coordinator_t::on_model_request(model_request_t& request) noexcept {
  answer_t how;
  {
    // The count covers held and refused requests as well. The mode is copied so that the reply,
    // and the replica factory it may call, run without the mutex; the factory can then use the
    // locking getters without a deadlock.
    std::lock_guard lock(mutex_);
    ++model_requests_;
    how = answer_;
  }
  switch (how) {
  case answer_t::at_once:
    return answer(request);
  case answer_t::hold:
    // The stored pointer keeps the request alive after this handler returns.
    held_.emplace_back(&request);
    return;
  case answer_t::with_error:
    return reply_with_error(request, make_error(std::make_error_code(std::errc::connection_refused)));
  }
}

void coordinator_t::on_release(message_t<release_t>&) noexcept {
  // Only on_model_request fills this list, which is what makes the downcast below valid.
  auto held = std::move(held_);
  held_.clear();
  for (auto& request : held)
    answer(static_cast<model_request_t&>(*request));
}

// The factory runs once per request. It must be set before a model request is answered, since
// calling an empty std::function throws and this function is noexcept.
void coordinator_t::answer(model_request_t& request) noexcept { reply_to(request, replica_()); }

void proxy_t::configure(trellis::plugin::plugin_base_t& plugin) noexcept {
  trellis::actor_base_t::configure(plugin);
  on_plugin(plugin, "net::hasher_proxy", [](auto& starter) { starter.subscribe_actor(&proxy_t::on_digest); });
}

void proxy_t::on_digest(hasher::message::digest_request_t& request) noexcept {
  held_.emplace_back(&request);
  ++received;
  // The peak outlives an answer: three requests, an answer, then two more leave 3 here and 5
  // received.
  most_held = std::max(most_held, held_.size());
}

std::size_t proxy_t::answer(bool reverse, const std::vector<std::uint32_t>& wrong) {
  // The batch is taken out first, so a request that arrives later waits for the next call and is
  // not in the returned count.
  auto held = std::move(held_);
  held_.clear();
  if (reverse)
    std::reverse(held.begin(), held.end());
  for (auto& request : held) {
    auto& p = request->payload.request_payload;
    // Only a run of several blocks takes the other path; a single block, or one whose bytes came
    // with the request, is answered below.
    if (p.source && p.count > 1) {
      answer_run(*request, wrong);
      continue;
    }
    // a block named by its place is read now, as a hasher would when the request reaches it
    if (p.source) {
      if (auto read = p.source->read(p.offset, p.size, p.data); !read) {
        // A failed read leaves no entry in `buffers`, yet the request still counts in the return
        // value.
        reply_to(*request, std::string{}, std::uint32_t{0}, read.error());
        continue;
      }
    }
    buffers.push_back(p.data.data());
    bool bad = std::find(wrong.begin(), wrong.end(), p.block_index) != wrong.end();
    // The false digest has the length of a SHA-256, so only its content fails to match; the
    // adler32 stays true.
    reply_to(*request, bad ? std::string(32, '\x5a') : sha256(p.data), adler32(p.data));
  }
  return held.size();
}

// One buffer serves the whole run, each read replacing the block before, so `buffers` gains a
// single entry. With block_index 4, count 3 and `wrong` holding 5, the digests are true, false,
// true. If the third read fails, the reply carries the first two and the error.
void proxy_t::answer_run(hasher::message::digest_request_t& request, const std::vector<std::uint32_t>& wrong) {
  auto& p = request.payload.request_payload;
  std::vector<hasher::block_digest_t> run;
  buffers.push_back(p.data.data());
  for (std::uint32_t i = 0; i < p.count; ++i) {
    if (auto read = p.source->read(p.offset_of(i), p.size_of(i), p.data); !read)
      return reply_to(request, std::string{}, std::uint32_t{0}, read.error(), std::move(run));
    bool bad = std::find(wrong.begin(), wrong.end(), p.block_index + i) != wrong.end();
    run.push_back({bad ? std::string(32, '\x5a') : sha256(p.data), adler32(p.data)});
  }
  // The single-digest fields stay empty for a run; the results travel in the last argument.
  reply_to(request, std::string{}, std::uint32_t{0}, boost::system::error_code{}, std::move(run));
}

network_t::network_t(std::uint32_t hashers, model::cluster_ptr_t cluster,
                     std::function<model::cluster_ptr_t()> replica, trellis::duration_t poll) {
  using namespace std::chrono_literals;
  // Created first because the hashing supervisors below need the address of its registry.
  sup = loop.ctx->create_supervisor<trellis::thread::supervisor_thread_t>()
            .timeout(5s)
            .create_registry()
            .poll_duration(poll)
            .finish();
  coordinator =
      sup->create_actor<coordinator_t>().timeout(5s).cluster(std::move(cluster)).replica(std::move(replica)).finish();
  // Indices run from 1 to `hashers`. Each hashing supervisor gets its own loop, and growing a
  // deque at its end leaves the earlier loops in place.
  for (std::uint32_t i = 1; i <= hashers; ++i)
    hashing.emplace_back().ctx->create_supervisor<hasher::hasher_supervisor_t>()
        .index(i)
        .timeout(2500ms)
        .registry_address(sup->get_registry_address())
        .poll_duration(poll)
        .finish();
  sup->create_actor<hasher::hasher_proxy_actor_t>()
      .hasher_threads(hashers)
      .name("net::hasher_proxy")
      .timeout(4500ms)
      .finish();
}

void network_t::start() {
  loop.start();
  for (auto& l : hashing)
    l.start();
}

void network_t::stop() {
  // The destructor calls this again after an explicit stop, so a second call must do nothing.
  if (stopped)
    return;
  stopped = true;
  // If the loop was never started, no thread would handle a shutdown and there is nothing to join.
  if (!loop.thread.joinable())
    return;
  // Only this supervisor is told to end; the hashers end after it, so their loops are joined last.
  sup->shutdown();
  loop.join();
  for (auto& l : hashing)
    l.join();
}

} // namespace tallowmere::test::scan

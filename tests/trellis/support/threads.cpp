/*
 * Polls conditions against a deadline, collects fatal-error texts under a mutex, and runs a thread
 * or asio event loop on a thread of its own. Each loop fixture builds its context and supervisor
 * in the constructor; start() launches the thread and sets a promise when the loop returns, and
 * join() waits on the matching future first. A started loop has to be shut down before join() or
 * the destructor, because a missed deadline aborts the process.
 */
#include "trellis/support/threads.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace trellis_test {

bool wait_for(const std::function<bool()>& predicate, std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= until)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

namespace {
bool join_thread(std::thread& thread, std::future<void>& done, std::chrono::milliseconds deadline) {
  // True for a loop never started or already joined, so the destructor's join() after a test's own
  // one returns without touching the future.
  if (!thread.joinable())
    return true;
  if (done.wait_for(deadline) != std::future_status::ready) {
    // A loop that never ends would hang the whole test program: fail fast instead.
    ADD_FAILURE() << "event loop did not end before the deadline";
    std::abort();
  }
  thread.join();
  return true;
}
} // namespace

void error_log_t::add(const actor_base_t* actor, const extended_error_ptr_t& error) {
  std::lock_guard lock(mutex);
  lines.push_back(fatal_error_text(actor, error));
}

std::vector<std::string> error_log_t::texts() const {
  std::lock_guard lock(mutex);
  return lines;
}

thread_loop_t::thread_loop_t(const address_ptr_t& registry) : ctx{new thread_context_t()} {
  sup = ctx->create_supervisor<thread::supervisor_thread_t>()
            .timeout(std::chrono::seconds(5))
            .registry_address(registry)
            .finish();
}

thread_loop_t::~thread_loop_t() {
  // The loop thread uses the supervisor and context, so it has to end before they are released.
  join();
  sup.reset();
  ctx.reset();
}

void thread_loop_t::start() {
  std::promise<void> p;
  done = p.get_future();
  thread = std::thread([c = ctx, p = std::move(p)]() mutable {
    c->run();
    p.set_value();
  });
}

bool thread_loop_t::join(std::chrono::milliseconds deadline) { return join_thread(thread, done, deadline); }

asio_loop_t::asio_loop_t(bool create_registry)
    : strand{std::make_shared<asio::strand_t>(io.get_executor())}, ctx{new asio_context_t(io)} {
  sup = ctx->create_supervisor<asio::supervisor_asio_t>()
            .timeout(std::chrono::seconds(5))
            .strand(strand)
            .guard_context()
            .create_registry(create_registry)
            .finish();
}

asio_loop_t::~asio_loop_t() {
  join();
  sup.reset();
  ctx.reset();
}

void asio_loop_t::start() {
  // io.run() returns once the context has no work, so the supervisor is started before the thread
  // enters it.
  sup->start();
  std::promise<void> p;
  done = p.get_future();
  thread = std::thread([this, p = std::move(p)]() mutable {
    io.run();
    p.set_value();
  });
}

bool asio_loop_t::join(std::chrono::milliseconds deadline) { return join_thread(thread, done, deadline); }

} // namespace trellis_test

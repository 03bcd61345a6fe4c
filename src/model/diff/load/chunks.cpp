#include "chunks.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace tallowmere::model::diff::load {

namespace {

// Beyond a few, more decoding threads only wait for the one applying.
constexpr std::size_t max_workers = 3;

struct shared_t {
  std::mutex mutex;
  std::condition_variable decoded; ///< the applying thread waits here
  std::condition_variable freed;   ///< the workers wait here
  std::size_t next = 0;            ///< the first chunk nobody has taken
  std::size_t applied = 0;         ///< chunks applied so far
  bool stop = false;
  std::vector<std::size_t> ready; ///< per slot: 1 + the chunk decoded there
  std::vector<std::exception_ptr> failures;
};

/// Stops and joins the workers however the run ends.
struct workers_t {
  shared_t& shared;
  std::vector<std::thread> threads;
  ~workers_t() {
    {
      std::lock_guard lock(shared.mutex);
      shared.stop = true;
    }
    shared.freed.notify_all();
    for (auto& thread : threads)
      thread.join();
  }
};

} // namespace

std::size_t default_workers() noexcept {
  auto cores = static_cast<std::size_t>(std::thread::hardware_concurrency());
  return std::min(max_workers, cores > 1 ? cores - 1 : 0);
}

void run_chunks(std::size_t chunks, std::size_t workers, std::size_t window,
                const std::function<void(std::size_t, std::size_t)>& decode,
                const std::function<bool(std::size_t, std::size_t)>& apply) {
  if (chunks == 0)
    return;
  window = std::max<std::size_t>(window, 1);
  shared_t shared;
  shared.ready.assign(window, 0);
  shared.failures.resize(window);

  // Runs without the lock; publishes the slot under it.
  auto decode_one = [&](std::size_t chunk) {
    std::exception_ptr failure;
    try {
      decode(chunk, chunk % window);
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard lock(shared.mutex);
      shared.failures[chunk % window] = std::move(failure);
      shared.ready[chunk % window] = chunk + 1;
    }
    shared.decoded.notify_one();
  };
  auto work = [&] {
    std::unique_lock lock(shared.mutex);
    while (true) {
      // A chunk's slot is free once the chunk `window` before it has been applied.
      shared.freed.wait(lock, [&] {
        return shared.stop || shared.next >= chunks || shared.next < shared.applied + window;
      });
      if (shared.stop || shared.next >= chunks)
        return;
      auto chunk = shared.next++;
      lock.unlock();
      decode_one(chunk);
      lock.lock();
    }
  };

  workers_t pool{shared, {}};
  // The first chunk is this thread's: a worker for every later one at most.
  workers = std::min(workers, chunks - 1);
  for (std::size_t i = 0; i < workers; ++i) {
    try {
      pool.threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }

  for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
    auto slot = chunk % window;
    {
      std::unique_lock lock(shared.mutex);
      // While the chunk is not decoded, this thread decodes the next free one itself (the due
      // one first): a worker that is slow or not scheduled at all holds up no more than its own
      // chunk.
      while (shared.ready[slot] != chunk + 1) {
        if (shared.next < chunks && shared.next < chunk + window) {
          auto mine = shared.next++;
          lock.unlock();
          decode_one(mine);
          lock.lock();
          continue;
        }
        shared.decoded.wait(lock);
      }
      if (auto failure = std::exchange(shared.failures[slot], nullptr))
        std::rethrow_exception(failure);
    }
    bool go_on = apply(chunk, slot);
    {
      std::lock_guard lock(shared.mutex);
      shared.applied = chunk + 1;
      shared.stop = !go_on;
    }
    shared.freed.notify_all();
    if (!go_on)
      return;
  }
}

} // namespace tallowmere::model::diff::load

#pragma once
// Spreading independent pieces of one blocking job (one per directory database, say) over the
// blocking pool while the job's own thread takes part.
#include <atomic>
#include <cstddef>
#include <memory>

#include <boost/asio/post.hpp>

#include "core/runtime.h"

namespace tessara::core {

// The processors this process may run on (its affinity mask), at least 1.
std::size_t usable_cpus();
// How many directory databases one request reads at once: the usable processors, at most 8.
std::size_t directory_read_workers();

// Runs fn(0) .. fn(count - 1), the calling thread and up to `workers` - 1 helpers of the blocking
// pool taking indices in turn. The caller never waits for a helper to start: with the pool busy
// it does every index itself, so nesting on the pool cannot deadlock. fn must not throw.
template <class F>
void run_indexed(std::size_t count, std::size_t workers, F& fn) {
  workers = workers < count ? workers : count;
  if (workers <= 1) {
    for (std::size_t i = 0; i < count; ++i) fn(i);
    return;
  }
  struct Shared {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
  };
  auto shared = std::make_shared<Shared>();
  // A helper touches fn only after claiming an index, and the caller does not return before
  // every claimed index is done; a helper that starts late finds nothing left and leaves.
  auto work = [shared, count, f = &fn] {
    for (std::size_t i; (i = shared->next.fetch_add(1, std::memory_order_relaxed)) < count;) {
      (*f)(i);
      if (shared->done.fetch_add(1, std::memory_order_acq_rel) + 1 == count) shared->done.notify_all();
    }
  };
  for (std::size_t w = 1; w < workers; ++w) boost::asio::post(blocking_pool(), work);
  work();
  for (std::size_t d; (d = shared->done.load(std::memory_order_acquire)) < count;) shared->done.wait(d);
}

}  // namespace tessara::core

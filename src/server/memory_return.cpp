#include "server/memory_return.h"

#include <malloc.h>

#include <atomic>
#include <mutex>

#include <boost/asio/post.hpp>

#include "core/runtime.h"

namespace tessara::server {

namespace {

std::atomic<std::size_t> g_held{0};
std::atomic<std::uint64_t> g_trims{0};
// The most held since the last trim, and whether a trim is queued or running; under the mutex,
// which only releases that may end a burst take.
std::mutex g_mutex;
std::size_t g_peak = 0;
bool g_trimming = false;
std::atomic<std::size_t> g_peak_hint{0};  // g_peak, read without the mutex

// Under g_mutex: whether a trim is due now; if so the burst counts as handled.
bool claim_trim() {
  const std::size_t now = g_held.load();
  if (g_trimming || g_peak < kTrimAfterBurst || now > g_peak / 8) return false;
  g_peak = now;
  g_peak_hint.store(now);
  g_trimming = true;
  return true;
}

void run_trims() {
  boost::asio::post(core::blocking_pool(), [] {
    while (true) {
      ::malloc_trim(0);
      g_trims.fetch_add(1);
      std::lock_guard lock(g_mutex);
      g_trimming = false;
      // What was released while this one ran may have ended the next stage of the burst.
      if (!claim_trim()) return;
    }
  });
}

}  // namespace

void note_held(std::size_t bytes) {
  if (bytes == 0) return;
  const std::size_t now = g_held.fetch_add(bytes) + bytes;
  std::size_t peak = g_peak_hint.load();
  if (now <= peak) return;
  std::lock_guard lock(g_mutex);
  if (now > g_peak) {
    g_peak = now;
    g_peak_hint.store(now);
  }
}

void note_released(std::size_t bytes) {
  if (bytes == 0) return;
  const std::size_t now = g_held.fetch_sub(bytes) - bytes;
  const std::size_t peak = g_peak_hint.load();
  if (peak < kTrimAfterBurst || now > peak / 8) return;
  bool trim;
  {
    std::lock_guard lock(g_mutex);
    trim = claim_trim();
  }
  if (trim) run_trims();
}

std::size_t held_memory() { return g_held.load(); }
std::uint64_t memory_trims_done() { return g_trims.load(); }

}  // namespace tessara::server

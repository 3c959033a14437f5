/*
 * Collects one import's step times and hands them over in the destructor, when the last shared_ptr
 * goes. Each trace holds its own reference to the watcher, so watch() affects only traces begun
 * later.
 */
#include "services/create/import_trace.h"

#include <atomic>

namespace tessara::services {
namespace {

std::mutex g_watcher_mu;
std::shared_ptr<const ImportTrace::Watcher> g_watcher;
std::atomic<bool> g_watching{false};

}  // namespace

std::shared_ptr<ImportTrace> ImportTrace::begin() {
  // Spares the lock when nobody watches; relaxed order suffices because the pointer is read under
  // the mutex.
  if (!g_watching.load(std::memory_order_relaxed)) return nullptr;
  std::shared_ptr<const Watcher> watcher;
  {
    std::lock_guard lock(g_watcher_mu);
    watcher = g_watcher;
  }
  if (!watcher) return nullptr;
  return std::shared_ptr<ImportTrace>(new ImportTrace(std::move(watcher)));
}

void ImportTrace::watch(Watcher watcher) {
  std::lock_guard lock(g_watcher_mu);
  g_watcher = watcher ? std::make_shared<const Watcher>(std::move(watcher)) : nullptr;
  g_watching = static_cast<bool>(g_watcher);
}

ImportTrace::ImportTrace(std::shared_ptr<const Watcher> watcher) : watcher_(std::move(watcher)) {
  marks_.start = Clock::now();
  marks_.steps.reserve(32);
}

ImportTrace::~ImportTrace() {
  try {
    (*watcher_)(marks_);
  } catch (...) {
    // a watcher's failure is no concern of the import
  }
}

void ImportTrace::mark(const char* step) {
  // Taken before the lock, so waiting for another thread is not counted.
  const auto now = Clock::now();
  std::lock_guard lock(mu_);
  marks_.steps.emplace_back(step, now);
}

}  // namespace tessara::services

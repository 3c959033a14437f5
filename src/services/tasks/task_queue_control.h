#pragma once
// The task queue's shared control record. The queue itself is the task_queue table of the primary
// library's database; this record holds what the workers, the queue start and the queue
// administration routes share: the paused and running flags, the wake-up of idle workers and the
// cancellation tokens of running tasks. Each part is shared on its own.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/sync.h"

namespace tessara::services {

// Task id -> the cancellation token of the running task.
class TaskCancelTokens {
 public:
  void insert(std::int64_t task_id, core::CancellationToken token) {
    std::lock_guard lock(mu_);
    tokens_.insert_or_assign(task_id, std::move(token));
  }
  std::optional<core::CancellationToken> get(std::int64_t task_id) const {
    std::lock_guard lock(mu_);
    auto it = tokens_.find(task_id);
    if (it == tokens_.end()) return std::nullopt;
    return it->second;
  }
  void remove(std::int64_t task_id) {
    std::lock_guard lock(mu_);
    tokens_.erase(task_id);
  }
  // Cancels the token stored under `task_id`; false when there is none.
  bool cancel(std::int64_t task_id) const {
    auto token = get(task_id);
    if (!token) return false;
    token->cancel();
    return true;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return tokens_.size();
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::int64_t, core::CancellationToken> tokens_;
};

struct TaskQueue {
  std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
  // Set by the queue start; a second start while it is set does nothing.
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  // Wakes every idle worker at once (stores nothing for later waiters).
  std::shared_ptr<core::Notifier> task_wakeup = std::make_shared<core::Notifier>();
  std::shared_ptr<TaskCancelTokens> task_cancel_tokens = std::make_shared<TaskCancelTokens>();
};

}  // namespace tessara::services

#pragma once
// Where one studio import spends its time: the route and its job mark the end of each step, and
// a watcher installed in the process (the import benchmark) receives the marks when the import
// ends, successful or not. Nobody watching: no trace is made and a mark costs one pointer test.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tessara::services {

class ImportTrace {
 public:
  using Clock = std::chrono::steady_clock;
  // The start, then each step's name with the moment it ended, in order.
  struct Marks {
    Clock::time_point start;
    std::vector<std::pair<const char*, Clock::time_point>> steps;
  };
  using Watcher = std::function<void(const Marks&)>;

  // A trace starting now when a watcher is installed, else null.
  static std::shared_ptr<ImportTrace> begin();
  // Installs the process's one watcher (empty: none).
  static void watch(Watcher watcher);

  // Hands the marks to the watcher that was installed when the trace began.
  ~ImportTrace();
  ImportTrace(const ImportTrace&) = delete;
  ImportTrace& operator=(const ImportTrace&) = delete;

  // Records that `step` (a string literal) ended now. Any thread.
  void mark(const char* step);

 private:
  explicit ImportTrace(std::shared_ptr<const Watcher> watcher);
  std::shared_ptr<const Watcher> watcher_;
  std::mutex mu_;
  Marks marks_;
};

inline void mark_step(ImportTrace* trace, const char* step) {
  if (trace) trace->mark(step);
}

}  // namespace tessara::services

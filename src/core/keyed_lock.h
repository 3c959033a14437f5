#pragma once
// Mutual exclusion per key for blocking threads: two holders of one key take turns, holders of
// different keys never wait for each other. Meant for short critical sections that span several
// databases or files, where no single database lock covers the whole step.
#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_set>

namespace tessara::core {

class KeyedLock {
 public:
  // Holds a key until it goes; movable, so a function can hand the key to its caller.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : owner_(other.owner_), key_(std::move(other.key_)) { other.owner_ = nullptr; }
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = other.owner_;
        key_ = std::move(other.key_);
        other.owner_ = nullptr;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    bool owns() const { return owner_ != nullptr; }
    void release() {
      if (owner_) owner_->unlock(key_);
      owner_ = nullptr;
    }

   private:
    friend class KeyedLock;
    Guard(KeyedLock* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    KeyedLock* owner_ = nullptr;
    std::string key_;
  };

  KeyedLock() = default;
  KeyedLock(const KeyedLock&) = delete;
  KeyedLock& operator=(const KeyedLock&) = delete;

  // Blocks while another guard holds `key`.
  Guard lock(std::string key) {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [&] { return !held_.count(key); });
    held_.insert(key);
    return Guard(this, std::move(key));
  }

 private:
  void unlock(const std::string& key) {
    {
      std::lock_guard lock(mutex_);
      held_.erase(key);
    }
    released_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable released_;
  std::unordered_set<std::string> held_;
};

}  // namespace tessara::core

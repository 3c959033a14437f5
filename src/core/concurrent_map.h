#pragma once
// A map shared between threads: every call takes the map's own lock briefly. Values are copied out,
// so callers never hold the lock while they work.
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessara::core {

template <class K, class V, class Hash = std::hash<K>>
class ConcurrentMap {
 public:
  ConcurrentMap() = default;
  ConcurrentMap(const ConcurrentMap&) = delete;
  ConcurrentMap& operator=(const ConcurrentMap&) = delete;

  void insert(K key, V value) {
    std::lock_guard lock(mu_);
    map_.insert_or_assign(std::move(key), std::move(value));
  }
  std::optional<V> get(const K& key) const {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<V> remove(const K& key) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    V v = std::move(it->second);
    map_.erase(it);
    return v;
  }
  // Under one hold: stores `value` unless an entry is present for which `keep` returns true. True
  // when stored, so of two callers racing for the same key only one wins.
  bool insert_unless(K key, V value, const std::function<bool(const V&)>& keep) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it != map_.end() && keep(it->second)) return false;
    map_.insert_or_assign(std::move(key), std::move(value));
    return true;
  }
  // Runs `f` on the value under the lock; false when the key is absent.
  bool update(const K& key, const std::function<void(V&)>& f) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    f(it->second);
    return true;
  }
  // Keeps the entries for which `keep` returns true.
  void retain(const std::function<bool(const K&, V&)>& keep) {
    std::lock_guard lock(mu_);
    for (auto it = map_.begin(); it != map_.end();) {
      if (keep(it->first, it->second)) ++it;
      else it = map_.erase(it);
    }
  }
  std::vector<std::pair<K, V>> snapshot() const {
    std::lock_guard lock(mu_);
    return {map_.begin(), map_.end()};
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return map_.size();
  }
  bool empty() const { return size() == 0; }

 private:
  mutable std::mutex mu_;
  std::unordered_map<K, V, Hash> map_;
};

}  // namespace tessara::core

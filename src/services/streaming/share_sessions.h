#pragma once
// Sharing one video by link: share token -> session. A session holds the item, who made it, the
// host's last reported play state and its own event channel; watchers follow the host through that
// channel. Sessions live in memory until deleted; creation is limited per client address.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/broadcast.h"
#include "core/concurrent_map.h"
#include "core/json.h"

namespace tessara::db {
struct LibraryContext;
}

namespace tessara::services {

inline constexpr std::size_t kShareChannelCapacity = 64;
inline constexpr std::uint32_t kShareCreateLimit = 30;
inline constexpr std::chrono::seconds kShareCreateWindow{60};

struct SharePlaybackState {
  bool is_playing = false;
  double current_time = 0.0;
  std::string updated_at;
};

// Everything of a session but its channel: what readers copy out.
struct ShareSessionInfo {
  std::string token;
  std::int64_t image_id = 0;
  std::optional<std::int64_t> directory_id;
  std::string created_at;
  std::string created_by_ip;
  SharePlaybackState playback_state;
};

struct ShareSession {
  ShareSessionInfo info;
  // JSON texts of the session's events. Dropping the session closes it, which ends every stream.
  core::Broadcast<std::string> event_sender{kShareChannelCapacity};
};

// Creations per client address in fixed windows: a window restarts on the first request more than
// the window length after its start. Refused requests count too.
class ShareCreateLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit ShareCreateLimiter(Clock now = [] { return std::chrono::steady_clock::now(); },
                              std::uint32_t limit = kShareCreateLimit,
                              std::chrono::steady_clock::duration window = kShareCreateWindow);
  // Counts this request; false when it is over the limit of its window.
  bool admit(const std::string& ip);

 private:
  struct Window {
    std::chrono::steady_clock::time_point start;
    std::uint32_t count = 0;
  };
  Clock now_;
  std::uint32_t limit_;
  std::chrono::steady_clock::duration window_;
  std::mutex mu_;
  std::unordered_map<std::string, Window> windows_;
};

// A watcher's start: a receiver of the events from now on and the play state at that moment.
struct ShareSubscription {
  core::Broadcast<std::string>::Receiver receiver;
  bool is_playing = false;
  double current_time = 0.0;
};

class ShareSessions {
 public:
  explicit ShareSessions(ShareCreateLimiter::Clock now = [] { return std::chrono::steady_clock::now(); });

  ShareCreateLimiter& create_limiter() { return limiter_; }

  // A new session under a fresh token; returns the token.
  std::string create(std::int64_t image_id, std::optional<std::int64_t> directory_id, std::string created_by_ip);
  std::optional<ShareSessionInfo> find(const std::string& token) const;
  // Stores the host's play state and tells the watchers; false when the token is unknown.
  bool sync(const std::string& token, bool is_playing, double current_time);
  std::optional<ShareSubscription> subscribe(const std::string& token);
  // False when the token is unknown.
  bool remove(const std::string& token);
  std::size_t size() const { return sessions_.size(); }

 private:
  mutable core::ConcurrentMap<std::string, ShareSession> sessions_;
  ShareCreateLimiter limiter_;
};

// "playback_sync" and "connected" event texts: {"data":{"current_time","is_playing"},"timestamp","type"}.
std::string share_event_text(std::string_view type, bool is_playing, double current_time, const std::string& at);

// The directory of a session's item in the primary library: the stored one, else the first
// directory database holding the id. Blocking.
std::optional<std::int64_t> share_item_directory(const db::LibraryContext& primary, std::int64_t image_id,
                                                 std::optional<std::int64_t> directory_id);
// The item object of a session's info, or null when the item cannot be found. Blocking.
core::Json load_share_item(const db::LibraryContext& primary, std::int64_t image_id,
                           std::optional<std::int64_t> directory_id);
// The item's duration in seconds; 0 when it is unknown. Blocking.
double load_share_duration(const db::LibraryContext& primary, std::int64_t image_id,
                           std::optional<std::int64_t> directory_id);
// The one-segment playlist whose segment is the item's file ("media").
std::string share_playlist_text(double duration);

}  // namespace tessara::services

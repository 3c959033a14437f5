#pragma once
// Which library events a subscriber may see: an event whose data names a watched directory passes
// only while that directory is visible to the subscriber's access scope under the current family
// lock (for this machine: every directory unless the lock is on). Events that name no directory
// pass.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "core/json.h"
#include "core/time.h"
#include "server/access_scope.h"
#include "core/app_state.h"

namespace tessara::routes::library {

// The directory an event is about and the library it lives in (a library id as sent: a uuid,
// "primary", or empty for the primary).
struct EventDirectory {
  std::int64_t directory_id = 0;
  std::string library_id;
};

// `directory_id` of the event's data (`id` for "directory_added"); the library from the data's
// `library_id`, else from the `library_id` query parameter of its `thumbnail` URL. Nothing when
// the event names no directory.
std::optional<EventDirectory> event_directory(std::string_view type, const core::Json& data);

class EventVisibility {
 public:
  EventVisibility(std::shared_ptr<core::AppState> state, server::AccessScope scope,
                  core::SteadyClock::duration refresh);

  // Whether the subscriber gets this event (its JSON text {"data", "timestamp", "type"}).
  boost::asio::awaitable<bool> allows(std::string_view payload);

 private:
  boost::asio::awaitable<bool> directory_visible(const EventDirectory& dir);

  std::shared_ptr<core::AppState> state_;
  server::AccessScope scope_;
  core::SteadyClock::duration refresh_;
  // Visible directories per library uuid, read lazily since the last refresh.
  std::unordered_map<std::string, server::DirectoryVisibility> visible_;
  core::SteadyClock::time_point read_at_{};
  bool read_locked_ = false;
  bool stale_ = true;
};

}  // namespace tessara::routes::library

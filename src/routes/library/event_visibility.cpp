#include "routes/library/event_visibility.h"

#include <utility>

#include "core/log.h"
#include "core/runtime.h"
#include "db/library.h"

namespace tessara::routes::library {
namespace {

constexpr std::string_view kEventVisibilityTarget = "tessara_lib::routes::library::events";

// The value of `key` in the query of a URL text, or nothing.
std::optional<std::string> query_param(std::string_view url, std::string_view key) {
  const auto q = url.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(q + 1);
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == key && eq != std::string_view::npos) return std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<EventDirectory> event_directory(std::string_view type, const core::Json& data) {
  if (!data.is_object()) return std::nullopt;
  const char* key = type == "directory_added" ? "id" : "directory_id";
  const auto it = data.find(key);
  if (it == data.end() || !it->is_number_integer()) return std::nullopt;
  EventDirectory out;
  out.directory_id = it->get<std::int64_t>();
  if (const auto lib = data.find("library_id"); lib != data.end() && lib->is_string()) {
    out.library_id = lib->get<std::string>();
  } else if (const auto thumb = data.find("thumbnail"); thumb != data.end() && thumb->is_string()) {
    out.library_id = query_param(thumb->get_ref<const std::string&>(), "library_id").value_or("");
  }
  return out;
}

EventVisibility::EventVisibility(std::shared_ptr<core::AppState> state, server::AccessScope scope,
                                 core::SteadyClock::duration refresh)
    : state_(std::move(state)), scope_(scope), refresh_(refresh) {}

boost::asio::awaitable<bool> EventVisibility::allows(std::string_view payload) {
  // This machine without the lock sees everything: nothing to read. What it remembers may be out
  // of date by the time the lock comes on.
  if (scope_ == server::AccessScope::Localhost && !state_->family_locked.load()) {
    stale_ = true;
    co_return true;
  }
  const core::Json event = core::Json::parse(payload, nullptr, false);
  if (!event.is_object()) co_return true;
  const auto type_it = event.find("type");
  const std::string type = type_it != event.end() && type_it->is_string() ? type_it->get<std::string>() : "";
  // A new directory or a lock change alters what may be seen from this event on.
  if (type == "family_mode" || type == "directory_added") stale_ = true;
  const auto data = event.find("data");
  if (data == event.end()) co_return true;
  const auto dir = event_directory(type, *data);
  if (!dir) co_return true;
  co_return co_await directory_visible(*dir);
}

boost::asio::awaitable<bool> EventVisibility::directory_visible(const EventDirectory& dir) {
  const bool locked = state_->family_locked.load();
  const auto now = core::SteadyClock::now();
  if (stale_ || locked != read_locked_ || now - read_at_ >= refresh_) {
    visible_.clear();
    read_at_ = now;
    read_locked_ = locked;
    stale_ = false;
  }
  const std::string_view library_id = dir.library_id.empty() ? db::kPrimaryLibraryId : dir.library_id;
  const auto library = db::library_context(*state_->libraries, library_id);
  // A directory of a library this server does not know cannot be shown to be visible.
  if (!library) co_return false;
  const db::LibraryHandle handle = *library;
  auto it = visible_.find(handle->uuid);
  if (it == visible_.end()) {
    server::DirectoryVisibility visible;
    const server::AccessScope scope = scope_;
    auto read = [handle, scope, locked]() -> server::DirectoryVisibility {
      db::PooledConnection conn = handle->pool.get();
      return server::visible_directory_ids(conn.get(), scope, locked);
    };
    try {
      visible = co_await core::run_blocking(std::move(read));
    } catch (const std::exception& e) {
      // Nothing is shown of a library whose flags cannot be read; the next refresh tries again.
      core::log::warn(kEventVisibilityTarget, "Failed to read visible directories for events: {}", e.what());
    }
    it = visible_.emplace(handle->uuid, std::move(visible)).first;
  }
  co_return it->second.allows(dir.directory_id);
}

}  // namespace tessara::routes::library

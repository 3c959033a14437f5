/*
 * Keeps one in-memory session per share token and turns it into what a watcher needs: item data, a
 * playlist and play-state events. create files a session in sessions_ under a new token; sync
 * overwrites its play state and broadcasts the change, and subscribe hands a watcher that state
 * with a receiver for what follows. Session access goes through the map's update callback, so
 * reads copy data out instead of keeping references. The load functions work apart from the
 * sessions, looking the item up in its directory's database from ids the caller passes.
 */
#include "services/streaming/share_sessions.h"

#include <cmath>

#include <fmt/core.h>

#include "core/app_error.h"
#include "core/text.h"
#include "core/time.h"
#include "db/directory_db.h"
#include "db/library.h"
#include "db/sqlite.h"

namespace tessara::services {

ShareCreateLimiter::ShareCreateLimiter(Clock now, std::uint32_t limit, std::chrono::steady_clock::duration window)
    : now_(std::move(now)), limit_(limit), window_(window) {}

// Counts first and compares afterwards, so a refused request also uses up the window. With limit
// 30 the 30th request brings count to 30 and passes, while the 31st brings it to 31 and is
// refused.
bool ShareCreateLimiter::admit(const std::string& ip) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  // For an address already in the map try_emplace changes nothing and returns the existing window;
  // a new address starts at count 0 and is counted below like the others.
  auto [it, fresh] = windows_.try_emplace(ip, Window{now, 0});
  Window& w = it->second;
  // The comparison is strict: with a 60 s window, a request exactly 60 s after the start still
  // belongs to the old window.
  if (now - w.start > window_) w = Window{now, 0};
  // Stops at the largest value, because wrapping round to 0 would admit a refused address again.
  if (w.count < UINT32_MAX) ++w.count;
  return w.count <= limit_;
}

ShareSessions::ShareSessions(ShareCreateLimiter::Clock now) : limiter_(std::move(now)) {}

std::string ShareSessions::create(std::int64_t image_id, std::optional<std::int64_t> directory_id,
                                  std::string created_by_ip) {
  ShareSession session;
  session.info.token = core::uuid_v4();
  session.info.image_id = image_id;
  session.info.directory_id = directory_id;
  session.info.created_at = core::rfc3339_now();
  session.info.created_by_ip = std::move(created_by_ip);
  session.info.playback_state.updated_at = session.info.created_at;
  // Copied before the move below, which takes info.token away with the session; the copy serves as
  // map key and return value.
  std::string token = session.info.token;
  sessions_.insert(token, std::move(session));
  return token;
}

// Uses update as a locked visit, which is why sessions_ is mutable. For an unknown token the
// callback does not run and the result stays empty.
std::optional<ShareSessionInfo> ShareSessions::find(const std::string& token) const {
  std::optional<ShareSessionInfo> out;
  sessions_.update(token, [&](ShareSession& s) { out = s.info; });
  return out;
}

bool ShareSessions::sync(const std::string& token, bool is_playing, double current_time) {
  // Taken once, so the stored state and the event sent to watchers carry the same timestamp.
  const std::string at = core::rfc3339_now();
  std::optional<core::Broadcast<std::string>> sender;
  const bool known = sessions_.update(token, [&](ShareSession& s) {
    s.info.playback_state = {is_playing, current_time, at};
    sender.emplace(s.event_sender);
  });
  // Sent outside the map's lock; a copy of the sender keeps the channel open only while it sends.
  if (sender) sender->send(share_event_text("playback_sync", is_playing, current_time, at));
  return known;
}

std::optional<ShareSubscription> ShareSessions::subscribe(const std::string& token) {
  std::optional<ShareSubscription> out;
  sessions_.update(token, [&](ShareSession& s) {
    // Receiver and play state are taken in one callback. A sync that stores its state later also
    // sends later, so this receiver gets its event; one that stored earlier is already in the
    // copied state, and its event may still arrive as a harmless repeat.
    out.emplace(ShareSubscription{s.event_sender.subscribe(), s.info.playback_state.is_playing,
                                  s.info.playback_state.current_time});
  });
  return out;
}

bool ShareSessions::remove(const std::string& token) { return sessions_.remove(token).has_value(); }

std::string share_event_text(std::string_view type, bool is_playing, double current_time, const std::string& at) {
  core::Json data = core::Json::object();
  data["current_time"] = current_time;
  data["is_playing"] = is_playing;
  core::Json event = core::Json::object();
  event["data"] = std::move(data);
  event["timestamp"] = at;
  event["type"] = type;
  return core::dump_compact(event);
}

namespace {

// The item's directory database, when the primary library has one for it.
std::optional<db::DbPool> share_item_pool(const db::LibraryContext& primary, std::int64_t image_id,
                                          std::optional<std::int64_t>& directory_id) {
  // directory_id is both input and output: callers get the resolved directory back and need it for
  // their links.
  directory_id = share_item_directory(primary, image_id, directory_id);
  // The existence check comes before the pool is opened, so a directory without a database counts
  // as a missing item.
  if (!directory_id || !db::directory_db_exists(primary.directory_dbs.directories(), *directory_id)) return std::nullopt;
  return db::directory_db_pool(primary.directory_dbs, *directory_id);
}

}  // namespace

std::optional<std::int64_t> share_item_directory(const db::LibraryContext& primary, std::int64_t image_id,
                                                 std::optional<std::int64_t> directory_id) {
  // A stored directory is taken as it is, without checking that the image is in it; if it is not,
  // the queries below find no row.
  if (directory_id) return directory_id;
  return db::find_image_directory(primary.directory_dbs, image_id);
}

core::Json load_share_item(const db::LibraryContext& primary, std::int64_t image_id,
                           std::optional<std::int64_t> directory_id) {
  // Also fills in directory_id, so it holds a value wherever a pool was returned and can be
  // dereferenced below.
  auto pool = share_item_pool(primary, image_id, directory_id);
  if (!pool) return nullptr;
  auto conn = pool->get();
  auto st = conn->prepare(
      "SELECT id, filename, original_filename, file_hash, width, height,\n"
      "                    file_size, duration, rating, is_favorite, created_at\n"
      "             FROM images WHERE id = ?1");
  st.bind(1, image_id);
  if (!st.step()) return nullptr;
  // Turns an SQL NULL into a JSON null, so the key stays present in the item.
  auto opt = [](const auto& v) { return v ? core::Json(*v) : core::Json(nullptr); };
  const std::int64_t id = st.get<std::int64_t>(0);
  const std::string file_hash = st.get<std::string>(3);
  const std::string query = fmt::format("directory_id={}&library_id={}&file_hash={}", *directory_id,
                                        core::percent_encode(primary.uuid), file_hash);
  core::Json item = core::Json::object();
  item["id"] = id;
  item["filename"] = st.get<std::string>(1);
  item["original_filename"] = opt(st.get<std::optional<std::string>>(2));
  item["file_hash"] = file_hash;
  item["width"] = opt(st.get<std::optional<int>>(4));
  item["height"] = opt(st.get<std::optional<int>>(5));
  item["file_size"] = opt(st.get<std::optional<std::int64_t>>(6));
  item["duration"] = opt(st.get<std::optional<double>>(7));
  item["rating"] = st.get<std::string>(8);
  item["is_favorite"] = st.get<bool>(9);
  item["created_at"] = opt(st.get<std::optional<std::string>>(10));
  item["library_id"] = primary.uuid;
  item["directory_id"] = *directory_id;
  item["thumbnail_url"] = fmt::format("/api/images/{}/thumbnail?{}", image_id, query);
  item["url"] = fmt::format("/api/images/{}/file?{}", image_id, query);
  return item;
}

double load_share_duration(const db::LibraryContext& primary, std::int64_t image_id,
                           std::optional<std::int64_t> directory_id) {
  auto pool = share_item_pool(primary, image_id, directory_id);
  if (!pool) return 0.0;
  auto conn = pool->get();
  try {
    // Two cases end as 0: COALESCE handles a row whose duration is NULL, value_or handles an id
    // without a row.
    return conn->query_optional<double>("SELECT COALESCE(duration, 0) FROM images WHERE id = ?1", image_id)
        .value_or(0.0);
  } catch (const db::DbError&) {
    return 0.0;  // an unreadable duration plays as an unknown one
  }
}

std::string share_playlist_text(double duration) {
  // NaN fails the first test and infinity the second; neither could be cast to an integer below.
  const bool known = duration > 0 && std::isfinite(duration);
  // The target duration must be a whole number no smaller than the segment, hence the rounding up:
  // 12.4 s gives a target of 13 and a segment of 12.400. An unknown duration is announced as 7200
  // s for both.
  const auto target = known ? static_cast<std::uint64_t>(std::ceil(duration)) : 7200u;
  const double segment = known ? duration : 7200.0;
  return fmt::format(
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:{}\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n"
      "#EXTINF:{:.3f},\nmedia\n#EXT-X-ENDLIST\n",
      target, segment);
}

}  // namespace tessara::services

#pragma once
// online.db: the registry of remote sources and accounts, the browse caches, the provenance of
// imported items and the publication intents. Each operation takes a connection on loan; the
// connections are kept open between operations (opening, the schema batch and the checkpoint
// SQLite runs when the last connection closes cost more than most operations). Every newly
// opened connection runs the whole schema batch, so a fresh data folder, or an online.db replaced
// underneath, gets the tables and an existing file is left as it is. Blocking: callers run it on
// the blocking pool.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "db/sqlite.h"

namespace tessara::online {

inline constexpr std::string_view kOnlineDbFile = "online.db";
inline constexpr int kOnlineBusyTimeoutMs = 5000;

// The schema batch, run as one text on every open. Writers insert by position, so the column
// order is part of the format; there is no index beyond the keys.
extern const std::string_view kOnlineSchema;

// Kept connections unused for this long are closed at the next loan or give-back.
inline constexpr std::chrono::seconds kOnlineIdleClose{60};

// A connection to online.db on loan to one operation (one thread at a time); it goes back to the
// kept set when destroyed, unless it was left inside a transaction, which closes it instead.
// Use it where a db::Connection& is wanted; never move the db::Connection out of it.
class OnlineDb : public db::Connection {
 public:
  OnlineDb(OnlineDb&& o) noexcept;
  OnlineDb& operator=(OnlineDb&&) = delete;
  ~OnlineDb();

 private:
  friend OnlineDb open_online_db(const std::filesystem::path& data_dir);
  OnlineDb(db::Connection conn, std::string key, dev_t dev, ino_t ino);
  std::string key_;  // empty once moved from
  // The file the connection was opened on: it is not kept once the path names another one.
  dev_t dev_;
  ino_t ino_;
};

// A connection to online.db in the data folder (created when absent), kept or newly opened.
// Throws db::DbError ("Database error: {sqlite message}") when the file cannot be opened or the
// batch fails.
OnlineDb open_online_db(const std::filesystem::path& data_dir);

// Closes every kept connection that is not on loan; SQLite checkpoints the log when the last one
// to a file closes. For shutdown (blocking).
void close_kept_online_dbs();

}  // namespace tessara::online

#pragma once
// online.db: the registry of remote sources and accounts, the browse caches, the provenance of
// imported items and the publication intents. One connection per operation, no pool; every open
// runs the whole schema batch, so a fresh data folder gets the tables and an existing file is
// left as it is. Blocking: callers run it on the blocking pool.
#include <filesystem>
#include <string_view>

#include "db/sqlite.h"

namespace tessara::online {

inline constexpr std::string_view kOnlineDbFile = "online.db";
inline constexpr int kOnlineBusyTimeoutMs = 5000;

// The schema batch, run as one text on every open. Writers insert by position, so the column
// order is part of the format; there is no index beyond the keys.
extern const std::string_view kOnlineSchema;

// Opens (creating when absent) online.db in the data folder. Throws db::DbError
// ("Database error: {sqlite message}") when the file cannot be opened or the batch fails.
db::Connection open_online_db(const std::filesystem::path& data_dir);

}  // namespace tessara::online

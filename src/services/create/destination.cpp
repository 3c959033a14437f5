/*
 * Turns a directory id into a folder path in two stages: the database row must exist, be enabled
 * and show images, and only then is its stored path resolved and tested on disk. The answer holds
 * only for that moment, so check_destination asks again just before the import.
 */
#include "services/create/destination.h"

#include <string>
#include <system_error>

#include "core/app_error.h"
#include "db/library.h"

namespace tessara::services {

std::filesystem::path resolve_create_destination(const db::LibraryContext& library, std::int64_t directory_id) {
  auto conn = library.pool.get();
  auto st = conn->prepare("SELECT path, enabled, show_images FROM watch_directories WHERE id=?1");
  st.bind(1, directory_id);
  if (!st.step()) throw core::AppError::bad_request(std::string(kNoCreateDestination));
  if (st.get<std::int64_t>(1) == 0 || st.get<std::int64_t>(2) == 0)
    throw core::AppError::bad_request("Destination is not an enabled image directory");
  if (st.column_type(0) != db::ColumnType::Text) throw core::AppError::bad_request("Destination is unavailable");
  const std::string stored = st.get<std::string>(0);

  const auto unavailable = [] { return core::AppError::bad_request("Destination is unavailable"); };
  if (stored.empty()) throw unavailable();
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(stored, ec);
  if (ec) throw unavailable();
  // canonical() has already resolved every link, so a link seen here was put in place since and is
  // refused, not followed.
  const auto status = std::filesystem::symlink_status(canonical, ec);
  if (ec || !std::filesystem::is_directory(status)) throw unavailable();
  return canonical;
}

}  // namespace tessara::services

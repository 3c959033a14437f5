/*
 * Fetches one stored browse item by source and post id, rebuilds it with read_remote_item, and
 * picks an asset URL from its media by kind.
 */
#include "online/remote_item_cache.h"

#include <exception>
#include <optional>

#include "core/app_error.h"
#include "db/sqlite.h"
#include "online/online_db.h"

namespace tessara::online {

RemoteItem load_cached_remote_item(const std::filesystem::path& data_dir, std::string_view source_id,
                                   std::string_view remote_post_id) {
  // The text is copied out so that the statement and connection close at the end of the block,
  // before parsing. Database errors arise outside the try below and so are not reported as
  // corruption.
  std::optional<std::string> text;
  {
    auto conn = open_online_db(data_dir);
    auto st = conn.prepare("SELECT item_json FROM remote_item_cache WHERE source_id=?1 AND remote_post_id=?2");
    st.bind(1, source_id);
    st.bind(2, remote_post_id);
    if (!st.step()) throw core::AppError::not_found("Remote item is not in the browse cache");
    text = st.get<std::string>(0);
  }
  try {
    return read_remote_item(*text);
  } catch (const std::exception&) {
    throw core::AppError::internal("Remote item cache is corrupt");
  }
}

std::string select_media_variant(const std::vector<RemoteMediaVariant>& media, std::string_view kind) {
  // There is no fallback to another kind: a post stored without a sample gives NotFound for
  // "sample".
  for (const auto& variant : media)
    if (variant.kind == kind) return variant.asset_url;
  throw core::AppError::not_found("Requested media variant is unavailable");
}

}  // namespace tessara::online

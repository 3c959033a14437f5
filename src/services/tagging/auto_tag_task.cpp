/*
 * Turns one image into stored automatic tags by asking the auto-tagger sidecar. The coroutine
 * tag_image drives it: find a file, check the add-on, post the path, validate the answer, then
 * persist. File lookup, the HTTP call and the database write go through run_blocking, because they
 * would otherwise stall the executor running the coroutine. Predictions reach persistence only
 * after the whole answer has been checked, so one bad entry leaves the tags already stored
 * untouched.
 */
#include "services/tagging/auto_tag_task.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <map>
#include <system_error>

#include "core/app_error.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/app_state.h"
#include "services/media/media_kinds.h"
#include "services/metadata/text_decode.h"
#include "services/tagging/sidecar_addons.h"
#include "services/tagging/sidecar_request.h"
#include "services/tasks/task_types.h"

namespace tessara::services {

namespace asio = boost::asio;
using core::AppError;

namespace {

constexpr std::array<std::string_view, 5> kCategories{"general", "character", "copyright", "artist", "meta"};
constexpr std::size_t kErrorBodyChars = 2048;

// Equal names must come out identical here, since the result is the key for merging duplicates: "
// Long Hair" becomes "long_hair". Only the plain space is replaced; a tab inside the name stays.
std::string normalise_tag_name(std::string_view raw) {
  std::string name = unicode_lower(trim_unicode(raw));
  for (char& c : name)
    if (c == ' ') c = '_';
  return name;
}

AutoTagPrediction check_entry(const core::Json& entry) {
  if (!entry.is_object()) throw AppError::internal("Auto Tagger returned a tag without a name");
  auto name_it = entry.find("name");
  if (name_it == entry.end() || !name_it->is_string())
    throw AppError::internal("Auto Tagger returned a tag without a name");
  AutoTagPrediction p;
  p.name = normalise_tag_name(name_it->get_ref<const std::string&>());
  // Checked after normalising, so a name made only of blanks is refused like a missing one.
  if (p.name.empty()) throw AppError::internal("Auto Tagger returned a tag without a name");

  auto conf_it = entry.find("confidence");
  const bool number = conf_it != entry.end() && conf_it->is_number();
  const double confidence = number ? conf_it->get<double>() : 0;
  // NaN fails every ordered comparison, so the range tests alone would let it through; isfinite
  // stops it. Both 0 and 1 are accepted.
  if (!number || !std::isfinite(confidence) || confidence < 0 || confidence > 1)
    throw AppError::internal(fmt::format("Auto Tagger returned invalid confidence for tag '{}'", p.name));
  p.confidence = confidence;

  p.category = "general";
  auto cat_it = entry.find("category");
  if (cat_it != entry.end() && cat_it->is_string()) {
    const auto& category = cat_it->get_ref<const std::string&>();
    // Unlike names, categories are compared exactly as sent: "Artist" is an error, not "artist".
    if (std::find(kCategories.begin(), kCategories.end(), category) == kCategories.end())
      throw AppError::internal(
          fmt::format("Auto Tagger returned invalid category '{}' for tag '{}'", category, p.name));
    p.category = category;
  }
  return p;
}

bool is_readable(const std::string& path) {
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(st);
}

}  // namespace

std::vector<AutoTagPrediction> parse_auto_tagger_tags(const core::Json& tags) {
  std::map<std::string, AutoTagPrediction> kept;  // byte order of the names
  for (const core::Json& entry : tags) {
    AutoTagPrediction p = check_entry(entry);
    // try_emplace gets a copy, so p is still whole for the comparison and the move that may
    // follow. With "Long Hair" at 0.4 and then "long_hair" at 0.7, the single entry ends at 0.7.
    auto [it, added] = kept.try_emplace(p.name, p);
    if (!added && p.confidence > it->second.confidence) it->second = std::move(p);
  }
  std::vector<AutoTagPrediction> out;
  out.reserve(kept.size());
  for (auto& [name, p] : kept) out.push_back(std::move(p));
  return out;
}

std::string find_available_file_path(const db::LibraryContext& library, std::int64_t directory_id,
                                     std::int64_t image_id) {
  auto conn = db::directory_db_pool(library.directory_dbs, directory_id).get();
  auto st = conn->prepare(
      "SELECT original_path FROM image_files WHERE image_id = ?1 AND file_exists = 1 "
      "AND curation_discarded_at IS NULL AND COALESCE(file_status, '') != 'drive_offline' ORDER BY id");
  st.bind(1, image_id);
  std::vector<std::string> paths;
  while (st.step()) paths.push_back(st.get<std::string>(0));
  // The database flag can be out of date, so a candidate is also checked on disk; a path that
  // fails the check, or is a directory, gives way to the next one.
  for (const std::string& path : paths) {
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status)) return path;
  }
  throw AppError::not_found(fmt::format("No available file for image {} in directory {}", image_id, directory_id));
}

asio::awaitable<void> tag_image(AppStatePtr state, db::LibraryHandle library, std::int64_t directory_id,
                                std::int64_t image_id, std::chrono::milliseconds timeout) {
  auto locate = [library, directory_id, image_id] {
    std::string path = find_available_file_path(*library, directory_id, image_id);
    if (!is_readable(path))
      throw AppError::not_found(
          fmt::format("Tag task file is missing for directory {}, image {}: {}", directory_id, image_id, path));
    return path;
  };
  const std::string path = co_await core::run_blocking(locate);
  // Leaves before the add-on checks, so a video succeeds even while the sidecar is stopped.
  if (is_video_file(path)) co_return;

  const SidecarAddonStatus status = sidecar_addon_status(*state, kAutoTaggerAddonId);
  if (!status.running)
    throw AppError::internal(fmt::format("Auto Tagger is not running for directory {}, image {} (status: {})",
                                         directory_id, image_id, status.debug));
  const auto base_url = sidecar_addon_base_url(*state, kAutoTaggerAddonId);
  if (!base_url)
    throw AppError::internal(
        fmt::format("Auto Tagger URL is unavailable for directory {}, image {}", directory_id, image_id));

  core::OrderedJson request;
  request["file_path"] = path;
  request["image_id"] = image_id;
  // The closure owns its URL and body, so the blocking work does not depend on request or
  // base_url.
  auto send = [url = sidecar_endpoint(*base_url, "/predict"), body = core::dump_compact(request), timeout] {
    return post_sidecar_json(url, body, timeout);
  };
  const SidecarPost post = co_await core::run_blocking(send);
  // The two error fields are looked at before the status, which stays 0 when the transfer failed
  // and would otherwise be reported as an HTTP answer.
  if (post.client_error) throw AppError::internal("Failed to create HTTP client: " + *post.client_error);
  if (post.transfer_error)
    throw AppError::internal(fmt::format("Failed to reach Auto Tagger for directory {}, image {}: {}", directory_id,
                                         image_id, *post.transfer_error));
  if (!is_success_status(post.reply.status)) {
    // The body may hold any bytes, so it is made valid UTF-8 before it is cut and put into the
    // message.
    const std::string body = core::truncate_chars(from_utf8_lossy(post.reply.body), kErrorBodyChars);
    throw AppError::internal(fmt::format("Auto Tagger returned {} for directory {}, image {}: {}",
                                         core::status_line_text(post.reply.status), directory_id, image_id, body));
  }

  core::Json answer;
  try {
    answer = core::Json::parse(post.reply.body);
  } catch (const core::Json::exception& e) {
    throw AppError::internal(fmt::format("Failed to parse Auto Tagger response for directory {}, image {}: {}",
                                         directory_id, image_id, e.what()));
  }
  // An answer that is not an object gets the end iterator, and the condition below stops before
  // dereferencing it. An empty array passes: the image then loses its old automatic tags and gets
  // none.
  auto tags_it = answer.is_object() ? answer.find("tags") : answer.end();
  if (!answer.is_object() || tags_it == answer.end() || !tags_it->is_array())
    throw AppError::internal(
        fmt::format("Auto Tagger response omitted tags for directory {}, image {}", directory_id, image_id));
  // Taken before duplicates are merged, so the count logged at the end can exceed the number of
  // tags stored.
  const std::size_t received = tags_it->size();
  std::vector<AutoTagPrediction> predictions = parse_auto_tagger_tags(*tags_it);

  auto persist = [predictions = std::move(predictions), library, directory_id, image_id] {
    persist_auto_tag_predictions(predictions, *library, directory_id, image_id);
  };
  co_await core::run_blocking(persist);
  core::log::info(kTaskQueueLogTarget, "[TaskQueue] Tagged directory #{} image #{} with {} automatic tags",
                  directory_id, image_id, received);
}

}  // namespace tessara::services

/*
 * Answers for a video's preview frames from a folder of ready-made files and starts their
 * generation when there are none. The list handler resolves the item's sources, looks for frames,
 * and only then considers a detached generation job, so a client repeats the request until frames
 * appear. The addresses it hands out carry the ids and file hash that the single-frame handler
 * requires again. Both handlers check visibility before touching the item, and do their library
 * and folder work through core::run_blocking.
 */
#include "routes/images/preview_frames.h"

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "core/app_error.h"
#include "core/json.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/text.h"
#include "routes/images/single.h"
#include "routes/images/thumbnail.h"
#include "server/caller_visibility.h"
#include "server/request_readers.h"
#include "services/media/media_tools.h"
#include "services/media/preview_sources.h"

namespace tessara::routes::images {

namespace {

struct VersionedLocator {
  std::int64_t directory_id;
  std::string library_id;
  std::string file_hash;
};

// Adds the hash to the two shared ids, so errors come in the order directory_id, library_id,
// file_hash. Only presence is tested: an empty hash passes here and is left to the version check.
VersionedLocator required_versioned_locator(const MediaQuery& query) {
  auto [directory_id, library_id] = required_locator(query);
  if (!query.file_hash) throw core::AppError::bad_request("file_hash is required");
  return {directory_id, std::move(library_id), *query.file_hash};
}

// Generation is detached: the caller polls the list route, which answers from the folder alone.
void start_generation(std::vector<std::string> candidates, std::string file_hash, std::filesystem::path root,
                      services::PreviewOptions options) {
  // The job owns everything it uses, since the request may be answered and gone before it runs.
  boost::asio::post(core::blocking_pool(), [candidates = std::move(candidates), file_hash = std::move(file_hash),
                                            root = std::move(root), options = std::move(options)] {
    // Nobody awaits this job, so a failure can only be logged; the client just sees no frames.
    try {
      services::generate_video_preview_frames(candidates, file_hash, root, options);
    } catch (const std::exception& e) {
      core::log::warn(kSingleLogTarget, "Preview frame generation failed: {}", e.what());
    }
  });
}

}  // namespace

boost::asio::awaitable<server::Response> get_preview_frames(std::shared_ptr<core::AppState> state,
                                                            server::Request& req, services::PreviewOptions options) {
  const auto image_id = server::path_int<std::int64_t>(req, "image_id");
  const auto locator = required_versioned_locator(server::read_query<MediaQuery>(req));
  auto job = [state, image_id, locator, seen = server::CallerVisibility::of(*state, req.peer.ip)] {
    seen.require(*state->libraries, locator.library_id, locator.directory_id, "Directory not found");
    return services::resolve_preview_sources(*state->libraries, locator.library_id, locator.directory_id, image_id,
                                             locator.file_hash);
  };
  services::PreviewSources sources = co_await core::run_blocking(std::move(job));
  // This reply has no count or generating field, so clients have to look at is_video first.
  if (!services::is_preview_video_name(sources.filename))
    co_return server::json_response(200, R"({"frames":[],"is_video":false})");

  // A reference into sources, which stays good below because only sources.candidates is moved
  // from, never the version.
  const auto& version = sources.version;
  auto look = [root = version.library_root, hash = version.file_hash] {
    return services::cached_preview_frames(root, hash);
  };
  const auto frames = co_await core::run_blocking(std::move(look));
  core::Json reply = core::Json::object();
  reply["is_video"] = true;
  if (!frames.empty()) {
    core::Json list = core::Json::array();
    // The position in the list becomes the frame index in the address, so three frames give
    // indexes 0 to 2. The library id and hash are text and need percent-encoding; the directory id
    // is a number and does not.
    for (std::size_t i = 0; i < frames.size(); ++i)
      list.push_back(fmt::format("/api/images/{}/preview-frame/{}?directory_id={}&library_id={}&file_hash={}",
                                 image_id, i, locator.directory_id, core::percent_encode(version.library_uuid),
                                 core::percent_encode(version.file_hash)));
    reply["count"] = frames.size();
    reply["frames"] = std::move(list);
    reply["generating"] = false;
    co_return server::json_response(200, core::dump_compact(reply));
  }

  auto can_run = [] { return services::ffmpeg_available(); };
  // With no candidates the ffmpeg check is skipped altogether. The result is fixed here, before
  // the candidates are moved away.
  const bool generating = !sources.candidates.empty() && co_await core::run_blocking(std::move(can_run));
  if (generating)
    start_generation(std::move(sources.candidates), version.file_hash, version.library_root, std::move(options));
  reply["count"] = 0;
  reply["frames"] = core::Json::array();
  // False beside a count of 0 means that no job was started, either for want of a source file or
  // of ffmpeg.
  reply["generating"] = generating;
  co_return server::json_response(200, core::dump_compact(reply));
}

boost::asio::awaitable<server::Response> get_preview_frame(std::shared_ptr<core::AppState> state,
                                                           server::Request& req) {
  const auto image_id = server::path_int<std::int64_t>(req, "image_id");
  const auto frame_index = server::path_int<std::uint64_t>(req, "frame_index");
  // This bound is the fixed frame count and gives a 400 before any library work; the later one is
  // the number of frames really found. With three frames present, index 5 passes here and ends as
  // a 404.
  if (frame_index >= static_cast<std::uint64_t>(services::kPreviewFrameCount))
    throw core::AppError::bad_request("Invalid frame index (must be 0-7)");
  const auto locator = required_versioned_locator(server::read_query<MediaQuery>(req));
  auto job = [state, image_id, locator, seen = server::CallerVisibility::of(*state, req.peer.ip)] {
    seen.require(*state->libraries, locator.library_id, locator.directory_id, "Directory not found");
    // The version check comes first, and its root and hash, not the raw query values, choose the
    // folder to look in.
    auto version = services::check_preview_version(*state->libraries, locator.library_id, locator.directory_id,
                                                   image_id, locator.file_hash);
    return services::cached_preview_frames(version.library_root, version.file_hash);
  };
  const auto frames = co_await core::run_blocking(std::move(job));
  if (frame_index >= frames.size()) throw core::AppError::not_found("Preview frame not found");
  co_return co_await serve_immutable_webp(frames[frame_index], "image/webp", req.file_budget);
}

}  // namespace tessara::routes::images

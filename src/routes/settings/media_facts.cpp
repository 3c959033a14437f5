// Facts about one watched media file: its first video stream, and its picture size. Both open to
// LAN readers; the caller's view of the watched folders decides which files they may name.
#include "core/runtime.h"
#include "routes/settings/common.h"
#include "routes/settings/routes.h"
#include "server/path_gate.h"
#include "services/media/media_facts.h"

namespace tessara::routes::settings {

Reply video_info(State state, server::Request& req, std::chrono::milliseconds ffprobe_timeout) {
  const auto body = server::read_json<VideoInfoRequest>(req);
  // The probe gets the checked canonical path, never the caller's spelling of it.
  auto job = [state, caller = req.peer.ip, path = body.file_path, ffprobe_timeout] {
    const std::filesystem::path canonical = server::resolve_caller_file_path(*state, caller, path);
    return services::probe_video_details(canonical, ffprobe_timeout);
  };
  co_return answer(co_await core::run_blocking(job));
}

Reply file_dimensions(State state, server::Request& req, std::chrono::milliseconds ffprobe_timeout) {
  const auto query = server::read_query<DimensionsQuery>(req);
  auto job = [state, caller = req.peer.ip, path = query.file_path, ffprobe_timeout] {
    const std::filesystem::path canonical = server::resolve_caller_file_path(*state, caller, path);
    return services::read_file_dimensions(canonical, ffprobe_timeout);
  };
  co_return answer(co_await core::run_blocking(job));
}

}  // namespace tessara::routes::settings

/*
 * Plays library videos as HLS by starting a transcode, then serving the files it writes, and
 * measures the audio peak of files played directly. A play request has its path resolved and
 * checked for this caller before the transcoder sees it, and the reply carries the stream id and
 * address. File requests look up the output folder by that id and accept only names of a fixed
 * pattern, so no client text reaches the file system unchecked. Waiting work such as file access,
 * stopping and measuring runs on the blocking pool, and numbers that JSON cannot express are sent
 * as null.
 */
#include "routes/transcode/routes.h"

#include <cerrno>
#include <cmath>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/app_error.h"
#include "core/json.h"
#include "core/runtime.h"
#include "server/path_gate.h"
#include "services/streaming/transcode_service.h"

namespace tessara::routes::transcode {

namespace fs = std::filesystem;

namespace {

// Compares against the ASCII range directly, so neither the locale nor a negative char value
// matters. Empty text is refused, which is what keeps "segment_.ts" from passing as a segment
// name.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Empty text is refused here too, so "init." without an extension is not a valid name.
bool all_alnum(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

// JSON has no NaN or infinity, so such a value becomes null, while 0.0 stays a number.
core::Json finite_or_null(double v) { return std::isfinite(v) ? core::Json(v) : core::Json(nullptr); }

// The whole file, read without following a link; 404 when nothing is there.
std::string read_hls_file(const fs::path& path) {
  struct stat st {};
  // This first look exists to give a missing file its own 404; a failure of the open below is
  // reported through the general I/O error mapping instead.
  if (::stat(path.c_str(), &st) != 0) throw core::AppError::not_found("HLS file not found");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw core::app_error_from_io(core::os_error_text(errno));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came; trying again loses nothing.
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno and so hide the real cause.
      int err = errno;
      ::close(fd);
      throw core::app_error_from_io(core::os_error_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

// Starts from the default options and changes only what the preset names. For example, "1440p"
// sets resolution "1440p" and bitrate "14M", and "1080p_enhanced" keeps the resolution of "1080p"
// but raises the bitrate from "8M" to "20M". "2160p" and "4k" are two names for the same settings.
services::TranscodeOptions preset_options(const std::optional<std::string>& preset) {
  static constexpr struct {
    std::string_view preset, resolution, bitrate;
  } kPresets[] = {{"480p", "480p", "1536K"},  {"720p", "720p", "4M"},   {"1080p", "1080p", "8M"},
                  {"1440p", "1440p", "14M"}, {"2160p", "4k", "25M"},    {"4k", "4k", "25M"},
                  {"1080p_enhanced", "1080p", "20M"}};
  services::TranscodeOptions out;
  if (!preset) return out;
  // Handled before the table because it sets a flag and leaves resolution and bitrate at their
  // defaults.
  if (*preset == "apple_remux") {
    out.apple_remux = true;
    return out;
  }
  for (const auto& row : kPresets) {
    if (row.preset == *preset) {
      out.resolution = std::string(row.resolution);
      out.bitrate = std::string(row.bitrate);
    }
  }
  return out;
}

// For "segment_00012.ts" the rest after the prefix is "00012.ts"; the first dot splits it into the
// digits "00012" and the extension ".ts", so it passes. With "segment_1.2.ts" the extension
// becomes ".2.ts" and the name is refused. The prefix lengths 8 and 5 must match the literals
// tested.
bool is_hls_file_name(std::string_view name) {
  if (name == "playlist.m3u8") return true;
  if (name.starts_with("init.")) return all_alnum(name.substr(5));
  if (!name.starts_with("segment_")) return false;
  std::string_view rest = name.substr(8);
  auto dot = rest.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = rest.substr(dot);
  return all_digits(rest.substr(0, dot)) && (ext == ".ts" || ext == ".m4s");
}

// An "init." name may carry any alphanumeric extension, so one not listed here falls through to
// the generic binary type.
std::string_view hls_content_type(std::string_view name) {
  if (name.ends_with(".m3u8")) return "application/vnd.apple.mpegurl";
  if (name.ends_with(".mp4")) return "video/mp4";
  if (name.ends_with(".m4s")) return "video/iso.segment";
  if (name.ends_with(".ts")) return "video/mp2t";
  return "application/octet-stream";
}

void register_transcode_routes(server::RouteGroup& settings, std::shared_ptr<core::AppState> state) {
  settings.post("/transcode/play", [state](server::Request& r) { return transcode_play(state, r); });
  settings.post("/transcode/stop", [state](server::Request& r) { return transcode_stop(state, r); });
  settings.get("/transcode/stream/{stream_id}/{filename}",
               [state](server::Request& r) { return transcode_stream_file(state, r); });
  settings.post("/audio-gain", [state](server::Request& r) { return audio_gain(state, r); });
}

boost::asio::awaitable<server::Response> transcode_play(std::shared_ptr<core::AppState> state, server::Request& req) {
  const auto body = server::read_json<TranscodePlayRequest>(req);
  // The job copies the address and path it needs. Its errors are thrown outside the try block
  // below, so a refused path keeps its own status and is not reported as a failed start.
  auto gate = [state, caller = req.peer.ip, path = body.file_path] {
    fs::path canonical = server::resolve_caller_file_path(*state, caller, path, server::video_file_not_found);
    // A watched folder is admitted too; ffmpeg would only fail on it, with its whole banner.
    struct stat st {};
    if (::stat(canonical.c_str(), &st) != 0) throw server::video_file_not_found();
    if (!S_ISREG(st.st_mode)) throw server::path_is_not_a_file();
    return canonical;
  };
  // The transcoder gets the path that was checked, not the client's spelling of it.
  fs::path canonical = co_await core::run_blocking(gate);

  services::TranscodeStart started;
  try {
    started = co_await state->transcode->start_hls_transcode(canonical, preset_options(body.quality_preset),
                                                             body.start_position, body.force_cfr, std::nullopt);
  } catch (const services::TranscodeStartError& e) {
    throw core::AppError::internal(std::string("Failed to start transcode: ") + e.what());
  }
  core::Json reply = core::Json::object();
  reply["success"] = true;
  reply["stream_id"] = started.stream_id;
  reply["stream_url"] = started.stream_url;
  // Duration and start position are floating-point values that may not be finite, hence the guard
  // on both.
  reply["duration"] = finite_or_null(started.duration);
  reply["start_position"] = finite_or_null(started.start_position);
  reply["source_resolution"] = core::Json{{"width", started.width}, {"height", started.height}};
  reply["message"] = "Transcoding started";
  co_return server::json_response(200, core::dump_compact(reply));
}

// The request is not read, so a single stream cannot be chosen here. The reply is built after the
// job has returned and is the same whether or not anything was running.
boost::asio::awaitable<server::Response> transcode_stop(std::shared_ptr<core::AppState> state, server::Request&) {
  auto stop = [state] { state->transcode->stop_all_transcodes(); };
  co_await core::run_blocking(stop);
  core::Json reply = core::Json::object();
  reply["success"] = true;
  reply["message"] = "All transcode streams stopped";
  co_return server::json_response(200, core::dump_compact(reply));
}

boost::asio::awaitable<server::Response> transcode_stream_file(std::shared_ptr<core::AppState> state,
                                                               server::Request& req) {
  const std::string stream_id = server::path_text(req, "stream_id");
  const std::string filename = server::path_text(req, "filename");
  auto dir = state->transcode->session_output_dir(stream_id);
  if (!dir) throw core::AppError::not_found("Stream not found");
  // Only what ffmpeg writes there: no separators, no parent references, no other files.
  if (!is_hls_file_name(filename)) throw core::AppError::not_found("HLS file not found");
  // The name check has to come before this join: appending an absolute path with "/" would discard
  // the folder altogether.
  auto read = [path = *dir / filename] { return read_hls_file(path); };
  std::string bytes = co_await core::run_blocking(read);

  server::Response r(200);
  r.headers.set("Content-Type", std::string(hls_content_type(filename)));
  // The playlist keeps one name while its content can change, so a stored copy must not be reused.
  r.headers.set("Cache-Control", "no-cache, no-store, must-revalidate");
  // Lets players on pages from another origin read the stream.
  r.headers.set("Access-Control-Allow-Origin", "*");
  r.body = std::move(bytes);
  co_return r;
}

boost::asio::awaitable<server::Response> audio_gain(std::shared_ptr<core::AppState> state, server::Request& req) {
  const core::Json body = server::read_json_any(req);
  std::optional<double> gain;
  // The tests run in this order so that the key is looked up only in an object and read as text
  // only when it is a string. Any other body skips the measurement and gets a null gain with
  // status 200, not an error.
  if (body.is_object() && body.contains("file_path") && body["file_path"].is_string()) {
    auto measure = [state, caller = req.peer.ip, path = body["file_path"].get<std::string>()]() -> std::optional<double> {
      fs::path canonical;
      try {
        canonical = server::resolve_caller_file_path(*state, caller, path);
      } catch (const core::AppError&) {
        return std::nullopt;  // a refused path is answered like an unmeasurable one
      }
      return services::measure_audio_peak_blocking(canonical, state->transcode->options().limits);
    };
    gain = co_await core::run_blocking(measure);
  }
  core::Json reply = core::Json::object();
  reply["gain_db"] = gain ? finite_or_null(*gain) : core::Json(nullptr);
  co_return server::json_response(200, core::dump_compact(reply));
}

}  // namespace tessara::routes::transcode

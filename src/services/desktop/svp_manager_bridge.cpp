/*
 * Answers an outside interpolation manager as if this process were mpv. A request line enters
 * handle_request, goes through handle_command to a property query, a pause change or a filter
 * change, and leaves as a reply line carrying the caller's request_id. Playback state is shared by
 * both sides: update_playback writes what the page reports, while manager commands change the
 * pause flag and the filter fields, and then emit an event to the page. The transition lock spans
 * a whole command or update, while the playback lock covers only short reads and writes and is
 * released before an event goes out.
 */
#include "services/desktop/svp_manager_bridge.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <system_error>
#include <vector>

#include <re2/re2.h>

#include "core/log.h"
#include "core/text.h"
#include "platform/file_io.h"
#include "services/metadata/text_decode.h"

namespace tessara::services {
namespace fs = std::filesystem;
using core::Json;
using core::OrderedJson;

namespace {

constexpr const char* kSvpManagerBridgeTarget = "tessara_lib::svp_manager_bridge";
constexpr std::string_view kFilterPrefix = "@svp:vapoursynth=";

// JSON has no form for NaN or infinity, so such a number is answered as null.
Json number_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

template <class T>
OrderedJson svp_manager_bridge_optional_json(const std::optional<T>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

Json success(Json data) { return Json{{"data", std::move(data)}, {"error", "success"}}; }
Json failure(std::string text) { return Json{{"error", std::move(text)}}; }

// The manager's filter text after the prefix: the script path followed by up to two option fields
// (buffered and concurrent frames). Splitting from the right keeps colons inside the path.
std::string script_path_of(std::string_view rest) {
  // Cuts at the second colon from the right when there is one, otherwise at the only colon:
  // "/s/a.vpy:4:25" and "/s/a.vpy:4" both give "/s/a.vpy".
  const auto last = rest.rfind(':');
  if (last == std::string_view::npos) return std::string(rest);
  // With the only colon at index 0, last - 1 would wrap round to npos, so the second search is
  // skipped. The path is then empty, which enable_filter refuses.
  const auto before = last == 0 ? std::string_view::npos : rest.rfind(':', last - 1);
  return std::string(rest.substr(0, before == std::string_view::npos ? last : before));
}

// Accepts only text that is a number to its very end. Empty text, trailing characters and values
// beyond 64 bits all give nullopt instead of a partial or wrapped number.
std::optional<std::uint64_t> svp_manager_bridge_decimal(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The frame rate after the manager's filter: the script's output rate marker applied to the
// source rate, or the source rate when there is no usable marker.
double output_rate(const std::string& snapshot_path, double source) {
  // A snapshot that cannot be read, is not UTF-8 or has no marker falls back to the source rate,
  // so this never makes a filter insertion fail by itself.
  std::string text;
  try {
    platform::UniqueFd fd = platform::open_read_only(snapshot_path);
    text = platform::read_up_to(fd.get(), std::string::npos);
  } catch (const std::exception&) {
    return source;
  }
  if (!core::is_valid_utf8(text)) return source;
  // Built once and reused. The first match in the script counts: with a source of 24,
  // "rate:{num:5,den:2}" gives 24 * 5 / 2 = 60.
  static const RE2 marker(R"(rate:\{num:(\d+),den:(\d+)\})");
  std::string num_text, den_text;
  if (!RE2::PartialMatch(text, marker, &num_text, &den_text)) return source;
  auto num = svp_manager_bridge_decimal(num_text), den = svp_manager_bridge_decimal(den_text);
  // Written as !(source > 0) so that NaN is turned away along with zero and negative rates; a zero
  // denominator would otherwise divide by zero.
  if (!num || !den || *den == 0 || !(source > 0)) return source;
  // Both numbers become doubles before the arithmetic, so large markers cannot overflow an integer
  // product.
  return source * static_cast<double>(*num) / static_cast<double>(*den);
}

std::string working_directory() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? std::string() : from_utf8_lossy(cwd.native());
}

Json video_params(std::uint32_t width, std::uint32_t height) {
  // A report without a size has height 0; the ratio is then 1.0 instead of a division by zero. For
  // 1920x1080 it is about 1.78.
  const double aspect = height == 0 ? 1.0 : static_cast<double>(width) / static_cast<double>(height);
  return Json{{"pixelformat", "yuv420p"},
              {"w", width},
              {"h", height},
              {"dw", width},
              {"dh", height},
              {"crop-x", 0},
              {"crop-y", 0},
              {"crop-w", width},
              {"crop-h", height},
              {"aspect", aspect},
              {"par", 1.0},
              {"sar", aspect},
              {"average-bpp", 12},
              {"colormatrix", "bt.709"},
              {"colorlevels", "limited"},
              {"primaries", "bt.709"},
              {"gamma", "bt.1886"},
              {"sig-peak", 0.0},
              {"light", "display"},
              {"chroma-location", "mpeg2/4/h264"},
              {"stereo-in", "mono"},
              {"rotate", 0},
              {"alpha", "none"}};
}

// Every key is present in each event, with null standing for an absent value, so switching off
// sends scriptPath and graphRevision as null rather than leaving them out.
OrderedJson filter_changed(bool enabled, const std::optional<std::string>& script, std::optional<std::uint64_t> revision,
                           const std::optional<std::string>& media_key) {
  OrderedJson j = OrderedJson::object();
  j["hostId"] = nullptr;
  j["hostEpoch"] = nullptr;
  j["hostRevision"] = nullptr;
  j["enabled"] = enabled;
  j["scriptPath"] = svp_manager_bridge_optional_json(script);
  j["graphRevision"] = svp_manager_bridge_optional_json(revision);
  j["mediaKey"] = svp_manager_bridge_optional_json(media_key);
  return j;
}

}  // namespace

SvpManagerBridge::SvpManagerBridge(fs::path snapshot_root) : snapshots_(std::move(snapshot_root)) {}

void SvpManagerBridge::set_window_host(SvpWindowHost host) {
  std::lock_guard lock(host_mu_);
  host_ = std::move(host);
}

void SvpManagerBridge::emit(const char* event, const OrderedJson& payload) {
  // The callback is copied under the lock and called after it is released, so it may itself use
  // the window host. The transition lock is still held when a command or playback update led here,
  // so a callback that synchronously called update_playback or handle_request would deadlock.
  std::function<void(const std::string&, const std::string&)> send;
  {
    std::lock_guard lock(host_mu_);
    send = host_.emit;
  }
  if (!send) return;
  // The page's reaction is its own affair; a failed delivery changes nothing here.
  try {
    send(event, core::dump_compact(payload));
  } catch (const std::exception&) {
  }
}

SvpPlaybackState SvpManagerBridge::playback() const {
  std::lock_guard lock(playback_mu_);
  return playback_;
}

void SvpManagerBridge::update_playback(const SvpPlaybackUpdate& update) {
  std::lock_guard transition(transition_mu_);
  // Must come before the playback lock, which disable_interpolation_filter takes itself and which
  // is not recursive. Running first also lets the event carry the media key of the video that is
  // ending, before it is cleared below.
  if (!update.enabled) disable_interpolation_filter();
  std::lock_guard lock(playback_mu_);
  auto& p = playback_;
  p.enabled = update.enabled;
  p.path = update.enabled ? update.path : std::nullopt;
  p.media_key = update.enabled ? update.media_key : std::nullopt;
  p.width = update.width;
  p.height = update.height;
  p.fps = update.fps;
  p.duration = update.duration;
  p.paused = update.paused;
  // Switching the filter off set the estimate from the previous frame rate; this brings it in line
  // with the rate just reported.
  if (!update.enabled) p.estimated_vf_fps = p.fps;
}

void SvpManagerBridge::disable_interpolation_filter() {
  {
    // An inactive filter ends the call here, so repeated removals emit no further events.
    std::lock_guard lock(playback_mu_);
    if (!playback_.filter_active) return;
  }
  snapshots_.take_current_snapshot();
  std::optional<std::string> media_key;
  {
    // The playback lock was dropped while the snapshot store worked. The transition lock held by
    // the callers in this class keeps another command or update from changing the filter in
    // between.
    std::lock_guard lock(playback_mu_);
    playback_.filter_active = false;
    playback_.script_path.reset();
    playback_.estimated_vf_fps = playback_.fps;
    media_key = playback_.media_key;
  }
  core::log::info(kSvpManagerBridgeTarget, "[SVPManager] disabling interpolation filter");
  emit(kFilterChangedEvent, filter_changed(false, std::nullopt, std::nullopt, media_key));
}

// The first process to connect becomes the holder with a count of 1, and its further connections
// raise the count. If process 70 connects twice, process 81 is refused until both of those
// connections have been released.
bool SvpManagerBridge::admit_controller(std::uint32_t pid) {
  std::lock_guard lock(controller_mu_);
  if (!controller_) {
    controller_ = {pid, 1};
    return true;
  }
  if (controller_->first != pid) return false;
  ++controller_->second;
  return true;
}

void SvpManagerBridge::release_controller(std::uint32_t pid) {
  std::lock_guard lock(controller_mu_);
  // A release from a process that is not the holder is ignored, so it cannot lower the holder's
  // count.
  if (!controller_ || controller_->first != pid) return;
  if (controller_->second <= 1)
    controller_.reset();
  else
    --controller_->second;
}

std::optional<std::string> SvpManagerBridge::handle_request(std::string_view line) {
  auto request = core::parse_lenient(line);
  if (!request) return std::nullopt;
  // These defaults give every line of valid JSON a reply: a value that is not an object, or one
  // without a command array, runs as an empty command and is acknowledged, with request_id null if
  // none was sent.
  Json request_id = nullptr;
  Json command = Json::array();
  if (request->is_object()) {
    if (auto it = request->find("request_id"); it != request->end()) request_id = *it;
    if (auto it = request->find("command"); it != request->end() && it->is_array()) command = *it;
  }
  Json reply;
  {
    std::lock_guard transition(transition_mu_);
    core::log::debug(kSvpManagerBridgeTarget, "[SVPManager] command {}", core::dump_compact(command));
    reply = handle_command(command);
  }
  // The id is returned exactly as received, whatever its JSON type, so the manager can pair
  // replies with requests. Both success and failure build an object, so the key can simply be
  // added.
  reply["request_id"] = std::move(request_id);
  return core::dump_compact(reply);
}

Json SvpManagerBridge::handle_command(const Json& command) {
  // A missing or non-string name becomes "", which matches no command below and ends in the
  // general acknowledgement.
  const std::string name = !command.empty() && command[0].is_string() ? command[0].get<std::string>() : "";
  auto arg = [&](std::size_t i) -> const Json* { return command.size() > i ? &command[i] : nullptr; };
  if (name == "client_name") return success(Json{{"name", "mpv"}, {"version", "0.41.0"}});
  if (name == "get_property") {
    const Json* p = arg(1);
    auto answer = property_value(p && p->is_string() ? p->get<std::string>() : "");
    return answer.value ? success(std::move(*answer.value)) : failure(answer.error);
  }
  if (name == "set_property") {
    const Json* p = arg(1);
    if (p && p->is_string() && p->get<std::string>() == "pause") {
      const Json* v = arg(2);
      // Only a literal true pauses; false, a missing value or any other type means resume.
      // Properties other than pause are acknowledged without being stored.
      set_paused(v && v->is_boolean() && v->get<bool>());
    }
    return success(nullptr);
  }
  if (name == "vf") {
    const Json* op = arg(1);
    const std::string verb = op && op->is_string() ? op->get<std::string>() : "";
    const Json* text = arg(2);
    if (verb == "add" && text) {
      if (auto error = enable_filter(*text)) return failure(*error);
    } else if ((verb == "del" || verb == "remove") && text && text->is_string() && text->get<std::string>() == "@svp") {
      disable_interpolation_filter();
    }
    return success(nullptr);
  }
  // observe_property, unobserve_property and everything else: acknowledged, never followed up.
  return success(nullptr);
}

void SvpManagerBridge::set_paused(bool paused) {
  std::optional<std::string> media_key;
  {
    // The flag changes here without waiting for the page, so a pause query that follows already
    // sees the new value. The page's next report overwrites it.
    std::lock_guard lock(playback_mu_);
    playback_.paused = paused;
    media_key = playback_.media_key;
  }
  OrderedJson event = OrderedJson::object();
  event["hostId"] = nullptr;
  event["hostEpoch"] = nullptr;
  event["hostRevision"] = nullptr;
  event["paused"] = paused;
  event["mediaKey"] = svp_manager_bridge_optional_json(media_key);
  emit(kSetPausedEvent, event);
}

// Validates the text, prepares a snapshot of the script, commits it if new, then marks the filter
// active and tells the page. An early nullopt means there was nothing to do, and the manager sees
// that as success.
std::optional<std::string> SvpManagerBridge::enable_filter(const Json& filter_text) {
  if (!filter_text.is_string()) return std::nullopt;
  std::string_view rest = filter_text.get_ref<const std::string&>();
  // Text for any other filter is acknowledged without effect. The prefix may be repeated, and the
  // loop strips each copy before the path is read.
  if (rest.size() < kFilterPrefix.size() || !rest.starts_with(kFilterPrefix)) return std::nullopt;
  while (rest.starts_with(kFilterPrefix)) rest.remove_prefix(kFilterPrefix.size());
  const std::string script = script_path_of(rest);

  std::error_code ec;
  // With the error code passed in, an unreadable or missing path yields false instead of throwing,
  // and the manager gets a failure reply.
  if (script.empty() || !fs::is_regular_file(script, ec)) return "invalid parameter";
  PreparedSnapshot prepared;
  try {
    prepared = snapshots_.prepare_snapshot(script);
  } catch (const std::exception&) {
    return "error";
  }
  // A snapshot that is not new while the filter is already on changes nothing, so no second event
  // goes out. If the filter is off, the code goes on to switch it on, skipping only the commit.
  if (!prepared.is_new) {
    std::lock_guard lock(playback_mu_);
    if (playback_.filter_active) return std::nullopt;
  }
  std::optional<std::string> media_key;
  {
    std::lock_guard lock(playback_mu_);
    // The commit comes before any playback field is touched, so when it throws the previous filter
    // state still stands.
    if (prepared.is_new) {
      try {
        snapshots_.commit_snapshot(prepared.snapshot);
      } catch (const std::exception&) {
        return "error";
      }
    }
    playback_.filter_active = true;
    playback_.script_path = script;
    // The rate is read from the snapshot rather than the manager's own path, so it belongs to the
    // script version the event announces.
    playback_.estimated_vf_fps = output_rate(prepared.snapshot.path, playback_.fps);
    media_key = playback_.media_key;
  }
  core::log::info(kSvpManagerBridgeTarget, "[SVPManager] enabling Manager graph revision {} from {}", prepared.snapshot.revision, script);
  emit(kFilterChangedEvent, filter_changed(true, script, prepared.snapshot.revision, media_key));
  return std::nullopt;
}

SvpManagerBridge::PropertyAnswer SvpManagerBridge::property_value(std::string_view name) {
  if (name == "display-names") {
    // Copied out under the lock and called without it, as in emit. A failed lookup gives "", so
    // the reply is still an array of one name.
    std::function<std::string()> lookup;
    {
      std::lock_guard lock(host_mu_);
      lookup = host_.main_display_name;
    }
    std::string display;
    if (lookup) {
      try {
        display = lookup();
      } catch (const std::exception&) {
        display.clear();
      }
    }
    return {Json::array({display}), {}};
  }
  if (name == "input-ipc-server") {
    std::lock_guard lock(host_mu_);
    return {Json(host_.ipc_server_path), {}};
  }
  if (name == "working-directory") return {Json(working_directory()), {}};
  if (name == "mpv-version") return {Json("mpv v0.41.0"), {}};
  if (name == "user-data") {
    Json margins{{"t", 0}, {"l", 0}, {"r", 0}, {"b", 0}};
    Json osc{{"visibility", "auto"}, {"margins", std::move(margins)}};
    return {Json{{"osc", std::move(osc)}}, {}};
  }

  // One copy serves the whole answer, so its fields belong to the same moment even if the page
  // reports meanwhile.
  const SvpPlaybackState p = playback();
  if (name == "pause") return {Json(p.paused), {}};
  if (name == "vf") {
    if (!p.filter_active) return {Json::array(), {}};
    Json params{{"file", p.script_path ? Json(*p.script_path) : Json(nullptr)},
                {"buffered-frames", "4"},
                {"concurrent-frames", "25"}};
    return {Json::array({Json{{"name", "vapoursynth"}, {"label", "svp"}, {"params", std::move(params)}}}), {}};
  }
  const bool loaded = p.enabled && p.path.has_value();
  // These need a playing video with a path; without one, they fail just like unknown names. A name
  // added here also needs its own branch below, since whatever passes the check unmatched is
  // answered with the frame rate of the last return.
  static const std::vector<std::string_view> kLoadedOnly = {"path",         "duration",        "video-codec",
                                                            "video-format", "video-params",    "container-fps",
                                                            "video-frame-info", "estimated-vf-fps"};
  bool loaded_only = false;
  for (auto n : kLoadedOnly) loaded_only = loaded_only || n == name;
  if (!loaded_only || !loaded) return {std::nullopt, "property unavailable"};
  if (name == "path") return {Json(*p.path), {}};
  if (name == "duration") return {number_or_null(p.duration), {}};
  if (name == "video-codec") return {Json("H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10"), {}};
  if (name == "video-format") return {Json("h264"), {}};
  if (name == "video-params") return {video_params(p.width, p.height), {}};
  if (name == "container-fps") return {number_or_null(p.fps), {}};
  if (name == "video-frame-info")
    return {Json{{"picture-type", "B"}, {"interlaced", false}, {"tff", false}, {"repeat", false}}, {}};
  // estimated-vf-fps
  return {number_or_null(p.filter_active && p.estimated_vf_fps > 0 ? p.estimated_vf_fps : p.fps), {}};
}

}  // namespace tessara::services

/*
 * Answers two questions about a media file as JSON: what ffprobe reports of its first video
 * stream, and how large its picture is. probe_video_details runs ffprobe and hands its stdout to
 * video_details_from_report, which takes the first stream and derives the frame-rate fields.
 * read_file_dimensions chooses by extension: listed videos go to probe_video_stream, everything
 * else to read_image_header, whose exceptions it turns into failure answers. Both check the path
 * with stat first, so a missing file is reported before a tool or loader starts.
 */
#include "services/media/media_facts.h"

#include <array>
#include <cmath>

#include <sys/stat.h>

#include <vips/vips.h>

#include "services/media/image_decode.h"
#include "services/media/media_kinds.h"
#include "services/media/video_probe.h"
#include "services/media/vips_modules.h"
#include "services/metadata/text_decode.h"

namespace tessara::services {
namespace {

using core::Json;

Json media_facts_failure(std::string message) { return Json{{"success", false}, {"error", std::move(message)}}; }

std::string text_or(const Json& stream, const char* key, const char* fallback) {
  auto it = stream.find(key);
  if (it != stream.end() && it->is_string()) return it->get<std::string>();
  return fallback;
}

// A missing key, a negative number or a value of another type, such as a number held as text,
// gives 0, so a 0 in the answer can also mean unknown.
std::uint64_t size_or_zero(const Json& stream, const char* key) {
  auto it = stream.find(key);
  if (it == stream.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
  }
  return 0;
}

// Two decimals, halves away from zero (std::round's rule); null when not finite.
Json two_decimals(double v) {
  if (!std::isfinite(v)) return nullptr;
  double r = std::round(v * 100.0) / 100.0;
  // A finite v can still overflow when multiplied by 100: 1e307 becomes infinity here and is
  // answered as null.
  return std::isfinite(r) ? Json(r) : Json(nullptr);
}

// Proves only that the path resolves: a directory passes, a dangling link does not, and the file
// itself may still refuse to open.
bool metadata_readable(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Entries must be lower case, since is_dimensions_video compares them with a lower-cased
// extension. A file whose extension is not listed goes to the image reader and fails there if no
// loader knows it.
constexpr std::array<std::string_view, 13> kDimensionsVideoExtensions = {
    "mp4", "mkv", "avi", "mov", "wmv", "flv", "m4v", "mpg", "3gp", "ogv", "webm", "mpeg", "ts"};

}  // namespace

double frame_rate_or_zero(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return parse_f64(text).value_or(0.0);
  double num = parse_f64(text.substr(0, slash)).value_or(0.0);
  double den = parse_f64(text.substr(slash + 1)).value_or(1.0);
  // "0/0" ends here as 0 instead of NaN, and is_variable_frame_rate then takes it as an unknown
  // rate and answers false.
  return den == 0.0 ? 0.0 : num / den;
}

bool is_variable_frame_rate(double r, double avg) {
  // Written so that a NaN on either side ends in false.
  if (!(r > 0) || !(avg > 0)) return false;
  // A base rate of 60 against an average of 24 gives 2.5 and counts as variable at once. 50
  // against 25 gives exactly 2.0, which does not pass the test below, and 50 is not a listed rate
  // either, so it ends in false.
  const double ratio = r / avg;
  if (ratio > 2.0) return true;
  // Only infinity on both sides gets this far with an infinite r, as the ratio is then NaN;
  // against a finite average the ratio is infinite and has already answered true.
  if (!std::isfinite(r)) return false;
  constexpr std::array<double, 10> kContainerRates = {60, 90, 120, 180, 240, 300, 360, 480, 600, 1000};
  const double whole = std::trunc(r);
  // For these rates a smaller gap is enough: 90 against 50 is 1.8 and counts as variable, while 50
  // against 30, about 1.67, does not because 50 is not listed. The fraction is cut off before
  // comparing, so 60.5 matches 60 but 59.94 does not.
  for (double rate : kContainerRates)
    if (whole == rate) return ratio > 1.5;
  return false;
}

Json video_details_from_report(std::string_view stdout_text) {
  Json root;
  try {
    root = Json::parse(from_utf8_lossy(stdout_text));
  } catch (const std::exception& e) {
    return media_facts_failure("Failed to parse ffprobe output: " + json_parser_message(e));
  }
  // Points into `root`, so `root` must stay alive and unchanged while the fields are read. It
  // stays null when the report is no object or its "streams" is absent, no array or empty.
  const Json* stream = nullptr;
  if (root.is_object()) {
    auto streams = root.find("streams");
    if (streams != root.end() && streams->is_array() && !streams->empty()) stream = &(*streams)[0];
  }
  if (!stream) return media_facts_failure("No video stream found");
  static const Json kEmpty = Json::object();
  // A first entry that is not an object is read as one without fields: the answer still reports
  // success, with empty texts, zero sizes, a null duration and rates of "0/1".
  const Json& s = stream->is_object() ? *stream : kEmpty;

  Json duration = nullptr;
  // Only a duration given as text is taken, the form ffprobe's JSON uses; one that does not parse
  // or is not finite stays null.
  if (auto it = s.find("duration"); it != s.end() && it->is_string()) {
    auto d = parse_f64(it->get_ref<const std::string&>());
    if (d && std::isfinite(*d)) duration = *d;
  }
  const std::string r_text = text_or(s, "r_frame_rate", "0/1");
  const std::string avg_text = text_or(s, "avg_frame_rate", "0/1");
  const double r = frame_rate_or_zero(r_text);
  const double avg = frame_rate_or_zero(avg_text);

  Json out = Json::object();
  out["success"] = true;
  out["codec"] = text_or(s, "codec_name", "");
  out["width"] = size_or_zero(s, "width");
  out["height"] = size_or_zero(s, "height");
  out["duration"] = duration;
  out["pix_fmt"] = text_or(s, "pix_fmt", "");
  out["is_vfr"] = is_variable_frame_rate(r, avg);
  out["r_frame_rate"] = r_text;
  out["avg_frame_rate"] = avg_text;
  out["r_fps"] = two_decimals(r);
  out["avg_fps"] = two_decimals(avg);
  return out;
}

Json probe_video_details(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
  if (!metadata_readable(path)) return media_facts_failure("File not found");
  platform::ProcessResult r;
  try {
    // "v:0" limits the report to the first video stream, which is why the parser can simply take
    // the first entry of "streams". "-v error" keeps stderr down to real errors, so its text can
    // serve as the failure message below.
    r = run_media_tool("ffprobe",
                       {"-v", "error", "-select_streams", "v:0", "-show_entries",
                        "stream=codec_name,width,height,duration,pix_fmt,r_frame_rate,avg_frame_rate", "-of", "json",
                        path.string()},
                       timeout);
  } catch (const platform::SpawnError& e) {
    return media_facts_failure(std::string("Failed to run ffprobe: ") + e.what());
  }
  // A run killed at its limit is answered like a failed one.
  if (r.timed_out) return media_facts_failure("ffprobe error: timed out after " + duration_text(timeout));
  if (!r.status.success()) return media_facts_failure("ffprobe error: " + std::string(trim_unicode(from_utf8_lossy(r.stderr_text))));
  return video_details_from_report(r.stdout_text);
}

std::pair<std::uint32_t, std::uint32_t> read_image_header(const std::filesystem::path& path, bool upright) {
  auto ext = path_extension(std::string_view(path.native()));
  if (!ext) throw DecodeError("The image format could not be determined");
  const auto loader = image_loader_for_extension(ascii_lower(*ext));
  if (!loader) throw DecodeError("The file extension ." + std::string(*ext) + " is not a known image format");
  ensure_vips_started();
  // Built directly rather than through vips_call: the operation cache would keep the file open
  // and answer a file replaced at the same path from its old header. The loader reads only the
  // header here; pixels are decoded lazily and never requested.
  VipsOperation* op = new_loader_operation(std::string(*loader).c_str());
  if (!op) {
    std::string message = vips_error_buffer();
    // libvips gathers its errors in one buffer for the whole process. The text is copied first and
    // the buffer then cleared, or it would turn up again in the message of a later failure.
    vips_error_clear();
    throw DecodeError(message);
  }
  g_object_set(op, "filename", path.c_str(), nullptr);
  VipsImage* out = nullptr;
  // A failed build leaves `out` null. That is checked only after the operation has been released,
  // so success and failure share the same cleanup.
  if (vips_object_build(VIPS_OBJECT(op)) == 0) g_object_get(op, "out", &out, nullptr);
  // The built operation's outputs hold references that keep it alive, so they are dropped before
  // the operation's own. The image survives because g_object_get gave `out` a reference of its
  // own, which is released at the end.
  vips_object_unref_outputs(VIPS_OBJECT(op));
  g_object_unref(op);
  if (!out) {
    std::string message(trim_unicode(vips_error_buffer()));
    vips_error_clear();
    throw DecodeError(message.empty() ? "unreadable image header" : message);
  }
  std::pair<std::uint32_t, std::uint32_t> dims{static_cast<std::uint32_t>(vips_image_get_width(out)),
                                               static_cast<std::uint32_t>(vips_image_get_height(out))};
  // True for the EXIF orientations that turn the picture a quarter: one stored as 4000 by 3000 is
  // then given as 3000 by 4000.
  if (upright && vips_image_get_orientation_swap(out)) std::swap(dims.first, dims.second);
  g_object_unref(out);
  return dims;
}

bool is_dimensions_video(const std::filesystem::path& path) {
  auto ext = path_extension(std::string_view(path.native()));
  if (!ext || !is_valid_utf8(*ext)) return false;
  const std::string lower = ascii_lower(*ext);
  for (auto v : kDimensionsVideoExtensions)
    if (lower == v) return true;
  return false;
}

Json read_file_dimensions(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
  if (!metadata_readable(path)) return media_facts_failure("File not found");
  if (is_dimensions_video(path)) {
    StreamProbe probe = probe_video_stream(path, timeout);
    if (!probe.info) return media_facts_failure(std::move(probe.error));
    Json out{{"success", true}, {"width", probe.info->width}, {"height", probe.info->height}};
    // An unknown rate leaves "fps" out altogether, while one that is not finite keeps the key with
    // null.
    if (probe.info->frame_rate) out["fps"] = std::isfinite(*probe.info->frame_rate) ? Json(*probe.info->frame_rate) : Json(nullptr);
    return out;
  }
  try {
    // `upright` stays false, so the sides are given as stored, even for a photo that is shown
    // turned.
    auto [w, h] = read_image_header(path);
    return Json{{"success", true}, {"width", w}, {"height", h}};
  } catch (const std::exception& e) {
    return media_facts_failure(std::string("Failed to read image dimensions: ") + e.what());
  }
}

}  // namespace tessara::services

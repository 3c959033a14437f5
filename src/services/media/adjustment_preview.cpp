#include "services/media/adjustment_preview.h"

#include <system_error>

#include <fmt/format.h>
#include <xxhash.h>

#include "core/text.h"
#include "services/media/adjusted_image_save.h"
#include "services/media/file_identity.h"
#include "services/media/file_replacement.h"
#include "services/media/image_decode.h"

namespace tessara::services {
namespace {

namespace fs = std::filesystem;

// The encoder's fastest lossless effort: a preview is looked at once and deleted, so the time
// to show it counts and its size hardly does.
constexpr int kPreviewWebpEffort = 0;

bool valid_token(const std::string& v) {
  if (v.empty() || v.size() > 128) return false;
  for (const unsigned char c : v) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The text after the last dot of the name, unchanged; "image" when there is none, when the only
// dot leads the name, or when the text is not valid UTF-8. The decoder is chosen by it.
std::string source_extension(const fs::path& source) {
  const std::string name = source.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "image";
  std::string ext = name.substr(dot + 1);
  if (!core::is_valid_utf8(ext)) return "image";
  return ext;
}

// ".preview-source-{pid}-{ns}.{ext}"
std::string source_copy_name(const fs::path& source) {
  return fmt::format(".preview-source-{}.{}", work_name_stamp(), source_extension(source));
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

std::string adjustment_hash(const ImageAdjustmentRequest& v) {
  const std::string text = fmt::format("{}_{}_{}", v.brightness, v.contrast, v.gamma);
  return fmt::format("{:016x}", static_cast<unsigned long long>(XXH64(text.data(), text.size(), 0)));
}

std::string preview_key_text(unsigned __int128 nanos) {
  return fmt::format("{:016x}{:016x}", static_cast<unsigned long long>(nanos >> 64),
                     static_cast<unsigned long long>(nanos));
}

std::string preview_file_name(const PreviewName& n) {
  const std::string prefix = fmt::format("{}_{}_{}_", n.library_uuid, n.directory_id, n.image_id);
  return fmt::format("{}{}_{}_{}.webp", prefix, n.source_file_hash, n.adjustment_hash, n.preview_key);
}

std::string build_preview_url(const PreviewName& n) {
  return fmt::format(
      "/api/images/{}/preview?library_id={}&directory_id={}&source_file_hash={}&adjustment_hash={}&preview_key={}",
      n.image_id, core::percent_encode(n.library_uuid), n.directory_id, core::percent_encode(n.source_file_hash),
      n.adjustment_hash, n.preview_key);
}

fs::path preview_cache_dir(const fs::path& library_root) { return library_root / "preview_cache"; }

std::optional<core::AppError> validate_preview_query(const PreviewQuery& q) {
  if (!valid_token(q.adjustment_hash)) return core::AppError::bad_request("Invalid adjustment hash");
  if (!valid_token(q.preview_key)) return core::AppError::bad_request("Invalid preview key");
  if (!valid_token(q.source_file_hash)) return core::AppError::bad_request("Invalid source file hash");
  return std::nullopt;
}

void render_adjustment_preview(const fs::path& source, const std::string& source_file_hash, const fs::path& cache,
                               const std::string& file_name, const ImageAdjustmentRequest& values,
                               const platform::FileSteps& steps) {
  ensure_file_hash(source, source_file_hash);
  {
    std::error_code ec;
    fs::create_directories(cache, ec);
    if (ec) throw core::app_error_from_io(ec);
  }

  // The decoder reads a copy whose content is proven to be the named version, so a writer of the
  // source after this point cannot change what the preview shows.
  const fs::path copy = cache / source_copy_name(source);
  try {
    steps.copy_contents(source, copy);
  } catch (const platform::IoError& e) {
    remove_quietly(copy);
    throw app_error_from_io(e);
  }
  try {
    ensure_file_hash(copy, source_file_hash);
  } catch (const core::AppError&) {
    remove_quietly(copy);
    throw;
  }
  const TempFileGuard copy_guard(copy);  // never handed over: the copy goes on every exit

  Picture decoded;
  int orientation = 1;
  try {
    ImageRows rows = ImageRows::open(copy);
    orientation = rows.orientation();
    decoded = rows.read_all();
  } catch (const DecodeError& e) {
    throw core::AppError::internal(fmt::format("Failed to open image: {}", e.what()));
  }
  const fs::path target = cache / file_name;
  TempFileGuard work(cache / fmt::format(".preview-{}.tessara-previewing", work_name_stamp()));
  // The preview carries no orientation record: it is written the way up the picture is shown.
  const Picture adjusted = apply_orientation(adjust_image_pixels(decoded, values), orientation);
  decoded = Picture{};
  try {
    save_lossless_webp(adjusted, work.path(), kPreviewWebpEffort);
  } catch (const EncodeError& e) {
    throw core::AppError::internal(fmt::format("Failed to save preview: {}", e.what()));
  }
  try {
    flush_file_to_disk(work.path(), steps);
  } catch (const platform::IoError& e) {
    throw app_error_from_io(e);
  }
  try {
    platform::rename_replace_durable(steps, work.path(), target);
  } catch (const platform::IoError& e) {
    throw core::AppError::internal(fmt::format("Failed to publish preview: {}", e.what()));
  }
  work.disarm();
}

}  // namespace tessara::services

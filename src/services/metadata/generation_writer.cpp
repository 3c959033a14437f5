#include "services/metadata/generation_writer.h"

#include <cerrno>
#include <string>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "core/app_error.h"
#include "core/json_records.h"
#include "platform/safe_open.h"
#include "platform/temp_file.h"
#include "services/metadata/generation_graph.h"
#include "services/metadata/generation_sidecar.h"
#include "services/metadata/png_text.h"

namespace tessara::services::metadata {
namespace {

using core::Json;

constexpr const char* kNotRealDirectory = "The generation metadata folder must be a real directory";

[[noreturn]] void generation_writer_fail(std::string_view reason) {
  throw core::AppError::bad_request(fmt::format("Could not save generation metadata: {}", reason));
}

// The system's own text, without the path a file helper may have added to it.
std::string system_text(const platform::IoError& e) {
  return e.os_error() ? core::os_error_text(e.os_error()) : std::string(e.what());
}

// The add-on record's member `key` when the record is an object that has it.
const Json* record_member(const std::optional<Json>& record, const char* key) {
  if (!record || !record->is_object()) return nullptr;
  auto it = record->find(key);
  return it == record->end() ? nullptr : &*it;
}

// The record's object under `key`, else the PNG's text entry `png_key` when it is JSON, else nothing.
std::optional<Json> record_or_png(const std::optional<Json>& record, const char* key, const PngTextMap& text,
                                  const char* png_key) {
  if (const Json* v = record_member(record, key); v && v->is_object()) return *v;
  if (auto it = text.find(png_key); it != text.end()) return core::parse_lenient(it->second);
  return std::nullopt;
}

GenerationSidecar build_sidecar(const std::filesystem::path& image, std::string_view image_sha256,
                                const std::optional<Json>& provenance) {
  GenerationSidecar s;
  s.schema = kSidecarSchema;
  s.image_sha256 = std::string(image_sha256);
  s.png_text = read_png_text_chunks(image).map;  // an unreadable map counts as empty
  s.workflow = record_or_png(provenance, "workflow", s.png_text, "workflow");
  s.execution_prompt = record_or_png(provenance, "execution_prompt", s.png_text, "prompt");
  if (const Json* v = record_member(provenance, "execution")) s.execution = *v;
  std::optional<std::string> executed;
  if (s.execution_prompt && !s.execution_prompt->is_null()) executed = core::dump_compact(*s.execution_prompt);
  s.generation = walk_generation_graph(executed, provenance);
  return s;
}

}  // namespace

PngTextMap write_generation_metadata(const std::filesystem::path& image, std::string_view image_sha256,
                                     const std::optional<Json>& provenance) {
  GenerationSidecar sidecar = build_sidecar(image, image_sha256, provenance);

  const std::filesystem::path parent = image.parent_path();
  if (parent.empty()) generation_writer_fail("Image has no parent directory");
  const std::filesystem::path folder = parent / kSidecarFolderName;
  if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) generation_writer_fail(core::os_error_text(errno));

  // The folder is opened as the very directory lstat saw, and every later step names files
  // relative to that descriptor, so a folder swapped for a link is never written through.
  int err = 0;
  auto seen = platform::lstat_path(folder, err);
  if (!seen) generation_writer_fail(core::os_error_text(err));
  if (!S_ISDIR(seen->st_mode)) generation_writer_fail(kNotRealDirectory);
  platform::NoFollowOpen dir;
  try {
    dir = platform::open_no_follow(folder, *seen, /*directory=*/true);
  } catch (const platform::IoError& e) {
    generation_writer_fail(system_text(e));
  }
  if (dir.result != platform::NoFollowResult::Opened || !S_ISDIR(dir.st.st_mode)) generation_writer_fail(kNotRealDirectory);

  if (!image.has_filename()) generation_writer_fail("Image has no filename");
  const std::string target = image.filename().string() + ".json";

  // Only a valid sidecar of this very image may be replaced; a dangling link counts as existing.
  struct stat st {};
  const bool exists = ::fstatat(dir.fd.get(), target.c_str(), &st, 0) == 0 ||
                      (::fstatat(dir.fd.get(), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode));
  if (exists) {
    SidecarRead existing = read_generation_sidecar(image);
    if (existing.error) generation_writer_fail(*existing.error);
    if (!existing.sidecar) generation_writer_fail("Invalid existing metadata file");
  }

  const std::string text = core::dump_pretty(generation_sidecar_to_json(sidecar));
  if (text.size() > kSidecarSizeLimit) generation_writer_fail("Generation metadata is too large");

  try {
    platform::TempFile temp(platform::real_dir_steps(), dir.fd.get(), folder);
    temp.write_all(text);
    temp.sync();
    temp.persist_replacing(target);
  } catch (const platform::IoError& e) {
    generation_writer_fail(system_text(e));
  }
  return std::move(sidecar.png_text);
}

}  // namespace tessara::services::metadata

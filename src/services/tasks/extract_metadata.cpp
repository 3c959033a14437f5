/*
 * Finds one source of generation metadata for an image and copies what it yields into the image's
 * row. extract_image_metadata loads the folder's settings from the library database, takes a
 * connection to the database that holds the row, then hands the file to
 * extract_generation_metadata, which answers with a status and, on success, the values. A sidecar
 * ends the search before the PNG is opened; otherwise one chunk reader is picked by the settings
 * or by the keys present. Only a success touches the row.
 */
#include "services/tasks/extract_metadata.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>

#include "core/app_error.h"
#include "core/log.h"
#include "db/directory_db.h"
#include "services/metadata/a1111_parameters.h"
#include "services/metadata/comfyui_prompt.h"
#include "services/metadata/generation_sidecar.h"
#include "services/metadata/png_text.h"
#include "services/tasks/task_types.h"

namespace tessara::services {

namespace fs = std::filesystem;
using core::AppError;
using namespace metadata;

namespace {

// A NULL column reaches the parser as nullopt rather than as an empty string. The view points into
// the caller's string, which outlives the call.
std::vector<std::string> node_ids(const std::optional<std::string>& column) {
  return parse_node_id_list(column ? std::optional<std::string_view>(*column) : std::nullopt);
}

// No row: the defaults.
FolderMetadataSettings read_folder_settings(db::Connection& conn, std::int64_t directory_id) {
  auto st = conn.prepare_cached(
      "SELECT metadata_format, comfyui_prompt_node_ids, comfyui_negative_node_ids FROM watch_directories "
      "WHERE id = ?1");
  st.bind(1, directory_id);
  FolderMetadataSettings settings;
  if (!st.step()) return settings;
  // A NULL format means the same as a missing row: "auto".
  settings.format = st.get<std::optional<std::string>>(0).value_or("auto");
  settings.positive_node_ids = node_ids(st.get<std::optional<std::string>>(1));
  settings.negative_node_ids = node_ids(st.get<std::optional<std::string>>(2));
  return settings;
}

// An AppError passes through unchanged, so its own kind survives; any other exception becomes
// Internal, so the caller has a single error type to handle.
db::DbPool extract_metadata_open_directory_pool(const db::LibraryContext& library, std::int64_t directory_id) {
  try {
    return db::directory_db_pool(library.directory_dbs, directory_id);
  } catch (const AppError&) {
    throw;
  } catch (const std::exception& e) {
    throw AppError::internal(e.what());
  }
}

MetadataExtraction read_a1111(const PngTextMap& chunks) {
  auto text = chunks.find("parameters");
  if (text == chunks.end()) return metadata_result_no_metadata();
  GenerationMetadata parsed = parse_a1111_parameters(text->second);
  // Text that gives neither prompt counts as no metadata even if a seed or step count was parsed,
  // so those values are not written either.
  if (!parsed.prompt && !parsed.negative_prompt) return metadata_result_no_metadata();
  return metadata_result_success(std::move(parsed));
}

MetadataExtraction read_comfyui(const PngTextMap& chunks, const FolderMetadataSettings& settings) {
  auto text = chunks.find("prompt");
  if (text == chunks.end()) return metadata_result_no_metadata();
  ComfyuiParse parsed = parse_comfyui_metadata(text->second, settings.positive_node_ids, settings.negative_node_ids);
  if (parsed.found_prompts) return metadata_result_success(std::move(parsed.metadata));
  // The message tells the user which case applies: node ids are configured but led to no prompt,
  // or none are configured at all.
  const bool mapped = !settings.positive_node_ids.empty() || !settings.negative_node_ids.empty();
  return metadata_result_config_mismatch(mapped ? kComfyNoPromptsFromNodes : kComfyNoNodeMapping);
}

// Writes the present fields; nothing when none is. Throws the UPDATE's DbError.
void write_generation_values(db::Connection& conn, std::int64_t image_id, const GenerationMetadata& m) {
  // Fields that are absent stay out of the statement, so their columns keep what they hold. With
  // only a prompt and a seed the text becomes "prompt = ?1, seed = ?2" and the id is bound as ?3.
  std::vector<std::string> assignments;
  std::vector<db::SqlValue> values;
  auto assign = [&](const char* column, db::SqlValue value) {
    // The value goes in first because the placeholder number is the size of the list after the
    // push; SQLite numbers parameters from 1.
    values.push_back(std::move(value));
    assignments.push_back(fmt::format("{} = ?{}", column, values.size()));
  };
  if (m.prompt) assign("prompt", *m.prompt);
  if (m.negative_prompt) assign("negative_prompt", *m.negative_prompt);
  if (m.model_name) assign("model_name", *m.model_name);
  if (m.sampler) assign("sampler", *m.sampler);
  if (m.seed) assign("seed", *m.seed);
  if (m.steps) assign("steps", static_cast<std::int64_t>(*m.steps));
  if (m.cfg_scale) assign("cfg_scale", *m.cfg_scale);
  // An empty SET list would be a syntax error in SQL.
  if (assignments.empty()) return;
  // The id must be added last, since the WHERE clause uses the final size as its number.
  values.emplace_back(image_id);
  // Only fixed column names reach the text; every value is bound.
  auto st = conn.prepare(
      fmt::format("UPDATE images SET {} WHERE id = ?{}", fmt::join(assignments, ", "), values.size()));
  st.bind_values(values);
  st.run();
}

}  // namespace

MetadataExtraction extract_generation_metadata(const fs::path& image, const FolderMetadataSettings& settings) {
  // "none" switches off the sidecar as well as the PNG.
  if (settings.format == "none") return metadata_result_no_metadata();
  SidecarRead sidecar = read_generation_sidecar(image);
  // A sidecar that fails to read ends the extraction; the PNG is not tried in its place.
  if (sidecar.error) return metadata_result_error(*sidecar.error);
  if (sidecar.sidecar) return metadata_result_success(std::move(sidecar.sidecar->generation));

  PngTextRead png = read_png_text_chunks(image);
  if (png.error) return metadata_result_error(*png.error);
  if (png.map.empty()) return metadata_result_no_metadata();
  std::string reader = settings.format;
  // When both kinds of chunk are present, A1111 wins. When neither is, the reader stays "auto" and
  // falls through to the last return, as an unknown format does.
  if (reader == "auto") {
    if (has_a1111_parameters(png.map))
      reader = "a1111";
    else if (has_comfyui_prompt(png.map))
      reader = "comfyui";
  }
  if (reader == "a1111") return read_a1111(png.map);
  if (reader == "comfyui") return read_comfyui(png.map, settings);
  return metadata_result_no_metadata();
}

void extract_image_metadata(const db::LibraryHandle& library, std::int64_t image_id,
                            std::optional<std::int64_t> directory_id, const std::string& image_path) {
  FolderMetadataSettings settings;
  std::optional<db::DbPool> directory_pool;
  if (directory_id) {
    {
      // The inner scope gives the library connection back before the directory's pool is opened.
      auto conn = library->pool.get();
      settings = read_folder_settings(*conn, *directory_id);
    }
    directory_pool = extract_metadata_open_directory_pool(*library, *directory_id);
  }
  // Taken before the file is read, so a failing connection ends the task early. It is declared
  // after directory_pool and is therefore released before that pool handle goes.
  db::PooledConnection conn = directory_pool ? directory_pool->get() : library->pool.get();

  const MetadataExtraction result = extract_generation_metadata(image_path, settings);
  // An error status matches no branch below: the function returns normally and logs nothing.
  if (result.status == kStatusSuccess && result.metadata) {
    try {
      write_generation_values(*conn, image_id, *result.metadata);
    } catch (const db::DbError& e) {
      const std::string text = "Database update failed: " + e.sqlite_message();
      core::log::warn(kTaskQueueLogTarget, "[TaskQueue] Metadata extraction error for image #{}: {}", image_id, text);
      throw AppError::internal(text);
    }
    core::log::info(kTaskQueueLogTarget, "[TaskQueue] Metadata extracted for image #{} (format: {})", image_id,
                    result.metadata->source_format.value_or("unknown"));
  } else if (result.status == kStatusNoMetadata) {
    core::log::debug(kTaskQueueLogTarget, "[TaskQueue] No AI metadata found in image #{}", image_id);
  } else if (result.status == kStatusConfigMismatch) {
    core::log::info(kTaskQueueLogTarget, "[TaskQueue] Metadata config mismatch for image #{}: {}", image_id,
                    result.message.value_or(""));
  }
}

}  // namespace tessara::services

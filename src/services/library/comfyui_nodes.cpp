/*
 * Answers which nodes of a directory's ComfyUI graphs hold prompt text, and stores the choice made
 * from them. The listing reads the directory's row, samples a few PNG files from disk, and feeds
 * each file's "prompt" text through collect_graph_nodes, which gathers entries across files in two
 * shared vectors before they are sorted. The update path builds one UPDATE from whichever fields
 * are present. It does not test the format itself, so check_metadata_format has to run before
 * write_comfyui_config.
 */
#include "services/library/comfyui_nodes.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/app_error.h"
#include "services/metadata/comfyui_prompt.h"
#include "services/metadata/png_text.h"
#include "services/metadata/text_decode.h"

namespace tessara::services {

namespace fs = std::filesystem;

namespace {

// The order is a priority: node_entry stops at the first of these inputs holding a non-blank
// string, so a node with both "text" and "clip_l" reports "text".
constexpr std::array<std::string_view, 7> kPromptInputs{"text",   "string",   "prompt",  "clip_l",
                                                         "clip_g", "positive", "negative"};
constexpr std::array<std::string_view, 4> kMetadataFormats{"auto", "a1111", "comfyui", "none"};

// A regular file (links are not followed) whose extension is "png" in any letter case; a name
// whose only dot leads it has no extension.
bool is_sampled_png(const fs::directory_entry& entry) {
  std::error_code ec;
  if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) return false;
  const std::string name = entry.path().filename().native();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  return ext.size() == 3 && std::tolower(static_cast<unsigned char>(ext[0])) == 'p' &&
         std::tolower(static_cast<unsigned char>(ext[1])) == 'n' &&
         std::tolower(static_cast<unsigned char>(ext[2])) == 'g';
}

// Up to kComfyuiSampleFiles PNG files in listing order, depth first when recursive; the walk stops
// at the last one. Unreadable entries and folders are passed over.
std::vector<fs::path> sample_png_files(const fs::path& root, bool recursive) {
  std::vector<fs::path> out;
  std::error_code ec;
  // Returns true once the sample is full, so the loops below break before they advance the
  // iterator and read more of the disk.
  auto take = [&](const fs::directory_entry& entry) {
    if (is_sampled_png(entry)) out.push_back(entry.path());
    return out.size() >= kComfyuiSampleFiles;
  };
  // A failure to open the root, or an error while advancing, ends the walk through `ec` and keeps
  // the files found so far; nothing is thrown for it.
  if (recursive) {
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec))
      if (take(*it)) break;
  } else {
    fs::directory_iterator it(root, ec), end;
    for (; !ec && it != end; it.increment(ec))
      if (take(*it)) break;
  }
  return out;
}

// All five keys are set before the node is looked at, so a malformed node still gives a complete
// entry. compare_prompt_nodes depends on "has_text" and "node_id" being there.
core::Json node_entry(const std::string& id, const core::Json& node) {
  core::Json entry = core::Json::object();
  entry["node_id"] = id;
  entry["node_type"] = "Unknown";
  entry["has_text"] = false;
  entry["field"] = nullptr;
  entry["sample_text"] = nullptr;
  if (!node.is_object()) return entry;
  if (auto t = node.find("class_type"); t != node.end() && t->is_string()) entry["node_type"] = *t;
  auto inputs = node.find("inputs");
  if (inputs == node.end() || !inputs->is_object()) return entry;
  for (std::string_view name : kPromptInputs) {
    auto v = inputs->find(std::string(name));
    if (v == inputs->end() || !v->is_string()) continue;  // a link to another node is an array
    const std::string_view trimmed = trim_unicode(v->get_ref<const std::string&>());
    // A blank input does not end the search: with "text" as spaces and "clip_l" as "cat", the
    // entry reports "clip_l".
    if (trimmed.empty()) continue;
    entry["has_text"] = true;
    entry["field"] = name;
    entry["sample_text"] = prompt_preview(trimmed);
    break;
  }
  return entry;
}

}  // namespace

std::string prompt_preview(std::string_view text, std::size_t limit) {
  text = trim_unicode(text);
  if (text.size() <= limit) return std::string(text);
  // Steps back over UTF-8 continuation bytes so no character is split. With limit 200 and a
  // two-byte character at bytes 199 and 200, cut falls to 199. The dots come on top of the limit,
  // so a result can reach 203 bytes.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

void collect_graph_nodes(std::string_view graph_text, std::vector<core::Json>& entries,
                         std::vector<std::string>& seen) {
  // With exceptions turned off, bad JSON comes back as a discarded value, so one damaged file does
  // not stop the scan.
  auto graph = core::Json::parse(graph_text, nullptr, false);
  if (graph.is_discarded() || !graph.is_object()) return;
  // The object's keys come in ascending byte order.
  for (const auto& [id, node] : graph.items()) {
    // Ids are compared across all sampled files, and the first file wins: if two different graphs
    // both use id "6", only the earlier one's node is listed.
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(id);
    entries.push_back(node_entry(id, node));
  }
}

// Ids compare as text, so "10" sorts before "9". Both arguments must come from node_entry, since
// the const lookups need their keys to exist.
bool compare_prompt_nodes(const core::Json& a, const core::Json& b) {
  const bool ta = a["has_text"].get<bool>(), tb = b["has_text"].get<bool>();
  if (ta != tb) return ta;
  return a["node_id"].get_ref<const std::string&>() < b["node_id"].get_ref<const std::string&>();
}

core::Json collect_comfyui_prompt_nodes(const db::LibraryContext& library, std::int64_t directory_id) {
  std::string path;
  bool recursive = true;
  std::optional<std::string> prompt_ids, negative_ids;
  {
    // The inner scope lets go of the connection before the slow directory walk and PNG reads. It
    // is taken outside the try, so a pool failure is not turned into "Directory not found".
    auto conn = library.pool.get();
    try {
      auto st = conn->prepare_cached(
          "SELECT path, recursive, comfyui_prompt_node_ids, comfyui_negative_node_ids FROM watch_directories "
          "WHERE id = ?1");
      st.bind(1, directory_id);
      if (!st.step()) throw core::AppError::not_found("Directory not found");
      path = st.get<std::string>(0);
      recursive = st.get<bool>(1);
      prompt_ids = st.get<std::optional<std::string>>(2);
      negative_ids = st.get<std::optional<std::string>>(3);
    } catch (const core::AppError&) {
      throw core::AppError::not_found("Directory not found");
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    throw core::AppError::bad_request("Directory path does not exist");

  const std::vector<fs::path> samples = sample_png_files(path, recursive);
  std::vector<core::Json> entries;
  std::vector<std::string> seen;
  for (const fs::path& file : samples) {
    metadata::PngTextRead read = metadata::read_png_text_chunks(file);
    // Files that cannot be read or have no "prompt" text add no nodes but still count in
    // "samples_scanned".
    if (read.error) continue;
    auto prompt = read.map.find("prompt");
    if (prompt == read.map.end()) continue;
    collect_graph_nodes(prompt->second, entries, seen);
  }
  std::stable_sort(entries.begin(), entries.end(), compare_prompt_nodes);

  core::Json config = core::Json::object();
  config["comfyui_negative_node_ids"] = metadata::parse_node_id_list(negative_ids);
  config["comfyui_prompt_node_ids"] = metadata::parse_node_id_list(prompt_ids);
  core::Json answer = core::Json::object();
  answer["current_config"] = std::move(config);
  answer["nodes"] = std::move(entries);
  answer["samples_scanned"] = samples.size();
  return answer;
}

void check_metadata_format(const std::optional<std::string>& format) {
  // An absent format is valid: it means the stored one is left alone.
  if (!format) return;
  if (std::find(kMetadataFormats.begin(), kMetadataFormats.end(), *format) != kMetadataFormats.end()) return;
  throw core::AppError::bad_request(
      fmt::format("Invalid metadata_format '{}'. Must be one of: {}", *format, fmt::join(kMetadataFormats, ", ")));
}

core::Json write_comfyui_config(const db::LibraryContext& library, std::int64_t directory_id,
                                const ComfyuiConfigUpdate& update) {
  auto conn = library.pool.get();
  std::vector<std::string> assignments;
  std::vector<db::SqlValue> values;
  // The value is pushed first, so values.size() is its 1-based parameter number. With only the
  // negative ids and the format present, they become ?1 and ?2, and the directory id added last
  // becomes ?3. A present but empty string is written, not skipped.
  auto assign = [&](const char* column, const std::optional<std::string>& value) {
    if (!value) return;
    values.emplace_back(*value);
    assignments.push_back(fmt::format("{} = ?{}", column, values.size()));
  };
  assign("comfyui_prompt_node_ids", update.comfyui_prompt_node_ids);
  assign("comfyui_negative_node_ids", update.comfyui_negative_node_ids);
  assign("metadata_format", update.metadata_format);
  if (assignments.empty()) throw core::AppError::bad_request("No fields to update");
  values.emplace_back(directory_id);
  // Only fixed column names reach the text; every value is bound.
  auto st = conn->prepare(fmt::format("UPDATE watch_directories SET {} WHERE id = ?{}", fmt::join(assignments, ", "),
                                      values.size()));
  st.bind_values(values);
  // SQLite counts a matched row even when its values stay the same, so zero means that no row has
  // this id.
  if (st.run() == 0) throw core::AppError::not_found("Directory not found");

  // Null here means the field was not sent, not that the column is empty.
  auto echo = [](const std::optional<std::string>& v) { return v ? core::Json(*v) : core::Json(nullptr); };
  core::Json answer = core::Json::object();
  answer["comfyui_negative_node_ids"] = echo(update.comfyui_negative_node_ids);
  answer["comfyui_prompt_node_ids"] = echo(update.comfyui_prompt_node_ids);
  answer["id"] = directory_id;
  answer["metadata_format"] = echo(update.metadata_format);
  answer["updated"] = true;
  return answer;
}

}  // namespace tessara::services

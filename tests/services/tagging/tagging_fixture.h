/*
 * Sets up and reads back the rows a tagging test needs, split over two kinds of database: watched
 * folders and tags go through conn(), images, files and tag links through dir_conn(dir). A test
 * adds a directory first, because its id selects the database for the images, then images and
 * tags, and joins them with link(). The read helpers turn the result into plain strings and
 * numbers to compare.
 */
#pragma once
// A primary library with watched folders, images and files on disk, and the two tagging add-ons
// answered by fakes the test sets: run state and base URL per add-on id.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "db/library.h"
#include "core/app_state.h"
#include "services/tagging/sidecar_addons.h"
#include "services/tasks/task_fixture.h"
#include "support/test_env.h"

namespace tessara::services::testing {

class TaggingFixture : public TaskFixture {
 public:
  // Both lambdas capture this and look in the maps at each call, so a test can change an add-on's
  // state after construction, and the fixture must outlive the calls.
  TaggingFixture() {
    auto addons = std::make_shared<SidecarAddons>();
    addons->status = [this](std::string_view id) {
      auto it = addon_states.find(std::string(id));
      if (it == addon_states.end()) return SidecarAddonStatus{};
      // The flag is true for the exact text "Running"; "Stopped" gives false together with that
      // text.
      return SidecarAddonStatus{it->second == "Running", it->second};
    };
    addons->base_url = [this](std::string_view id) -> std::optional<std::string> {
      auto it = addon_urls.find(std::string(id));
      if (it == addon_urls.end()) return std::nullopt;
      return it->second;
    };
    state->sidecar_addons = addons;
  }

  // Debug text of each add-on's state ("Running", "Stopped", ...); absent: NotInstalled.
  std::map<std::string, std::string> addon_states;
  std::map<std::string, std::string> addon_urls;

  void run_addon(std::string_view id, const std::string& url) {
    addon_states[std::string(id)] = "Running";
    addon_urls[std::string(id)] = url;
  }

  // A watch_directories row with its flags; returns its id.
  std::int64_t add_directory(const std::filesystem::path& path, bool auto_tag = true, bool enabled = true,
                             bool auto_age_detect = false) {
    auto c = conn();
    c->execute(
        "INSERT INTO watch_directories (path, name, auto_tag, enabled, auto_age_detect) VALUES (?1, ?2, ?3, ?4, ?5)",
        path.string(), path.filename().string(), auto_tag, enabled, auto_age_detect);
    return c->last_insert_rowid();
  }

  // An images row with one file row; the file is written when `on_disk`. Returns the image id.
  std::int64_t add_image(std::int64_t dir, const std::filesystem::path& path, bool on_disk = true,
                         bool file_exists = true, const std::string& file_status = "available") {
    if (on_disk) tessara::testing::write_file(path, "x");
    auto c = dir_conn(dir);
    const std::string name = path.filename().string();
    // The path is stored as the hash, so different paths get different values even when no file is
    // written.
    c->execute("INSERT INTO images (filename, file_hash) VALUES (?1, ?2)", name, path.string());
    const std::int64_t id = c->last_insert_rowid();
    std::string ext = path.extension().string();
    // path::extension() keeps the dot: "a.png" gives ".png", stored as "png".
    if (!ext.empty()) ext.erase(0, 1);
    c->execute(
        "INSERT INTO image_files (image_id, original_path, file_extension, file_exists, file_status) "
        "VALUES (?1, ?2, ?3, ?4, ?5)",
        id, path.string(), ext, file_exists, file_status);
    return id;
  }

  std::int64_t add_tag(const std::string& name, const std::string& category = "general") {
    auto c = conn();
    c->execute("INSERT INTO tags (name, category) VALUES (?1, ?2)", name, category);
    return c->last_insert_rowid();
  }
  // The tag id belongs to the library while the row goes into the directory database, so this
  // accepts an id that has no tag yet. It does not recount post_count.
  void link(std::int64_t dir, std::int64_t image, std::int64_t tag, bool manual, std::optional<double> confidence) {
    dir_conn(dir)->execute("INSERT INTO image_tags (image_id, tag_id, confidence, is_manual) VALUES (?1, ?2, ?3, ?4)",
                           image, tag, confidence, manual ? 1 : 0);
  }

  // "name:category:confidence:manual" of the image's links, by tag name.
  std::string links_of(std::int64_t dir, std::int64_t image) {
    // Names and links live in different databases, so they are matched here by tag id instead of
    // by a SQL join.
    std::map<std::int64_t, std::string> names, categories;
    {
      auto c = conn();
      auto st = c->prepare("SELECT id, name, category FROM tags");
      while (st.step()) {
        names[st.get<std::int64_t>(0)] = st.get<std::string>(1);
        categories[st.get<std::int64_t>(0)] = st.get<std::string>(2);
      }
    }
    std::map<std::string, std::string> rows;
    auto c = dir_conn(dir);
    auto st = c->prepare("SELECT tag_id, confidence, is_manual FROM image_tags WHERE image_id = ?1");
    st.bind(1, image);
    while (st.step()) {
      const auto tag = st.get<std::int64_t>(0);
      const auto conf = st.get<std::optional<double>>(1);
      // The map key sorts the output by name. An id without a tag row yields empty name and
      // category, as in "::0.5:0", and several such links would share one entry.
      rows[names[tag]] = names[tag] + ":" + categories[tag] + ":" + (conf ? fmt::format("{}", *conf) : "null") + ":" +
                         std::to_string(st.get<std::int64_t>(2));
    }
    std::string out;
    for (auto& [name, text] : rows) out += (out.empty() ? "" : " ") + text;
    return out;
  }

  std::int64_t post_count(const std::string& name) {
    return conn()->query_one<std::int64_t>("SELECT post_count FROM tags WHERE name = ?1", name);
  }
  std::int64_t tag_rows() { return conn()->query_one<std::int64_t>("SELECT COUNT(*) FROM tags"); }
  bool has_tag(const std::string& name) {
    return conn()->query_one<std::int64_t>("SELECT COUNT(*) FROM tags WHERE name = ?1", name) == 1;
  }
};

}  // namespace tessara::services::testing

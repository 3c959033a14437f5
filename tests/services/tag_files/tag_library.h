#pragma once
// A primary library whose watched folders are added and scanned by the program itself, with
// pictures made through libvips, and small readers of the tags the catalogue holds.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "core/json.h"
#include "db/directory_db.h"
#include "services/library/watch_directories.h"
#include "services/tag_files/sidecar_planning.h"
#include "services/tasks/scan_directory.h"
#include "services/tasks/task_fixture.h"
#include "support/image_fixtures.h"

namespace tessara::services::tag_files::testing {

namespace fs = std::filesystem;

class TagLibrary : public services::testing::TaskFixture {
 public:
  TagLibrary() : base_(fs::canonical(files())) {}

  // A folder beside the watched ones (not watched itself).
  fs::path dir(const std::string& name) const {
    fs::create_directories(base_ / name);
    return base_ / name;
  }

  // A picture whose content differs from every other one this fixture made.
  void picture(const fs::path& path) {
    fs::create_directories(path.parent_path());
    const auto n = static_cast<std::uint8_t>(++pictures_);
    tessara::testing::write_solid(path, 8 + pictures_ % 50, 8 + pictures_ / 50,
                                  {n, static_cast<std::uint8_t>(255 - n), static_cast<std::uint8_t>(n * 7), 255});
  }

  // Adds the folder as a watched directory as the program does, then scans it; returns its id.
  std::int64_t watch(const fs::path& folder) {
    WatchDirectoryFields fields;
    fields.path = folder.string();
    const core::Json answer = services::testing::run_coroutine(services::add_watch_directory(state, fields));
    const auto id = answer.at("id").get<std::int64_t>();
    scan(id, folder);
    return id;
  }
  void scan(std::int64_t id, const fs::path& folder) {
    run_directory_scan(*state, library(), fs::canonical(folder).string(), id, true, false, true);
  }

  std::int64_t image_of(std::int64_t directory_id, const fs::path& file) {
    return dir_conn(directory_id)
        ->query_one<std::int64_t>("SELECT image_id FROM image_files WHERE original_path = ?1", file.string());
  }

  // The names an image is linked to.
  std::set<std::string> tags_of(std::int64_t directory_id, std::int64_t image_id) {
    std::set<std::string> names;
    auto dir = dir_conn(directory_id);
    auto ids = dir->prepare("SELECT tag_id FROM image_tags WHERE image_id = ?1");
    ids.bind(1, image_id);
    auto lib = conn();
    while (ids.step()) {
      names.insert(lib->query_one<std::string>("SELECT name FROM tags WHERE id = ?1", ids.get<std::int64_t>(0)));
    }
    return names;
  }

  std::int64_t post_count(const std::string& name) {
    return conn()->query_one<std::int64_t>("SELECT post_count FROM tags WHERE name = ?1", name);
  }

  SidecarPlan plan(std::vector<DirectorySelection> selections, const PlanOptions& options = {}) {
    return plan_sidecar_targets(*state->libraries, selections, options);
  }
  // The group whose tag file has this name.
  static const StemGroup& group_named(const SidecarPlan& plan, const std::string& file_name) {
    for (const auto& [key, g] : plan.groups) {
      if (g.sidecar_path.filename() == file_name) return g;
    }
    throw std::runtime_error("no group " + file_name);
  }

 private:
  fs::path base_;
  int pictures_ = 0;
};

}  // namespace tessara::services::tag_files::testing

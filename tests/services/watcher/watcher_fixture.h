#pragma once
// A primary library with a watched folder, a running async runtime and a directory watcher handle
// with short waits, for the watcher tests.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime.h"
#include "services/library/importer.h"
#include "services/tasks/task_fixture.h"
#include "services/watcher/directory_watcher.h"
#include "support/image_fixtures.h"

namespace tessara::services::testing {

inline WatcherOptions short_waits() {
  WatcherOptions o;
  o.settle_wait = std::chrono::milliseconds(20);
  o.stability_interval = std::chrono::milliseconds(20);
  o.unstable_wait = std::chrono::milliseconds(20);
  o.retry_delay = std::chrono::milliseconds(20);
  o.parent_poll = std::chrono::milliseconds(50);
  return o;
}

class WatcherFixture : public ::testing::Test, public TaskFixture {
 public:
  explicit WatcherFixture(WatcherOptions options = short_waits()) : runtime_(2) {
    // Every import goes through the real importer, counted.
    options.import = [this](const core::AppState& s, const db::LibraryContext& lib, const std::string& path,
                            std::int64_t id) {
      {
        std::lock_guard lock(imports_mu_);
        imported_paths_.push_back(path);
      }
      return import_file(s, lib, path, id, true);
    };
    watcher = std::make_shared<DirectoryWatcher>(DirectoryWatcher{
        state, std::make_shared<WatchMap>(runtime_.executor(), std::move(options)),
        std::make_shared<ParentFolderMap>(), std::make_shared<WatcherStopChannel>()});
  }
  ~WatcherFixture() {
    watcher.reset();
    runtime_.stop();
  }

  // A watch_directories row with every flag given; returns its id.
  std::int64_t add_directory(const std::filesystem::path& path, bool recursive = true, bool show_images = true,
                             bool show_videos = true, bool show_music = true) {
    auto c = conn();
    c->execute(
        "INSERT INTO watch_directories (path, name, recursive, show_images, show_videos, show_music) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        path.string(), path.filename().string(), recursive, show_images, show_videos, show_music);
    const auto id = c->last_insert_rowid();
    dir_conn(id);  // the directory's database with its schema
    return id;
  }

  std::int64_t count(std::int64_t directory_id, const std::string& sql, const std::string& arg) {
    return dir_conn(directory_id)->query_one<std::int64_t>(sql, arg);
  }
  std::int64_t file_rows(std::int64_t directory_id, const std::filesystem::path& path) {
    return count(directory_id, "SELECT COUNT(*) FROM image_files WHERE original_path = ?1", path.string());
  }
  std::int64_t tasks_of(const std::string& type) {
    return conn()->query_one<std::int64_t>("SELECT COUNT(*) FROM task_queue WHERE task_type = ?1", type);
  }

  boost::asio::any_io_executor executor() { return runtime_.executor(); }

  std::shared_ptr<DirectoryWatcher> watcher;
  // The paths handed to the import step so far (a path may come twice: create and close-write).
  std::vector<std::string> imported_paths() {
    std::lock_guard lock(imports_mu_);
    return imported_paths_;
  }
  std::size_t imports() { return imported_paths().size(); }

 private:
  std::mutex imports_mu_;
  std::vector<std::string> imported_paths_;
  core::Runtime runtime_;
};

}  // namespace tessara::services::testing

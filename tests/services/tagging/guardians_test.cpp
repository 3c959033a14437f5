// The tag and age guardians: which images the sweeps queue, in what portions, and the loops' lines.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "services/tagging/guardians.h"
#include "services/tagging/tagging_fixture.h"
#include "services/tasks/task_payload.h"

namespace tessara::services {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Runs the tag and age sweeps against real catalogue rows and checks the tasks they leave in the
// queue table. The first tests call one tag sweep at a time and pass the same cursors back in,
// because the position reached in the images lives there. The later ones run both guardian loops
// on a thread of their own until the shared running flag is cleared. Between sweeps the waiting
// tasks are marked as completed, since an image with a waiting task is not queued a second time.
class Guardians : public ::testing::Test, public testing::TaggingFixture {
 protected:
  // Image ids of the waiting tag tasks.
  std::set<std::int64_t> queued_images(const std::string& type = "tag") {
    // Only the image id is kept, so images with the same id in two directories would fall together
    // here.
    std::set<std::int64_t> out;
    auto c = conn();
    auto st = c->prepare("SELECT payload FROM task_queue WHERE task_type = ?1 AND status = 'pending'");
    st.bind(1, type);
    while (st.step()) out.insert(Json::parse(st.get<std::string>(0)).at("image_id").get<std::int64_t>());
    return out;
  }
  // Lets the tasks end as a tagging that stored nothing would.
  void finish_all() { conn()->execute("UPDATE task_queue SET status = 'completed'"); }

  core::log::Capture logs;
};

TEST_F(Guardians, SweepsPageThroughUntaggedImagesByIdAtMostFiftyRowsEach) {
  const std::int64_t dir = add_directory(folder());
  for (int i = 0; i < 60; ++i) add_image(dir, folder() / fmt::format("old{:02}.png", i), false);
  TagSweepCursors cursors;
  // Of the 60 images the first sweep takes ids 1 to 50 and the cursors remember where it stopped.
  EXPECT_EQ(tag_guardian_sweep(*state, cursors), 50u);
  for (int i = 0; i < 5; ++i) add_image(dir, folder() / fmt::format("new{}.png", i), false);
  // The images stay untagged, but their tasks no longer wait. The next look at the queue therefore
  // shows the second portion alone.
  finish_all();

  // Ten old images, 51 to 60, and the five new ones, 61 to 65. New rows are met in the same walk
  // because it goes on by id.
  EXPECT_EQ(tag_guardian_sweep(*state, cursors), 15u);
  const auto second = queued_images();
  for (std::int64_t id = 61; id <= 65; ++id) EXPECT_TRUE(second.count(id)) << id;
  EXPECT_EQ(*second.begin(), 51);

  // The short portion started the walk over: the next sweep begins at the lowest id again.
  finish_all();
  // Images 1 to 50 are queued again although they have completed tasks, so a finished task does
  // not block a new one.
  EXPECT_EQ(tag_guardian_sweep(*state, cursors), 50u);
  EXPECT_EQ(*queued_images().begin(), 1);

  // The payload names the library by its uuid and carries the folder and the file.
  auto c = conn();
  const Json payload = Json::parse(
      c->query_one<std::string>("SELECT payload FROM task_queue WHERE status = 'pending' ORDER BY id LIMIT 1"));
  // The whole object is compared, so an additional member in the payload would fail here as well.
  EXPECT_EQ(payload, (Json{{"directory_id", dir},
                           {"directory_path", folder().string()},
                           {"image_id", 1},
                           {"image_path", (folder() / "old00.png").string()},
                           {"library_id", primary_uuid()}}));
}

TEST_F(Guardians, SweepLeavesOutWhatMustNotBeTagged) {
  const std::int64_t dir = add_directory(folder());
  const std::int64_t plain = add_image(dir, folder() / "a.png", false);
  add_image(dir, folder() / "clip.mp4", false);
  add_image(dir, folder() / "clip.WEBM", false);
  add_image(dir, folder() / "missing.png", false, false);
  add_image(dir, folder() / "offline.png", false, true, "drive_offline");
  const std::int64_t manual = add_image(dir, folder() / "manual.png", false);
  // One link is enough to keep this image out of the sweep.
  link(dir, manual, add_tag("m"), true, std::nullopt);
  // A file row whose extension column says nothing is still judged by its path.
  const std::int64_t unmarked = add_image(dir, folder() / "x.mkv", false);
  dir_conn(dir)->execute("UPDATE image_files SET file_extension = NULL WHERE image_id = ?1", unmarked);

  // Each of the two directories has just one switch off, automatic tagging or the directory
  // itself, so either one alone must keep its image out.
  for (auto [path, auto_tag, enabled] : {std::tuple{"no_auto", false, true}, {"disabled", true, false}}) {
    const std::int64_t d = add_directory(files() / path, auto_tag, enabled);
    add_image(d, files() / path / "a.png");
  }
  // Neither this folder nor its parent exists, so the sweep has to pass over the directory as a
  // whole.
  const std::int64_t offline = add_directory("offline-drive-that-is-not-here/photos");
  add_image(offline, "offline-drive-that-is-not-here/photos/a.png", false);

  TagSweepCursors cursors;
  // One task in all: a wrong pick from any of the directories would raise this number, even where
  // its image id equals that of the plain picture.
  EXPECT_EQ(tag_guardian_sweep(*state, cursors), 1u);
  EXPECT_EQ(queued_images(), std::set<std::int64_t>{plain});
}

TEST_F(Guardians, AFolderOnAnUnpluggedDiskIsPassedOver) {
  // A temporary folder stands in for /mnt; its disk went after the images were catalogued.
  const fs::path mnt = files() / "mnt";
  const fs::path unplugged = mnt / "disk" / "photos";
  const fs::path missing = files() / "home" / "photos";
  fs::create_directories(unplugged);
  // Only the parent is created. In the end both photo folders are absent, and what sets them apart
  // is that one lies below a mount root.
  fs::create_directories(missing.parent_path());
  const std::int64_t away = add_directory(unplugged);
  const std::int64_t on_disk = add_directory(missing);
  add_image(away, unplugged / "a.png", false);
  add_image(on_disk, missing / "b.png", false);
  // The mount root stays and the disk's folder below it goes, together with the photos.
  fs::remove_all(mnt / "disk");
  // Reads the directory instead of the image, since the question here is which folder was swept.
  const auto queued_directories = [&] {
    std::set<std::int64_t> out;
    auto c = conn();
    auto st = c->prepare("SELECT json_extract(payload, '$.directory_id') FROM task_queue WHERE status = 'pending'");
    while (st.step()) out.insert(st.get<std::int64_t>(0));
    return out;
  };

  TagSweepCursors cursors;
  // The folder missing from the ordinary disk is still swept, the one below the mount root is not.
  EXPECT_EQ(tag_guardian_sweep(*state, cursors, MountRoots{{mnt}}), 1u);
  EXPECT_EQ(queued_directories(), std::set<std::int64_t>{on_disk});
  // The same folder counts as reachable where its parent is no mount root.
  finish_all();
  // Both images count this time because the earlier task was finished first; left waiting, it
  // would have been a duplicate and the answer 1.
  EXPECT_EQ(tag_guardian_sweep(*state, cursors, MountRoots{{}}), 2u);
  EXPECT_EQ(queued_directories(), (std::set<std::int64_t>{away, on_disk}));
}

TEST_F(Guardians, PrimaryNamedOrAbsentCountsAsTheSameLibrary) {
  const std::int64_t dir = add_directory(folder());
  const std::int64_t a = add_image(dir, folder() / "a.png", false);
  const std::int64_t b = add_image(dir, folder() / "b.png", false);
  add_image(dir, folder() / "c.png", false);
  insert_row("tag", Json{{"directory_id", dir}, {"image_id", a}, {"library_id", "primary"}}.dump());
  insert_row("tag", Json{{"directory_id", dir}, {"image_id", b}}.dump());
  TagSweepCursors cursors;
  // The sweep writes the library's uuid into its own payloads, yet it must recognise the waiting
  // rows that say "primary" or nothing. Only the third image is new.
  EXPECT_EQ(tag_guardian_sweep(*state, cursors), 1u);
  // Two rows put in by hand and one from the sweep.
  EXPECT_EQ(count_rows(), 3);
}

TEST_F(Guardians, LoopsSweepWhileTheAddOnRunsEvenWhenPausedAndCountNewTasksOnly) {
  const std::int64_t dir = add_directory(folder(), true, true, true);
  for (const char* name : {"a.png", "b.png", "c.png", "d.png", "e.png"}) add_image(dir, folder() / name);
  // Two images already wait for tagging: the sweep meets them as duplicates.
  for (std::int64_t image : {1, 2})
    insert_row("tag", Json{{"directory_id", dir}, {"image_id", image}, {"library_id", primary_uuid()}}.dump());
  state->task_queue->paused->store(true);
  // Has to be set before the loops start, as they run only while it is true.
  state->task_queue->running->store(true);
  run_addon(kAutoTaggerAddonId, "http://127.0.0.1:9");
  run_addon(kAgeDetectorAddonId, "http://127.0.0.1:9");

  // Short waits let several cycles pass within the test, which the check for a single log line
  // needs.
  const GuardianTimings fast{std::chrono::milliseconds(20), std::chrono::milliseconds(20), std::chrono::milliseconds(20)};
  boost::asio::io_context io;
  boost::asio::co_spawn(io, tag_guardian(state, state->task_queue->running, fast), boost::asio::detached);
  boost::asio::co_spawn(io, age_guardian(state, state->task_queue->running, fast), boost::asio::detached);
  std::thread runner([&] { io.run(); });
  // Waits for both loops: 3 new tag tasks, the 5 images less the 2 already waiting, and 5 age
  // tasks.
  const bool swept = testing::eventually([&] {
    return logs.contains("[TagGuardian] Queued 3 tag tasks for untagged images") && queued_images("age_detect").size() == 5;
  });
  // Cleared before anything is checked, so that both loops end, io.run returns and the thread can
  // be joined even if the wait ran out.
  state->task_queue->running->store(false);
  runner.join();
  EXPECT_TRUE(swept);
  EXPECT_EQ(logs.count("[TagGuardian] Queued"), 1u) << "later sweeps found only duplicates";
  // The two rows put in by hand and the three queued by the sweep, with no image twice.
  EXPECT_EQ(queued_images().size(), 5u);
  EXPECT_TRUE(logs.contains("[TaskQueue] Tag guardian started"));
  EXPECT_TRUE(logs.contains("[TaskQueue] Tag guardian stopped"));
  EXPECT_TRUE(logs.contains("[TaskQueue] Age guardian stopped"));
}

TEST_F(Guardians, StoppedAddOnsAreNotSwept) {
  const std::int64_t dir = add_directory(folder(), true, true, true);
  add_image(dir, folder() / "a.png");
  addon_states[std::string(kAutoTaggerAddonId)] = "Stopped";
  // Counts the cycles by the guardians' questions about their add-ons.
  auto asked = std::make_shared<std::atomic<int>>(0);
  // The original function is kept so that the wrapper counts the question and still gives the real
  // answer.
  auto inner = state->sidecar_addons->status;
  state->sidecar_addons->status = [asked, inner](std::string_view id) {
    // The loops ask on the runner thread while the test reads the count on its own, hence the
    // atomic.
    ++*asked;
    return inner(id);
  };
  state->task_queue->running->store(true);
  const GuardianTimings fast{std::chrono::milliseconds(5), std::chrono::milliseconds(5), std::chrono::milliseconds(5)};
  boost::asio::io_context io;
  boost::asio::co_spawn(io, tag_guardian(state, state->task_queue->running, fast), boost::asio::detached);
  boost::asio::co_spawn(io, age_guardian(state, state->task_queue->running, fast), boost::asio::detached);
  std::thread runner([&] { io.run(); });
  // Six questions from two loops mean that at least one loop has asked three times, so the empty
  // queue below is not just a loop that had no time to sweep. A failed wait must not leave the
  // test here, because the thread still has to be joined.
  EXPECT_TRUE(testing::eventually([&] { return asked->load() >= 6; }));
  state->task_queue->running->store(false);
  runner.join();
  EXPECT_EQ(count_rows(), 0);
}

}  // namespace
}  // namespace tessara::services

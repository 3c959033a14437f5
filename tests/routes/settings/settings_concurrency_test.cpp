// Many writers of different settings sections at once: no change is lost and no reader ever sees a
// partial file.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "settings_fixture.h"

namespace tessara::routes::settings::testing {
namespace {

using core::Json;

// Each writer adds keys of its own to one shared file. If two saves read the same old content, the
// later one would erase the earlier one's key, and the checks at the end would miss it.
TEST(SettingsConcurrency, ParallelSectionWritersLoseNothingAndReadersSeeWholeFiles) {
  SettingsServer s;
  constexpr int kThreads = 3;
  constexpr int kEach = 8;
  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};

  auto writer = [&](int t) {
    for (int i = 0; i < kEach; ++i) {
      // Unique per thread and round: thread 1 in round 3 writes s1_3, k1_3 and extra_1_3.
      const std::string tag = std::to_string(t) + "_" + std::to_string(i);
      if (s.post("/api/settings/saved-searches", Json{{"name", "s" + tag}, {"filters", {{"n", tag}}}}.dump()).status != 200) ++failures;
      if (s.post("/api/settings/video-playback", Json{{"k" + tag, i}}.dump()).status != 200) ++failures;
      if (s.post("/api/settings", Json{{"extra_" + tag, i}}.dump()).status != 200) ++failures;
      // All writers set this same key, so its final value depends on timing; the end of the test
      // checks only that it is a boolean.
      if (s.post("/api/settings/family-mode", Json{{"auto_lock_on_start", i % 2 == 0}}.dump()).status != 200) ++failures;
    }
  };
  // Plain integers suffice: only the reader thread changes them, and the main thread reads them
  // after joining it.
  int reads = 0;
  int partial = 0;
  auto reader = [&] {
    // Bounded: stops with the writers, or after a fixed number of rounds.
    for (int round = 0; round < 2000 && writing.load(); ++round) {
      Reply r = s.get("/api/settings");
      // With exceptions turned off, a cut-off text parses to a discarded value, which is not an
      // object and so counts as partial.
      const Json answer = Json::parse(r.body, nullptr, false);
      if (r.status != 200 || !answer.is_object() || answer.value("library_uuid", "") != s.primary_uuid()) ++partial;
      const Json file = Json::parse(tessara::testing::read_file(s.settings_file()), nullptr, false);
      if (!file.is_object() || file.value("library_uuid", "") != s.primary_uuid()) ++partial;
      ++reads;
    }
  };

  std::thread read_thread(reader);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) writers.emplace_back(writer, t);
  for (auto& w : writers) w.join();
  // Cleared only after every writer has finished, so the reader overlaps the writes and then ends.
  writing = false;
  read_thread.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(partial, 0);
  const Json file = s.stored();
  std::set<std::string> names;
  for (const auto& entry : file["saved_searches"]) names.insert(entry["name"].get<std::string>());
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      const std::string tag = std::to_string(t) + "_" + std::to_string(i);
      EXPECT_TRUE(names.contains("s" + tag)) << tag;
      // The default -1 lies outside the written values 0 to 7, so a lost key cannot pass as a
      // match.
      EXPECT_EQ(file["video_playback"].value("k" + tag, -1), i) << tag;
      EXPECT_EQ(file.value("extra_" + tag, -1), i) << tag;
    }
  }
  EXPECT_EQ(file["video_playback"]["desktop_player_mode"], "react");
  EXPECT_TRUE(file["family_mode"]["auto_lock_on_start"].is_boolean());
}

}  // namespace
}  // namespace tessara::routes::settings::testing

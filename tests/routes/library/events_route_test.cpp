#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <thread>

#include "core/events.h"
#include "core/log.h"
#include "library_server.h"
#include "support/image_fixtures.h"

namespace tessara::routes::library::testing {
namespace {

using namespace std::chrono_literals;

// What a stream had when a wait gave up, for the failure message.
std::string told(const EventClient& client) { return core::Json(types_of(events_of(client.seen()))).dump(); }

void emit(DirectoryServer& s, const std::string& type, core::Json data) {
  core::emit_event(s.state().events->library_events, type, std::move(data));
}

TEST(LibraryEventsRoute, GreetsThenStreamsAScanInOrderWithKeepAlivesAndNoReplay) {
  LibraryRouteOptions options;
  options.keep_alive = 300ms;
  auto s = library_server(options);
  const auto folder = s->make_folder("pictures");
  for (std::uint8_t i = 0; i < 3; ++i) {
    const std::string name = std::string(1, static_cast<char>('a' + i)) + ".png";
    tessara::testing::write_solid(folder / name, 16, 16, {i, 40, 40, 255});
  }
  s->start_workers();

  EventClient client(s->port());
  auto first = client.frames(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(client.head().find("text/event-stream"), std::string::npos);
  EXPECT_NE(client.head().find("no-cache"), std::string::npos);
  EXPECT_TRUE(first[0].starts_with(R"(data: {"timestamp":")")) << first[0];
  EXPECT_TRUE(first[0].ends_with(R"(","type":"connected"})"
                                 "\n\n"))
      << first[0];

  const std::int64_t id = s->add(folder);
  // Keep-alives may interleave; wait until the scan's completion shows.
  const auto scanned = client.frames_until([](std::span<const std::string> frames) {
    const auto types = types_of(events_of(frames));
    return std::count(types.begin(), types.end(), "image_added") == 3 && types.back() == "task_completed";
  });
  ASSERT_TRUE(scanned) << "no scan completion after three images: " << told(client);
  const std::vector<core::Json> events = events_of(*scanned);
  const std::vector<std::string> types = types_of(events);
  EXPECT_EQ(types.front(), "connected");
  EXPECT_EQ(std::count(types.begin(), types.end(), "image_added"), 3) << core::Json(types).dump();
  const auto started = std::find(types.begin(), types.end(), "task_started");
  const auto added = std::find(types.begin(), types.end(), "image_added");
  EXPECT_LT(started, added);
  EXPECT_EQ(types.back(), "task_completed");
  for (const auto& e : events) {
    if (e["type"] == "image_added") {
      EXPECT_EQ(e["data"]["directory_id"], id);
    }
  }
  // Each event's text is compact with its keys in byte order.
  for (const auto& f : client.frames(0, 0ms)) {
    if (f.starts_with("data: ")) {
      std::string expected = "data: ";
      expected += core::dump_compact(events_of(std::span(&f, 1))[0]);
      expected += "\n\n";
      EXPECT_EQ(f, expected);
    }
  }

  // Quiet: a keep-alive comes after the idle interval.
  const std::size_t before_quiet = client.frames(0, 0ms).size();
  EXPECT_TRUE(client.frames_until([&](std::span<const std::string> frames) {
    return frames.size() > before_quiet && frames.back() == ":\n\n";
  })) << "no keep-alive: " << told(client);

  // A later subscriber gets the greeting and then only what is published after it. The scan's
  // background work may still publish meanwhile; nothing sent before is replayed.
  const std::vector<std::string> earlier = client.frames(0, 0ms);
  EventClient late(s->port());
  ASSERT_EQ(late.frames(1).size(), 1u);
  emit(*s, "task_progress", {{"task_id", 1}});
  const auto late_run = late.frames_until([](std::span<const std::string> frames) {
    const auto events = types_of(events_of(frames));
    return !events.empty() && events.back() == "task_progress";
  });
  ASSERT_TRUE(late_run) << "the late subscriber got no task_progress: " << told(late);
  const std::vector<std::string>& late_frames = *late_run;
  const std::vector<std::string> late_events = types_of(events_of(late_frames));
  EXPECT_EQ(late_events.front(), "connected");
  EXPECT_EQ(late_events.back(), "task_progress") << core::Json(late_events).dump();
  for (const auto& f : late_frames) {
    if (f.starts_with("data: ")) {
      EXPECT_EQ(std::count(earlier.begin(), earlier.end(), f), 0) << f;
    }
  }
}

TEST(LibraryEventsRoute, AStalledClientLagsAloneAndTheLossIsLogged) {
  core::log::Capture logs;
  auto s = library_server();
  EventClient stalled(s->port(), 4096);
  EventClient reader(s->port());
  ASSERT_EQ(stalled.frames(1).size(), 1u);
  ASSERT_EQ(reader.frames(1).size(), 1u);

  const int n = 1000;
  const std::string filler(4000, 'x');
  std::size_t got = 0;
  for (int i = 0; i < n; ++i) {
    emit(*s, "task_progress", {{"i", i}, {"filler", filler}});
    // The reader keeps up as it goes; publishing never waits for the stalled one.
    if (i % 50 == 49) got = reader.frames(static_cast<std::size_t>(i + 2), 5s).size();
  }
  got = reader.frames(n + 1).size();
  EXPECT_EQ(got, static_cast<std::size_t>(n + 1));

  // Reading again, the stalled client sees a gap in the sequence.
  std::vector<core::Json> events;
  const auto caught_up = stalled.frames_until([&](std::span<const std::string> frames) {
    if (frames.empty() || !frames.back().starts_with("data: ")) return false;
    const auto last = events_of(frames.last(1))[0];
    return last.contains("data") && last["data"].value("i", -1) == n - 1;
  });
  ASSERT_TRUE(caught_up) << "the stalled client never reached the last event";
  events = events_of(*caught_up);
  EXPECT_EQ(events.back()["data"]["i"], n - 1);
  EXPECT_LT(events.size(), static_cast<std::size_t>(n + 1));
  EXPECT_TRUE(logs.contains("SSE subscriber lagged by ")) << "no lag line";
}

TEST(LibraryEventsRoute, RemoteSubscribersGetOnlyEventsOfDirectoriesTheyMaySee) {
  LibraryRouteOptions options;
  options.visibility_refresh = 200ms;
  auto s = library_server(options);
  const std::int64_t seen = s->add(s->make_folder("seen"));
  const std::int64_t hidden = s->add(s->make_folder("hidden"));
  s->exec(s->primary(), "UPDATE watch_directories SET lan_visible = 0 WHERE id = " + std::to_string(hidden));
  const std::string uuid = s->primary_uuid();
  auto image_added = [&](std::int64_t dir, int image) {
    core::Json d{{"directory_id", dir}, {"image_id", image}};
    d["thumbnail"] = "/api/images/" + std::to_string(image) + "/thumbnail?directory_id=" + std::to_string(dir) +
                     "&library_id=" + uuid;
    return d;
  };

  s->set_caller("192.168.1.20");
  EventClient lan(s->port());
  ASSERT_EQ(lan.frames(1).size(), 1u);
  s->set_caller("127.0.0.1");
  EventClient local(s->port());
  ASSERT_EQ(local.frames(1).size(), 1u);

  emit(*s, "image_added", image_added(hidden, 1));
  emit(*s, "image_added", image_added(seen, 2));
  emit(*s, "directory_added", {{"id", hidden}});
  emit(*s, "image_updated", {{"directory_id", hidden}, {"library_id", "primary"}});
  emit(*s, "image_updated", {{"directory_id", seen}, {"library_id", "no-such-library"}});
  emit(*s, "task_progress", {{"task_id", 5}});
  emit(*s, "task_completed", {{"task_id", 5}});

  EXPECT_EQ(types_of(events_of(local.frames(8))).size(), 8u);
  auto lan_events = events_of(lan.frames(4));
  ASSERT_EQ(lan_events.size(), 4u);
  EXPECT_EQ(lan_events[1]["data"]["image_id"], 2);
  EXPECT_EQ(types_of(lan_events),
            (std::vector<std::string>{"connected", "image_added", "task_progress", "task_completed"}));

  // Made visible: seen after the next re-read.
  s->exec(s->primary(), "UPDATE watch_directories SET lan_visible = 1 WHERE id = " + std::to_string(hidden));
  std::this_thread::sleep_for(300ms);
  emit(*s, "image_added", image_added(hidden, 3));
  auto more = events_of(lan.frames(5));
  ASSERT_EQ(more.size(), 5u);
  EXPECT_EQ(more.back()["data"]["image_id"], 3);

  // The family lock applies at once for directories that are not family-safe.
  s->exec(s->primary(), "UPDATE watch_directories SET family_safe = 0 WHERE id = " + std::to_string(hidden));
  s->state().family_locked.store(true);
  emit(*s, "image_added", image_added(hidden, 4));
  emit(*s, "image_added", image_added(seen, 5));
  auto locked = events_of(lan.frames(6));
  ASSERT_EQ(locked.size(), 6u);
  EXPECT_EQ(locked.back()["data"]["image_id"], 5);
}

// The family lock holds on this machine's stream too: from the moment it is on, events of
// folders that are not family-safe are left out, and they come again once it is off.
TEST(LibraryEventsRoute, ThisMachineWhileLockedGetsOnlyFamilySafeFolders) {
  auto s = library_server();
  const std::int64_t safe = s->add(s->make_folder("safe"));
  const std::int64_t unsafe = s->add(s->make_folder("unsafe"));
  s->exec(s->primary(), "UPDATE watch_directories SET family_safe = 0 WHERE id = " + std::to_string(unsafe));
  const std::string uuid = s->primary_uuid();
  auto image_added = [&](std::int64_t dir, int image) {
    return core::Json{{"directory_id", dir},
                      {"image_id", image},
                      {"thumbnail", "/thumbnails/" + std::to_string(image) + ".webp?library_id=" + uuid}};
  };

  s->set_caller("127.0.0.1");
  EventClient local(s->port());
  ASSERT_EQ(local.frames(1).size(), 1u);
  // The lock is read as the stream sends, so each change waits until the events before it are out.
  emit(*s, "image_added", image_added(unsafe, 1));
  ASSERT_EQ(local.frames(2).size(), 2u);
  s->state().family_locked.store(true);
  emit(*s, "image_added", image_added(unsafe, 2));
  emit(*s, "task_updated", {{"directory_id", unsafe}, {"library_id", uuid}, {"task_id", 7}});
  emit(*s, "image_added", image_added(safe, 3));
  emit(*s, "task_progress", {{"task_id", 8}});
  const auto locked = events_of(local.frames(4));
  ASSERT_EQ(locked.size(), 4u);
  EXPECT_EQ(locked[2]["data"], image_added(safe, 3));
  EXPECT_EQ(locked[3]["type"], "task_progress");
  s->state().family_locked.store(false);
  emit(*s, "image_added", image_added(unsafe, 4));
  const auto unlocked = events_of(local.frames(5));
  ASSERT_EQ(unlocked.size(), 5u);
  EXPECT_EQ(unlocked[4]["data"]["image_id"], 4);
}

// A task's events name its folder, so a folder's work is announced only to the subscribers who may
// see the folder: all of it to this machine, none of the hidden folder's to a caller on the local
// network, nor to this machine while the lock is on.
TEST(LibraryEventsRoute, TaskEventsReachOnlyThoseWhoMaySeeTheTasksFolder) {
  auto s = library_server();
  const std::int64_t seen = s->add(s->make_folder("seen"));
  const std::int64_t hidden = s->add(s->make_folder("hidden"));
  s->exec(s->primary(),
          "UPDATE watch_directories SET lan_visible = 0, family_safe = 0 WHERE id = " + std::to_string(hidden));
  // Every event reaches the bus before any stream, so a subscriber of the bus itself tells when the
  // last task's final event is out. A worker writes a task's outcome before it announces it, so the
  // rows alone cannot tell that; once the bus has every task's final event, an event that names no
  // folder follows all of them on every stream.
  auto bus = s->state().events->library_events.subscribe();
  std::set<std::int64_t> announced;  // tasks whose final event the bus carried
  // Why the bus's subscriber can no longer tell (a missed event might be a task's final one).
  std::string bus_fault;
  auto all_announced = [&] {
    for (;;) {
      auto r = bus.try_recv();
      if (r.status == core::RecvStatus::Lagged) {
        bus_fault = "the bus's subscriber lagged: " + std::to_string(r.lagged) + " events went before it read them";
        return true;
      }
      if (r.status == core::RecvStatus::Closed) {
        bus_fault = "the bus closed";
        return true;
      }
      if (r.status != core::RecvStatus::Value) break;
      const auto event = events_of(std::span(&*r.value, 1));
      if (event.empty()) continue;
      const auto& e = event[0];
      const auto status = e["data"].value("status", std::string());
      if (e["type"] == "task_completed" || (e["type"] == "task_updated" && status != "pending" && status != "processing"))
        announced.insert(e["data"]["task_id"].get<std::int64_t>());
    }
    if (s->query_int(s->primary(), "SELECT COUNT(*) FROM task_queue WHERE status IN ('pending', 'processing')") != 0)
      return false;
    auto conn = s->primary().pool.get();
    auto ids = conn->prepare("SELECT id FROM task_queue");
    while (ids.step())
      if (!announced.contains(ids.get<std::int64_t>(0))) return false;
    return true;
  };
  auto all_run = [&]() -> ::testing::AssertionResult {
    if (!eventually(all_announced)) return ::testing::AssertionFailure() << "the scans did not run";
    if (!bus_fault.empty()) return ::testing::AssertionFailure() << bus_fault;
    emit(*s, "task_progress", {{"task_id", 0}});
    return ::testing::AssertionSuccess();
  };
  // The folders named by a client's task events before that last one ("none" for none).
  auto folders_told = [](EventClient& client) -> std::optional<std::set<std::string>> {
    const auto run = client.frames_until([](std::span<const std::string> frames) {
      if (frames.empty() || !frames.back().starts_with("data: ")) return false;
      const auto last = events_of(frames.last(1))[0];
      return last["type"] == "task_progress" && !last["data"].contains("directory_id");
    });
    if (!run) return std::nullopt;
    std::set<std::string> folders;
    const auto events = events_of(*run);
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
      const auto& e = events[i];
      if (e["type"].get<std::string>().starts_with("task_"))
        folders.insert(e["data"].contains("directory_id") ? e["data"]["directory_id"].dump() : "none");
    }
    return folders;
  };
  const std::set<std::string> both{std::to_string(seen), std::to_string(hidden)}, seen_only{std::to_string(seen)};

  s->set_caller("127.0.0.1");
  EventClient local(s->port());
  ASSERT_EQ(local.frames(1).size(), 1u);
  s->set_caller("192.168.1.20");
  EventClient lan(s->port());
  ASSERT_EQ(lan.frames(1).size(), 1u);
  s->start_workers();
  ASSERT_TRUE(all_run());
  EXPECT_EQ(folders_told(local), both) << told(local);
  EXPECT_EQ(folders_told(lan), seen_only) << told(lan);

  // The same scans again, on this machine while locked.
  s->state().family_locked.store(true);
  s->set_caller("127.0.0.1");
  EventClient locked(s->port());
  ASSERT_EQ(locked.frames(1).size(), 1u);
  s->exec(s->primary(),
          "INSERT INTO task_queue (task_type, payload, priority) SELECT task_type, payload, priority FROM task_queue "
          "WHERE task_type = 'scan_directory'");
  ASSERT_TRUE(all_run());
  EXPECT_EQ(folders_told(locked), seen_only) << told(locked);
}

}  // namespace
}  // namespace tessara::routes::library::testing

/*
 * Runs a TranscodeService against a scripted ffmpeg and checks when a start counts as ready, how
 * it fails, retries or is refused, and which processes and directories remain. run_start drives
 * one start on a private io_context and hands back either the started session or the error text.
 * The two tests that interrupt a start run its io_context on the test thread and call the service
 * from a second thread, which first waits for a file written by the fake tool. Each test declares
 * the fake before the service, so the service is destroyed first. Sessions outlive the loop that
 * started them and have to be stopped before leftovers are checked.
 */
#include "services/streaming/transcode_service.h"

#include <atomic>
#include <csignal>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "core/log.h"
#include "support/test_env.h"
#include "support/tool_fakes.h"
#include "support/transcode_fakes.h"

namespace tessara::services {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tessara::testing::PathFirst;
using tessara::testing::read_file;
using tessara::testing::TempDir;
using tessara::testing::write_script;
using tessara::testing::FakeTranscoder;
using tessara::testing::kPlaylist;
using tessara::testing::kStay;
using tessara::testing::segment_of;

using Outcome = std::variant<TranscodeStart, std::string>;

// Turns the expected failure into a value: a TranscodeStartError becomes its text, while any other
// exception still reaches the completion handler. The options are taken by value because the
// coroutine frame must own them across suspensions; the service is a reference and must outlive
// the coroutine.
asio::awaitable<Outcome> start(TranscodeService& s, TranscodeOptions options = {}) {
  try {
    co_return co_await s.start_hls_transcode("/media/clip.mkv", std::move(options), 0, true, std::nullopt);
  } catch (const TranscodeStartError& e) {
    co_return std::string(e.what());
  }
}

// Blocks until the start has answered. The io_context is destroyed on return, yet a successful
// session stays in the service, so the caller has to stop it.
Outcome run_start(TranscodeService& s, TranscodeOptions options = {}) {
  asio::io_context io;
  std::optional<Outcome> result;
  // The stderr reader of a running ffmpeg keeps the context busy: stop it once the start answered.
  asio::co_spawn(io, start(s, std::move(options)), [&](std::exception_ptr e, Outcome o) {
    // With an exception set, the outcome passed along is only a default value. Rethrowing here
    // carries the exception out of io.run() and fails the test instead of storing that value.
    if (e) std::rethrow_exception(e);
    result = std::move(o);
    io.stop();
  });
  io.run();
  return *result;
}

// Polls `pred` until it holds; the bound only turns a hang into a failure.
bool transcode_eventually(const std::function<bool()>& pred) {
  // The steady clock keeps the bound independent of changes to the system time.
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the deadline: the condition may have come true during the final sleep.
  return pred();
}

// Gives a started session a readable text too, so that comparing it with an expected error fails
// with "(started)" instead of a bad variant access.
std::string transcode_service_error_of(const Outcome& o) {
  if (auto* e = std::get_if<std::string>(&o)) return *e;
  return "(started)";
}

// 1001 bytes is the smallest segment that passes; the table in ReadinessEdges holds the other side
// of the limit, where 1000 bytes ends in a timeout.
TEST(TranscodeService, ReadyOnceTheFirstSegmentPassesOneThousandBytes) {
  FakeTranscoder fake(segment_of(1001) + kPlaylist + kStay);
  TranscodeService service(fake.options());
  core::log::Capture cap;
  Outcome o = run_start(service);
  ASSERT_TRUE(std::holds_alternative<TranscodeStart>(o)) << transcode_service_error_of(o);
  const auto& started = std::get<TranscodeStart>(o);
  EXPECT_EQ(started.stream_id.size(), 36u);
  EXPECT_EQ(started.stream_url, "/api/settings/transcode/stream/" + started.stream_id + "/playlist.m3u8");
  EXPECT_DOUBLE_EQ(started.duration, 4);
  EXPECT_EQ(started.width, 640u);
  EXPECT_EQ(started.height, 480u);
  auto dir = service.session_output_dir(started.stream_id);
  ASSERT_TRUE(dir);
  // The directory name carries only the first eight characters of the id, while the URL and the
  // log lines carry all of it.
  EXPECT_EQ(*dir, fake.temp / ("transcode_" + started.stream_id.substr(0, 8)) / "hls");
  // The check is on the session's own directory, the parent of "hls". The mask keeps the nine rwx
  // bits, so a set-group-id bit inherited from the parent directory does not matter; what remains
  // must be 0700.
  EXPECT_EQ(fs::status(dir->parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(cap.contains("[Transcode] Detected: 640x480, 4.0s, 30.00fps, audio=true"));
  EXPECT_TRUE(cap.contains("[Transcode " + started.stream_id + "] Starting FFmpeg: ffmpeg -y -i /media/clip.mkv"));
  EXPECT_TRUE(cap.contains("[Transcode] Audio peak attenuation: -2.0 dB"));
  EXPECT_TRUE(cap.contains("[Transcode " + started.stream_id + "] Ready after"));

  // The script ends in kStay, so the process lives on after the start has answered. Only this stop
  // makes the checks for processes and files below meaningful.
  service.stop_all_transcodes();
  EXPECT_FALSE(service.session_output_dir(started.stream_id));
  EXPECT_TRUE(fake.all_ffmpeg_gone());
  EXPECT_TRUE(fake.temp_empty());
}

TEST(TranscodeService, ReadinessEdges) {
  // Each behaviour is a shell fragment that the fake ffmpeg runs. A finished source is judged by
  // its playlist, not by size: with a 10-byte segment and exit code 0, a playlist holding
  // #EXT-X-ENDLIST is ready, while kPlaylist gives "exit code: 0" as an error. What the script
  // wrote to stderr is appended after the reason.
  struct Case {
    const char* name;
    std::string behaviour;
    // Selects the segment name the start waits for: segment_0.m4s when set, segment_0.ts
    // otherwise. A large file under the wrong name ends in a timeout.
    bool remux;
    std::string error;  // empty: ready
  } cases[] = {
      {"1000 bytes is not enough", segment_of(1000) + kPlaylist + kStay, false,
       "Timeout waiting for HLS playlist"},
      {"no playlist is not ready", segment_of(5000) + kStay, false, "Timeout waiting for HLS playlist"},
      {"remux waits for segment_0.m4s", segment_of(1001, "segment_0.m4s") + kPlaylist + kStay, true, ""},
      {"remux ignores segment_0.ts", segment_of(5000) + kPlaylist + kStay, true, "Timeout waiting for HLS playlist"},
      {"a finished short source is ready", segment_of(10) + "printf '#EXTM3U\\n#EXT-X-ENDLIST\\n' > \"$out/playlist.m3u8\"\n",
       false, ""},
      {"exit 0 without the end tag is not", segment_of(10) + kPlaylist + "echo 'short read' >&2\n", false,
       "FFmpeg exited before HLS became ready (exit code: 0): short read"},
      {"the tail follows a timeout", "echo 'still thinking' >&2\n" + kStay, false,
       "Timeout waiting for HLS playlist: still thinking"},
      {"a crash", "echo 'Invalid data found' >&2\nexit 1\n", false,
       "FFmpeg exited before HLS became ready (exit code: 1): Invalid data found"},
      {"a signal", "kill -9 $$\n", false, "FFmpeg exited before HLS became ready (signal: 9)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake and service for each row, so that no session, pid or file of one row counts in
    // the next.
    FakeTranscoder fake(c.behaviour);
    auto options = fake.options();
    // A start that must time out waits the whole bound: long enough for the fake to have written
    // what it writes (and said its tail) even on a busy machine.
    if (c.error.starts_with("Timeout")) options.readiness_checks = 250;
    TranscodeService service(options);
    // The remux flag is set by position as the third member, so a change in the order of the
    // members of TranscodeOptions has to be followed here.
    Outcome o = run_start(service, TranscodeOptions{{}, {}, c.remux});
    if (c.error.empty()) {
      EXPECT_TRUE(std::holds_alternative<TranscodeStart>(o)) << transcode_service_error_of(o);
      EXPECT_EQ(service.session_count(), 1u);
    } else {
      // A failed start must clean up after itself: session count and temp directory are checked
      // before the stop below could hide anything left behind.
      EXPECT_EQ(transcode_service_error_of(o), c.error);
      EXPECT_EQ(service.session_count(), 0u);
      EXPECT_TRUE(fake.temp_empty());
    }
    service.stop_all_transcodes();
    EXPECT_TRUE(fake.all_ffmpeg_gone());
  }
}

TEST(TranscodeService, HardwareFailureRetriesInSoftware) {
  // "$*" is the whole command line, so the case arm hits only a call that names the hardware
  // encoder. That call exits with 1; the retry falls through to the fragments that write a segment
  // and a playlist.
  const std::string behaviour = "case \"$*\" in *h264_nvenc*) echo 'No NVENC capable devices found' >&2; exit 1;; esac\n" +
                                segment_of(2000) + kPlaylist + kStay;
  FakeTranscoder fake(behaviour);
  TranscodeService service(fake.options(HwCaps{true, true, true}));
  core::log::Capture cap;
  Outcome o = run_start(service);
  ASSERT_TRUE(std::holds_alternative<TranscodeStart>(o)) << transcode_service_error_of(o);
  const std::string id = std::get<TranscodeStart>(o).stream_id;
  EXPECT_TRUE(cap.contains("[Transcode " + id + "] Hardware startup failed; retrying software encoding"));
  // The fake records one line with the arguments for each ffmpeg run: first the hardware attempt,
  // then the retry.
  auto calls = fake.lines("calls");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].find("-hwaccel cuda"), std::string::npos);
  EXPECT_NE(calls[1].find("-c:v libx264"), std::string::npos);
  // The retry has to drop hardware decoding as well as the encoder, so "cuda" may appear nowhere
  // in its arguments.
  EXPECT_EQ(calls[1].find("cuda"), std::string::npos);
  service.stop_all_transcodes();
}

// The script exits with 1 on either path but says something different on each, which shows that
// the joined text keeps both reasons, the hardware one first and the other after "Software retry:
// ".
TEST(TranscodeService, BothAttemptsFailingJoinTheirMessages) {
  FakeTranscoder fake(
      "case \"$*\" in *h264_nvenc*) echo 'nvenc broke' >&2;; *) echo 'x264 broke' >&2;; esac\nexit 1\n");
  TranscodeService service(fake.options(HwCaps{true, false, false}));
  EXPECT_EQ(transcode_service_error_of(run_start(service)),
            "FFmpeg exited before HLS became ready (exit code: 1): nvenc broke\n"
            "Software retry: FFmpeg exited before HLS became ready (exit code: 1): x264 broke");
  EXPECT_TRUE(fake.temp_empty());
}

TEST(TranscodeService, UnstartableFfmpegIsNotRetried) {
  FakeTranscoder fake("");
  TempDir empty;
  PathFirst nothing(empty.path(), /*only=*/true);
  // Hardware is offered, so a retry would be possible. The expected text has no "Software retry: "
  // part, which shows that a failed spawn ends the start at once.
  TranscodeService service(fake.options(HwCaps{true, true, true}));
  EXPECT_EQ(transcode_service_error_of(run_start(service)), "Failed to spawn FFmpeg: No such file or directory (os error 2)");
  EXPECT_TRUE(fake.temp_empty());
}

TEST(TranscodeService, ANewStartStopsTheSessionBefore) {
  FakeTranscoder fake(segment_of(2000) + kPlaylist + kStay);
  TranscodeService service(fake.options());
  Outcome first = run_start(service);
  ASSERT_TRUE(std::holds_alternative<TranscodeStart>(first)) << transcode_service_error_of(first);
  // Must be read while the first session lives; after the second start the service no longer knows
  // its id.
  const auto first_dir = *service.session_output_dir(std::get<TranscodeStart>(first).stream_id);
  Outcome second = run_start(service);
  ASSERT_TRUE(std::holds_alternative<TranscodeStart>(second)) << transcode_service_error_of(second);
  EXPECT_FALSE(service.session_output_dir(std::get<TranscodeStart>(first).stream_id));
  // The parent is the whole session directory, not just its "hls" folder.
  EXPECT_FALSE(fs::exists(first_dir.parent_path()));
  EXPECT_EQ(service.session_count(), 1u);
  auto pids = fake.lines("pids");
  ASSERT_EQ(pids.size(), 2u);
  // Signal 0 sends nothing and only asks whether the pid exists. A zombie still counts as
  // existing, so the old ffmpeg must have been reaped, not just killed.
  EXPECT_NE(::kill(std::stoi(pids[0]), 0), 0);
  EXPECT_EQ(::kill(std::stoi(pids[1]), 0), 0);
  // Removing by id must do the same cleanup as stopping everything: the process ends and the
  // directory goes.
  service.remove_transcode_session(std::get<TranscodeStart>(second).stream_id);
  EXPECT_EQ(service.session_count(), 0u);
  EXPECT_TRUE(fake.all_ffmpeg_gone());
  EXPECT_TRUE(fake.temp_empty());
}

TEST(TranscodeService, AStopDuringTheReadinessWaitSupersedesTheStart) {
  FakeTranscoder fake(kStay);
  auto options = fake.options();
  options.readiness_checks = 100000;  // only the stop can end this start
  TranscodeService service(options);
  asio::io_context io;
  std::optional<Outcome> result;
  // Written on the thread that runs io and read by the stopper, hence atomic. The result itself is
  // touched only by the test thread and needs no such care.
  std::atomic<bool> answered = false;
  // The exception is ignored because an unexpected one leaves a default Outcome, which reads
  // "(started)" and fails the comparison below.
  asio::co_spawn(io, start(service), [&](std::exception_ptr, Outcome o) {
    result = std::move(o);
    answered = true;
    io.stop();
  });
  bool ffmpeg_ran = false;
  std::thread stopper([&] {
    // Once ffmpeg runs the start is in its readiness wait. The stop comes in any case, so that a
    // start that never got there ends too.
    ffmpeg_ran = transcode_eventually([&] { return !fake.lines("pids").empty() || answered; }) &&
                 !fake.lines("pids").empty();
    service.stop_all_transcodes();
  });
  io.run();
  // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a
  // joinable thread would terminate the program. The join also makes ffmpeg_ran readable without a
  // lock.
  stopper.join();
  ASSERT_TRUE(ffmpeg_ran) << "ffmpeg never started: "
                          << (result ? transcode_service_error_of(*result) : "the start did not answer");
  ASSERT_TRUE(result);
  EXPECT_EQ(transcode_service_error_of(*result), "Transcode start was superseded");
  EXPECT_TRUE(fake.all_ffmpeg_gone());
  EXPECT_TRUE(fake.temp_empty());
  EXPECT_EQ(service.session_count(), 0u);
}

TEST(TranscodeService, AfterShutdownNothingStarts) {
  FakeTranscoder fake(segment_of(2000) + kPlaylist + kStay);
  TranscodeService service(fake.options());
  Outcome before = run_start(service);
  ASSERT_TRUE(std::holds_alternative<TranscodeStart>(before)) << transcode_service_error_of(before);
  asio::io_context io;
  // The shutdown is a coroutine and needs a loop to finish. Nothing else runs on this context, so
  // run() returns once the shutdown is through.
  asio::co_spawn(io, service.shutdown_transcodes(), asio::detached);
  io.run();
  EXPECT_TRUE(service.is_stopping());
  EXPECT_TRUE(service.shutdown_signal().get());
  EXPECT_EQ(service.session_count(), 0u);
  EXPECT_TRUE(fake.all_ffmpeg_gone());
  EXPECT_EQ(transcode_service_error_of(run_start(service)), "Application shutdown is in progress");
  EXPECT_EQ(fake.lines("calls").size(), 1u);  // no process for the refused start
  EXPECT_TRUE(fake.temp_empty());
}

TEST(TranscodeService, AShutdownDuringTheProbeEndsTheStart) {
  FakeTranscoder fake(kStay);
  // exec replaces the shell with sleep under the same pid, so the file names the process that
  // really blocks, and no child is left when it is killed. The file also tells the other thread
  // that the probe is running.
  write_script(fake.tools / "ffprobe", "echo $$ > '" + (fake.tools / "probe_pid").string() + "'\nexec /bin/sleep 60\n");
  TranscodeService service(fake.options());
  asio::io_context io;
  std::optional<Outcome> result;
  std::atomic<bool> answered = false;
  asio::co_spawn(io, start(service), [&](std::exception_ptr, Outcome o) {
    result = std::move(o);
    answered = true;
    io.stop();
  });
  bool probe_ran = false;
  std::thread exit_task([&] {
    // The shutdown comes in any case, so that a start that never reached the probe ends too.
    probe_ran = transcode_eventually([&] { return fs::exists(fake.tools / "probe_pid") || answered; }) &&
                fs::exists(fake.tools / "probe_pid");
    // The shutdown gets a loop of its own on this thread, because the other context is occupied by
    // the start that it has to end.
    asio::io_context exit_io;
    asio::co_spawn(exit_io, service.shutdown_transcodes(), asio::detached);
    exit_io.run();
  });
  io.run();
  exit_task.join();
  ASSERT_TRUE(probe_ran) << "the probe never started: "
                         << (result ? transcode_service_error_of(*result) : "the start did not answer");
  ASSERT_TRUE(result);
  EXPECT_EQ(transcode_service_error_of(*result), "Application shutdown is in progress");
  // The start ended while probing, so ffmpeg was never launched.
  EXPECT_TRUE(fake.lines("calls").empty());
  EXPECT_TRUE(fake.temp_empty());
}

TEST(TranscodeService, AFinishedSessionIsServedUntilStopped) {
  FakeTranscoder fake(segment_of(3000) + "printf '#EXTM3U\\n#EXT-X-ENDLIST\\n' > \"$out/playlist.m3u8\"\n");
  TranscodeService service(fake.options());
  Outcome o = run_start(service);
  ASSERT_TRUE(std::holds_alternative<TranscodeStart>(o)) << transcode_service_error_of(o);
  const std::string id = std::get<TranscodeStart>(o).stream_id;
  // ffmpeg has ended (a zombie until the session reaps it at its stop).
  const std::string stat = "/proc/" + fake.lines("pids").at(0) + "/stat";
  // In /proc/<pid>/stat the state letter follows the command name in parentheses, so ") Z " means
  // ended but not yet reaped. Waiting for it ensures that the checks below see a session whose
  // ffmpeg is already over.
  ASSERT_TRUE(transcode_eventually([&] { return read_file(stat).find(") Z ") != std::string::npos; }));
  auto dir = service.session_output_dir(id);
  ASSERT_TRUE(dir);
  EXPECT_TRUE(fs::exists(*dir / "segment_0.ts"));
  service.stop_all_transcodes();
  EXPECT_FALSE(service.session_output_dir(id));
  EXPECT_TRUE(fake.all_ffmpeg_gone());
  EXPECT_TRUE(fake.temp_empty());
}

}  // namespace
}  // namespace tessara::services

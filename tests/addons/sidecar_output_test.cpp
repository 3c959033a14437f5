/*
 * Follows a sidecar's output from raw bytes to log lines, and its exit from a child's status to a
 * run state. The split helper feeds text to the line splitter in chunks of a chosen size, while
 * pump runs the real reading coroutine on a descriptor until the stream ends. Pump results are
 * read from a log capture, which has to exist before the pump starts. The refresh test attaches
 * children that have already ended, so it does not depend on timing. The last tests compare states
 * and their debug text, and check that repeated search-path folders are dropped.
 */
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "addons/addon_manager.h"
#include "addons/output_pump.h"
#include "addons/run_state.h"
#include "addons/search_path.h"
#include "core/log.h"
#include "platform/process.h"
#include "support/test_env.h"

namespace tessara::addons {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using K = AddonRunState::Kind;
using tessara::testing::TempDir;

// Collects the lines the splitter reports, copying each view into a string. The chunk size must be
// above zero, or the loop would not advance.
std::vector<std::string> split(const std::string& input, std::size_t chunk) {
  std::vector<std::string> lines;
  SidecarLineSplitter s([&](std::string_view l) { lines.emplace_back(l); });
  for (std::size_t i = 0; i < input.size(); i += chunk) s.feed(std::string_view(input).substr(i, chunk));
  // Delivers the text after the last newline; without it, "b" in the first case would be lost.
  s.finish();
  return lines;
}

TEST(SidecarOutput, LineSplitting) {
  const std::string big(70'000, 'x');
  const std::string full(kSidecarLineLimit, 'y');
  struct Case {
    std::string input;
    std::vector<std::string> want;
  };
  // A long line is cut, not dropped: 70,000 characters become 65,536 and 4,464. A line of exactly
  // the limit must not produce an extra empty line when its newline follows. Carriage returns
  // before a newline are all removed, so "a\r\r\n" gives "a".
  const Case cases[] = {
      {"a\r\n\r\nb", {"a", "", "b"}},
      {big + "\n", {std::string(65'536, 'x'), std::string(4'464, 'x')}},
      {full + "\n", {full}},
      {full + "\nnext\n", {full, "next"}},
      {full + full + "\n", {full, full}},
      {"\n\n", {"", ""}},
      {"tail\r", {"tail\r"}},  // the end of the stream keeps carriage returns
      {"a\r\r\nb\n", {"a", "b"}},
  };
  // The result must not depend on where reads happen to break. A chunk of 1 separates every
  // carriage return from its newline.
  for (const auto& c : cases)
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, kSidecarReadChunk})
      EXPECT_EQ(split(c.input, chunk), c.want) << c.input.substr(0, 20) << " in chunks of " << chunk;
}

void pump(platform::UniqueFd fd, const std::string& label) {
  asio::io_context io;
  // release hands the descriptor over to the stream, which closes it from then on.
  asio::posix::stream_descriptor stream(io, fd.release());
  // With detached an exception from the coroutine is dropped, so the tests judge the pump by what
  // it logs. run returns once the coroutine has nothing left to do.
  asio::co_spawn(io, pump_sidecar_output(std::move(stream), "cast", label), asio::detached);
  io.run();
}

TEST(SidecarOutput, PumpLogsTheLinesOfARealChild) {
  platform::ProcessOptions o;
  // The doubled backslashes leave the escapes for the shell's printf. Octal 377 is the byte 0xFF,
  // which is not valid UTF-8 and must appear in the log as the replacement character EF BF BD.
  o.argv = {"/bin/sh", "-c", "printf 'a\\r\\n\\r\\nb'; printf 'bad \\377 byte\\n' >&2"};
  auto child = platform::Child::spawn(o);
  core::log::Capture cap;
  // The streams are read one after the other, which fixes the log order. This works because the
  // few bytes on stderr fit in the pipe; a child with much more output would block there.
  pump(child.take_stdout(), "stdout");
  pump(child.take_stderr(), "stderr");
  EXPECT_TRUE(child.wait().success());
  std::vector<std::string> messages;
  for (const auto& l : cap.lines()) {
    EXPECT_NE(l.find("[tessara_lib::addons::sidecar][INFO] "), std::string::npos) << l;
    // Cuts at the first "] [", which lies between the level and the message; adding 2 keeps the
    // message's own opening bracket.
    messages.push_back(l.substr(l.find("] [") + 2));
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"[Addon:cast][stdout] a", "[Addon:cast][stdout] ",
                                                "[Addon:cast][stdout] b",
                                                "[Addon:cast][stderr] bad \xEF\xBF\xBD byte"}));
}

TEST(SidecarOutput, ReadErrorIsAWarning) {
  // A directory can be opened but not read, which gives a real read error without any faking.
  platform::UniqueFd dir(::open("/", O_RDONLY | O_CLOEXEC));
  core::log::Capture cap;
  pump(std::move(dir), "stdout");
  EXPECT_EQ(cap.count("[WARN] [Addon:cast][stdout] Failed to read sidecar output: Is a directory (os error 21)"), 1u);
}

// Starts `script` and returns once it has ended, without reaping it.
std::shared_ptr<AddonProcess> ended_child(const std::string& script) {
  platform::ProcessOptions o;
  o.argv = {"/bin/sh", "-c", script};
  o.stdout_mode = o.stderr_mode = platform::Stdio::Null;
  auto process = std::make_shared<AddonProcess>(platform::Child::spawn(o));
  // WNOWAIT leaves the exit status in place, so the refresh under test can still collect it.
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(process->child.pid()), &info, WEXITED | WNOWAIT);
  return process;
}

TEST(AddonRunStateRefresh, ExitedRunningSidecarTurnsIntoError) {
  TempDir tmp;
  AddonManager m(tmp.path());
  auto attach = [&](const std::string& id, K kind, std::shared_ptr<AddonProcess> p) {
    m.update_entry(id, [&](AddonRunEntry& e) {
      e.state = AddonRunState::of(kind);
      e.process = std::move(p);
    });
  };
  attach("cast", K::Running, ended_child("exit 1"));
  // $$ is the shell's own pid, so the shell ends by signal 9 and not with an exit code.
  attach("svp", K::Running, ended_child("kill -9 $$"));
  attach("auto-tagger", K::Starting, ended_child("exit 1"));
  attach("age-detector", K::Stopping, ended_child("exit 1"));
  auto held = ended_child("exit 2");
  attach("whisper-subtitles", K::Running, held);

  // While this guard is held the refresh must skip the child rather than wait for it or touch it.
  auto guard = held->lock.try_lock();  // a stop is using this child
  for (const auto& id : m.ids()) refresh_addon_run_state(m, id);
  refresh_addon_run_state(m, "unknown");

  EXPECT_EQ(m.entry("cast")->state, AddonRunState::error("Addon 'cast' exited (exit code: 1). Start the add-on again."));
  EXPECT_EQ(m.entry("cast")->process, nullptr);
  EXPECT_EQ(m.entry("svp")->state, AddonRunState::error("Addon 'svp' exited (signal: 9). Start the add-on again."));
  // Starting and Stopping belong to an operation in progress, so their children stay attached
  // although they have ended.
  EXPECT_EQ(m.entry("auto-tagger")->state.kind, K::Starting);
  EXPECT_EQ(m.entry("age-detector")->state.kind, K::Stopping);
  EXPECT_NE(m.entry("auto-tagger")->process, nullptr);
  EXPECT_EQ(m.entry("whisper-subtitles")->state.kind, K::Running);

  guard.release();
  // The skipped refresh lost nothing: this one still reads exit code 2.
  refresh_addon_run_state(m, "whisper-subtitles");
  EXPECT_EQ(m.entry("whisper-subtitles")->state,
            AddonRunState::error("Addon 'whisper-subtitles' exited (exit code: 2). Start the add-on again."));
}

TEST(AddonRunStateRefresh, EqualityAndDebugForm) {
  EXPECT_TRUE(run_states_equal(AddonRunState::of(K::Running), AddonRunState::of(K::Running)));
  EXPECT_FALSE(run_states_equal(AddonRunState::of(K::Running), AddonRunState::of(K::Stopped)));
  EXPECT_TRUE(run_states_equal(AddonRunState::error("x"), AddonRunState::error("x")));
  EXPECT_FALSE(run_states_equal(AddonRunState::error("x"), AddonRunState::error("y")));
  // An error with an empty text still differs from a state of another kind, so comparing the texts
  // alone would not do.
  EXPECT_FALSE(run_states_equal(AddonRunState::error(""), AddonRunState::of(K::Installed)));

  EXPECT_EQ(run_state_debug(AddonRunState::of(K::Running)), "Running");
  EXPECT_EQ(run_state_debug(AddonRunState::of(K::NotInstalled)), "NotInstalled");
  EXPECT_EQ(run_state_debug(AddonRunState::error(R"(Addon 'x' said "no" at C:\path)")),
            R"(Error("Addon 'x' said \"no\" at C:\\path"))");
}

TEST(SidecarSearchPath, EachFolderOnce) {
  auto entries = unique_path_entries({"A", "B"}, std::string("b:C:a"));
  // The folders given first keep their place and spelling; "b" and "a" repeat them in another
  // case, so only "C" is added.
  EXPECT_EQ(entries, (std::vector<fs::path>{"A", "B", "C"}));
  // Full Unicode lower-casing; raw-byte entries never match text entries.
  entries = unique_path_entries({"/opt/ÉTÉ"}, std::string("/opt/été:/x/\xff:/x/\xff:/x/\xdf"));
  // The byte 0xFF appears twice and is kept once, while 0xDF is a different byte and stays.
  EXPECT_EQ(entries, (std::vector<fs::path>{"/opt/ÉTÉ", "/x/\xff", "/x/\xdf"}));
  EXPECT_EQ(unique_path_entries({"A"}, std::nullopt), (std::vector<fs::path>{"A"}));
}

}  // namespace
}  // namespace tessara::addons

/*
 * Finds the ffmpeg and ffprobe executables, tests whether they run, and starts them under a time
 * limit. The path is resolved anew for each run, from the recorded tools folder and the running
 * program's folder. The availability answer is instead kept per tool after its first check, so
 * set_tools_folder must be called before that check for the folder to count in it.
 */
#include "services/media/media_tools.h"

#include <atomic>
#include <mutex>
#include <system_error>

#include <sys/stat.h>

namespace tessara::services {
namespace {

// Set once during setup, read without a lock afterwards; never freed.
std::atomic<const std::filesystem::path*> g_tools_folder{nullptr};
// Lets one setter at a time test for null and store; otherwise two first calls could both store a
// folder.
std::mutex g_tools_folder_set;

// 0 = not checked yet, 1 = available, 2 = unavailable. Readers after the first check take no lock.
struct Availability {
  std::atomic<int> state{0};
  std::mutex check;
};

Availability& availability(bool ffmpeg) {
  // Each tool has its own state and lock, so a slow check of one does not hold up callers asking
  // about the other.
  static Availability ffmpeg_state, ffprobe_state;
  return ffmpeg ? ffmpeg_state : ffprobe_state;
}

bool media_tools_regular_file_at(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool check_tool_runs(std::string_view name) {
  platform::ProcessOptions o;
  o.argv = {resolve_tool_path(name).string(), "-version"};
  o.stdout_mode = platform::Stdio::Null;
  o.stderr_mode = platform::Stdio::Null;
  o.timeout = kFfprobeTimeout;
  try {
    return platform::run_process(o).success();
  } catch (const platform::SpawnError&) {
    // A tool that cannot be started is an ordinary "unavailable" here, not an error for the
    // caller.
    return false;
  }
}

bool available(bool ffmpeg) {
  Availability& a = availability(ffmpeg);
  int s = a.state.load(std::memory_order_acquire);
  if (s != 0) return s == 1;
  std::lock_guard lock(a.check);
  // Looked at again under the lock: callers that waited while another ran the tool find its result
  // here instead of starting it once more. The lock already orders this read, so relaxed is
  // enough.
  s = a.state.load(std::memory_order_relaxed);
  if (s == 0) {
    // A negative result is kept as well, so a tool installed later is not noticed by this process.
    s = check_tool_runs(ffmpeg ? "ffmpeg" : "ffprobe") ? 1 : 2;
    a.state.store(s, std::memory_order_release);
  }
  return s == 1;
}

}  // namespace

void set_tools_folder(const std::filesystem::path& folder) {
  std::lock_guard lock(g_tools_folder_set);
  // The path is fully built before the release store publishes it, and the acquire load in
  // tools_folder pairs with that, so readers see a complete path without locking.
  if (g_tools_folder.load(std::memory_order_relaxed) == nullptr)
    g_tools_folder.store(new std::filesystem::path(folder), std::memory_order_release);
}

std::optional<std::filesystem::path> tools_folder() {
  const auto* p = g_tools_folder.load(std::memory_order_acquire);
  if (!p) return std::nullopt;
  return *p;
}

std::optional<std::filesystem::path> program_folder() {
  std::error_code ec;
  // This link exists on Linux; where it cannot be read, the result is none and resolve_tool_path
  // leaves out the program folder.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

std::filesystem::path resolve_tool_path(std::string_view name, const ToolFolders& folders) {
  // The suffix is added on every platform, so here only the bare-name fallback finds a tool
  // unless one is deliberately placed as "<name>.exe".
  const std::string file = std::string(name) + ".exe";
  std::vector<std::filesystem::path> candidates;
  if (folders.tools) {
    candidates.push_back(*folders.tools / "bin" / file);
    candidates.push_back(*folders.tools / file);
  }
  if (folders.program) candidates.push_back(*folders.program / file);
  for (const auto& c : candidates)
    if (media_tools_regular_file_at(c)) return c;
  return std::filesystem::path(std::string(name));
}

std::filesystem::path resolve_tool_path(std::string_view name) {
  return resolve_tool_path(name, ToolFolders{tools_folder(), program_folder()});
}

bool ffmpeg_available() { return available(true); }
bool ffprobe_available() { return available(false); }

platform::ProcessResult run_media_tool(std::string_view name, const std::vector<std::string>& args,
                                       std::chrono::milliseconds timeout) {
  platform::ProcessOptions o;
  o.argv.push_back(resolve_tool_path(name).string());
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.timeout = timeout;
  o.max_output_bytes = 8 * 1024 * 1024;
  return platform::run_process(o);
}

std::string duration_text(std::chrono::milliseconds d) {
  // 30000 ms gives "30s" and 0 gives "0s", but 1500 ms is no whole number of seconds and gives
  // "1500ms".
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

namespace testing {
void reset_tool_availability() {
  for (bool ffmpeg : {true, false}) {
    Availability& a = availability(ffmpeg);
    // Waits for a check under way to store its result first; otherwise that result could overwrite
    // the 0 written here.
    std::lock_guard lock(a.check);
    a.state.store(0, std::memory_order_release);
  }
}
}  // namespace testing

}  // namespace tessara::services

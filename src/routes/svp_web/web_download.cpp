/*
 * Runs one yt-dlp download and mirrors its output into the WebDownload record that status requests
 * read. run_web_download spawns the process, feeds its standard output line by line to
 * apply_download_line while drain empties standard error, and after the exit marks the record
 * Ready or Failed. The process is tracked in state->web_downloads from its start until its exit is
 * seen. A finished file is then handed to the svp addon if that has a base address.
 */
#include "routes/svp_web/web_download.h"

#include <cmath>
#include <system_error>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "addons/addon_call.h"
#include "addons/addon_lifecycle.h"
#include "core/json.h"
#include "core/log.h"
#include "core/runtime.h"
#include "routes/svp_web/routes.h"
#include "services/metadata/text_decode.h"

namespace tessara::routes::svp_web {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using services::WebDownload;
using services::WebDownloadStatus;

namespace {

constexpr std::size_t kReadChunk = 8192;
constexpr std::chrono::milliseconds kExitPoll{100};

bool contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

// The first word ending in "%" whose number (trailing "%" removed) reads as a decimal.
std::optional<double> progress_of(std::string_view line) {
  // In "[download]  42.3% of 10MiB" the first word has no "%" and is passed over, then "42.3%"
  // gives 42.3. A word such as "abc%" does not parse, and the search goes on.
  std::string_view rest = services::trim_unicode(line);
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \t\v\f\r\n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    // The last word has no space after it; find_first_of then gives npos, and min turns that into
    // the rest of the line.
    const auto end = std::min(rest.find_first_of(" \t\v\f\r\n"), rest.size());
    std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end);
    if (!word.ends_with('%')) continue;
    while (word.ends_with('%')) word.remove_suffix(1);
    if (auto v = services::parse_f64(word)) return *v;
  }
  return std::nullopt;
}

// Reads a pipe to its end and drops what it reads, so the writer never stalls on a full pipe.
asio::awaitable<void> drain(asio::posix::stream_descriptor pipe) {
  std::vector<char> buf(kReadChunk);
  for (;;) {
    boost::system::error_code ec;
    co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // End of file arrives as an error too, so this is the normal way out; the descriptor, owned by
    // this coroutine, closes with it.
    if (ec) co_return;
  }
}

void fail(WebDownload& record, std::string error) {
  // Status and text change in one step, so a reader does not meet a failure without its reason.
  // Filename and progress keep their last values.
  record.change([&](WebDownload::Fields& f) {
    f.status = WebDownloadStatus::Failed;
    f.error = std::move(error);
  });
}

// Waits until the child has ended without reaping it: on its exit descriptor, else by polling.
asio::awaitable<platform::ExitStatus> wait_for_exit(services::WebDownloadProcess& process) {
  auto ex = co_await asio::this_coro::executor;
  if (platform::UniqueFd pidfd = process.exit_descriptor()) {
    // The stream descriptor takes over the handle and closes it at the end of this block.
    asio::posix::stream_descriptor exit_fd(ex, pidfd.release());
    boost::system::error_code ec;
    co_await exit_fd.async_wait(asio::posix::stream_descriptor::wait_read,
                                asio::redirect_error(asio::use_awaitable, ec));
  }
  // After the descriptor has signalled, the first pass normally finds the status at once. The loop
  // also covers a system without such a descriptor and a wait that failed.
  asio::steady_timer timer(ex);
  for (;;) {
    if (auto status = process.try_exit()) co_return *status;
    timer.expires_after(kExitPoll);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

constexpr std::string_view kSvpAddon = "svp";
constexpr std::string_view kSvpPlayPath = "/svp/play";

void log_hand_off(const std::string& filename) {
  core::log::info(kLogTarget, "[SVP Web] Download complete, starting SVP stream for: {}", filename);
}

std::string exit_text(const platform::ExitStatus& status) {
  // An exit code of 1 gives "1"; a process ended by signal 9 gives "signal: 9".
  if (status.code) return std::to_string(*status.code);
  return "signal: " + std::to_string(status.signal.value_or(0));
}

}  // namespace

// "720p" gives "bestvideo[height<=720]+bestaudio/best[height<=720]/best". yt-dlp tries the choices
// from left to right, so the last one still yields a video, perhaps a taller one, when nothing
// fits the cap. An unknown quality has no cap at all.
std::string format_chain(std::string_view quality) {
  auto capped = [](const char* h) {
    return std::string("bestvideo[height<=") + h + "]+bestaudio/best[height<=" + h + "]/best";
  };
  if (quality == "2160p" || quality == "4k") return capped("2160");
  if (quality == "1440p") return capped("1440");
  if (quality == "1080p") return capped("1080");
  if (quality == "720p") return capped("720");
  if (quality == "480p") return capped("480");
  if (quality == "360p") return capped("360");
  return "bestvideo+bestaudio/best";
}

std::vector<std::string> download_argv(const std::string& url, std::string_view quality, const fs::path& folder) {
  const std::string output = services::from_utf8_lossy((folder / "%(title)s-%(id)s.%(ext)s").string());
  // "--newline" puts each progress update on a line of its own, which the reader's split at '\n'
  // depends on. The "--" keeps the address from being read as an option.
  return {"yt-dlp", "--no-playlist", "--newline", "--progress", "-f", format_chain(quality),
          "--merge-output-format", "mp4", "-o", output, "--", url};
}

std::optional<std::string> extract_download_filename(std::string_view line) {
  const auto first = line.find('"');
  const auto last = line.rfind('"');
  // Taking the first and the last quote keeps quotes inside the name: a merger line ending in
  // "/d/a.mp4" gives /d/a.mp4. With a single quote both positions are equal, and the destination
  // form is tried instead.
  if (first != std::string_view::npos && last > first) return std::string(line.substr(first + 1, last - first - 1));
  constexpr std::string_view kDestination = "Destination:";
  if (const auto at = line.find(kDestination); at != std::string_view::npos) {
    std::string_view rest = services::trim_unicode(line.substr(at + kDestination.size()));
    if (!rest.empty()) return std::string(rest);
  }
  return std::nullopt;
}

void apply_download_line(WebDownload& record, std::string_view line) {
  if (contains(line, "[download]") && contains(line, "%")) {
    if (auto p = progress_of(line)) {
      // NaN stays NaN (the status answers null for it).
      const double v = std::isnan(*p) ? *p : std::clamp(*p, 0.0, 100.0);
      record.change([&](WebDownload::Fields& f) { f.progress = v; });
    }
  }
  // Separate video and audio streams announce a destination each, and the merged file is named
  // after them. Later names replace earlier ones, so the record ends with the merged file.
  if (contains(line, "[Merger] Merging formats into") ||
      (contains(line, "[download] Destination:") && !contains(line, "has already"))) {
    if (auto name = extract_download_filename(line))
      record.change([&](WebDownload::Fields& f) { f.filename = std::move(*name); });
  }
  if (contains(line, "has already been downloaded")) {
    if (auto name = extract_download_filename(line))
      record.change([&](WebDownload::Fields& f) {
        f.filename = std::move(*name);
        f.progress = 100;
      });
  }
}

std::optional<std::string> newest_file_in(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that cannot be opened counts as one without files.
  if (ec) return std::nullopt;
  std::optional<std::string> best;
  fs::file_time_type best_time;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e;
    // symlink_status does not follow links, so a link is skipped even when it points to a regular
    // file.
    const fs::file_status st = it->symlink_status(e);
    if (e || !fs::is_regular_file(st)) continue;
    const auto mtime = fs::last_write_time(it->path(), e);
    if (e) continue;
    // Only a strictly newer file replaces the best one; of two with the same time, the first met
    // stays.
    if (!best || mtime > best_time) {
      best = services::from_utf8_lossy(it->path().string());
      best_time = mtime;
    }
  }
  return best;
}

asio::awaitable<void> run_web_download(std::string id, std::string url, std::string quality, fs::path folder,
                                       std::shared_ptr<core::AppState> state) {
  auto found = state->web_downloads->get(id);
  // Without a record there is nowhere to report to, so no process is started.
  if (!found) co_return;
  std::shared_ptr<WebDownload> record = *found;
  auto ex = co_await asio::this_coro::executor;

  platform::ProcessOptions options;
  options.argv = download_argv(url, quality, folder);
  options.stdin_mode = platform::Stdio::Null;
  // A spawn failure comes back as text and ends up in the record. Thrown from this detached
  // coroutine it would reach nobody who could report it.
  auto spawn = [&options]() -> std::variant<platform::Child, std::string> {
    try {
      return platform::Child::spawn(options);
    } catch (const platform::SpawnError& e) {
      return std::string(e.what());
    }
  };
  auto spawned = co_await core::run_blocking(spawn);
  if (auto* failure = std::get_if<std::string>(&spawned)) {
    fail(*record, "Failed to spawn yt-dlp: " + *failure);
    co_return;
  }
  platform::Child& child = std::get<platform::Child>(spawned);
  // The pipes are taken out before the child moves into the tracked process; after that move,
  // child must not be used again.
  platform::UniqueFd out_fd = child.take_stdout();
  platform::UniqueFd err_fd = child.take_stderr();
  auto process = std::make_shared<services::WebDownloadProcess>(std::move(child));
  state->web_downloads->track(process);

  // This runs beside the loop below, not after it: a full error pipe would stop yt-dlp, and
  // standard output would then never end.
  if (err_fd) asio::co_spawn(ex, drain(asio::posix::stream_descriptor(ex, err_fd.release())), asio::detached);

  if (out_fd) {
    asio::posix::stream_descriptor out(ex, out_fd.release());
    std::vector<char> buf(kReadChunk);
    // Holds the unfinished end of the output between reads. If "ab\ncd" arrives and then "ef\n",
    // the lines taken are "ab" and "cdef".
    std::string pending;
    bool reading = true;  // false after a line that is not UTF-8: the rest is only drained
    auto take_line = [&](std::string_view line) {
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!services::is_valid_utf8(line)) {
        reading = false;
        return;
      }
      apply_download_line(*record, line);
    };
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n =
          co_await out.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (reading && n > 0) {
        pending.append(buf.data(), n);
        std::size_t start = 0;
        for (auto nl = pending.find('\n'); reading && nl != std::string::npos; nl = pending.find('\n', start)) {
          take_line(std::string_view(pending).substr(start, nl - start));
          start = nl + 1;
        }
        // Lines already handled are removed once per read, not one by one, so the views passed to
        // take_line stay valid during the loop.
        pending.erase(0, start);
        if (!reading) pending.clear();
      }
      // Checked after the bytes are used, so nothing delivered together with the error is lost.
      if (ec) break;
    }
    // The last line may come without a newline and would otherwise go unread.
    if (reading && !pending.empty()) take_line(pending);
  }

  const platform::ExitStatus status = co_await wait_for_exit(*process);
  state->web_downloads->untrack(process);
  if (!status.success()) {
    fail(*record, "yt-dlp exited with status: " + exit_text(status));
    co_return;
  }

  // The folder is read with no lock held; the record then changes in one step.
  std::optional<std::string> filename = record->read().filename;
  // The name from the output is preferred; the scan serves only when no line gave one.
  if (!filename) {
    auto scan = [&folder] { return newest_file_in(folder); };
    filename = co_await core::run_blocking(scan);
  }
  // The record becomes Ready even if no file was found, and the filename then stays empty. The 100
  // replaces whatever progress was parsed last, NaN included.
  record->change([&](WebDownload::Fields& f) {
    if (filename) f.filename = filename;
    f.progress = 100;
    f.status = WebDownloadStatus::Ready;
  });

  // The record is already final here, so a missing name, addon manager or addon address only skips
  // the hand-off.
  if (!filename || !state->addon_manager) co_return;
  if (!addons::addon_base_url(*state->addon_manager, kSvpAddon)) co_return;
  log_hand_off(*filename);
  const core::Json body{{"file_path", *filename}};
  try {
    co_await addons::post_addon_json(*state, kSvpAddon, kSvpPlayPath, body);
  } catch (...) {
    // The sidecar's answer is not used: whatever it says, the download stays ready.
  }
}

}  // namespace tessara::routes::svp_web

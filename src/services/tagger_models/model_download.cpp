/*
 * Downloads a model's files one after another and records the outcome in the shared download
 * state. The coroutine creates the folder and builds one HTTP client, then hands each file to the
 * blocking pool, where a transfer object receives the body through libcurl callbacks, writes and
 * hashes it, and reports progress. Only after the size, hash and flush checks pass is the file
 * renamed to its final name. Errors travel upward as optional text, with nullopt meaning success,
 * and the first one ends the whole model as failed. Files already in place are skipped, so a later
 * run continues with those still missing.
 */
#include "services/tagger_models/model_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>

#include <curl/curl.h>
#include <fmt/core.h>

#include "core/app_error.h"
#include "core/crypto.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/text.h"
#include "services/net/http_client.h"
#include "services/tagger_models/model_downloads.h"

namespace tessara::services::tagger_models {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kModelDownloadLogTarget = "tessara_lib::services::tagger_models::model_download";

// Changes ASCII letters only, which is enough for hex digests: a pin written in capitals still
// matches the lower-case digest.
std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// One file's transfer into its ".part" file, driven by libcurl's callbacks on a blocking-pool thread.
class FileTransfer {
 public:
  // The file entry and the download map are kept by reference, so both must outlive the transfer.
  FileTransfer(ModelDownloads& downloads, std::string model_name, const ModelFile& file, fs::path part,
               std::size_t index, std::size_t count)
      : downloads_(downloads),
        model_name_(std::move(model_name)),
        file_(file),
        part_(std::move(part)),
        index_(index),
        count_(count) {
    // The body is hashed only when there is a pinned digest to compare with.
    if (!file_.sha256.empty()) sha_.emplace();
  }
  ~FileTransfer() { close_part(); }
  // A copy would own the same descriptor and close it a second time.
  FileTransfer(const FileTransfer&) = delete;
  FileTransfer& operator=(const FileTransfer&) = delete;

  // The failure text, or nullopt when the whole body is in the flushed ".part" file.
  std::optional<std::string> run(CURL* h, const std::string& url, long max_redirects) {
    std::array<char, CURL_ERROR_SIZE> error_buffer{};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirect targets are held to the same two schemes as the first address.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, max_redirects);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer.data());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &FileTransfer::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    handle_ = h;
    const CURLcode rc = curl_easy_perform(h);
    // This comes before the libcurl code: a callback that refuses data makes libcurl report a
    // general write error, while failure_ holds the actual cause.
    if (failure_) return abandon(std::move(*failure_));
    if (rc != CURLE_OK)
      return abandon(error_buffer[0] ? std::string(error_buffer.data()) : std::string(curl_easy_strerror(rc)));
    // An empty body never reached the write callback.
    if (!started_ && !start()) return abandon(std::move(*failure_));
    // Catches a body that ended short of the pinned size; one that runs over is stopped in
    // on_body.
    if (file_.size && received_ != *file_.size) return abandon(fmt::format("Size mismatch downloading {}", file_.name));
    if (sha_ && core::lower_hex(sha_->finish()) != lower(file_.sha256))
      return abandon(fmt::format("SHA-256 mismatch downloading {}", file_.name));
    // The data must be on disk before the rename, or a crash could leave the final name on
    // incomplete contents.
    if (::fsync(fd_) != 0) return abandon(core::os_error_text(errno));
    // The member is cleared before closing, so neither abandon nor the destructor closes this
    // descriptor again, even when close reports an error.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return abandon(core::os_error_text(errno));
    return std::nullopt;
  }

 private:
  // libcurl passes an element size of 1, so n is the byte count. Returning anything other than n
  // makes it abort the transfer.
  static std::size_t on_body(char* data, std::size_t, std::size_t n, void* user) {
    auto& t = *static_cast<FileTransfer*>(user);
    // The first chunk triggers the status check and opens the file, so the body of an error
    // response is never written.
    if (!t.started_ && !t.start()) return 0;
    // A pinned size is checked as bytes arrive, so an oversized body is not fetched to its end.
    if (t.file_.size && t.received_ + n > *t.file_.size) {
      t.failure_ = fmt::format("Size mismatch downloading {}", t.file_.name);
      return 0;
    }
    for (std::size_t done = 0; done < n;) {
      // write may take fewer bytes than asked, so the loop goes on from done until the whole chunk
      // is stored; an interrupted call is simply repeated.
      const ssize_t w = ::write(t.fd_, data + done, n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        t.failure_ = core::os_error_text(errno);
        return 0;
      }
      done += static_cast<std::size_t>(w);
    }
    if (t.sha_) t.sha_->update(std::string_view(data, n));
    t.received_ += n;
    t.report();
    return n;
  }

  // The response head is final once a body byte arrives (or the transfer ends): check the status,
  // note the length, create the ".part" file.
  bool start() {
    // Set before the checks, so start is attempted once per transfer even if it fails.
    started_ = true;
    long code = 0;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &code);
    // Redirects have been followed by now, so this is the status of the last response.
    if (code < 200 || code > 299) {
      failure_ = fmt::format("HTTP {} downloading {}", core::status_line_text(static_cast<std::uint16_t>(code)), file_.name);
      return false;
    }
    // libcurl gives -1 for an unknown length; length_ then stays empty and the total is reported
    // as unknown.
    curl_off_t length = -1;
    if (curl_easy_getinfo(handle_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
      length_ = static_cast<std::uint64_t>(length);
    // O_TRUNC drops whatever an earlier attempt left in the file, so writing starts at byte 0.
    fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      failure_ = core::os_error_text(errno);
      return false;
    }
    // Lets abandon delete the file only if this transfer opened it.
    part_created_ = true;
    return true;
  }

  void report() {
    // Each file has an equal share of the bar, whatever its size. Half of the first of two files
    // gives (0 + 0.5) / 2 * 100 = 25. Without a known length the share counts as 0 until the next
    // file begins.
    const double f = length_ && *length_ > 0 ? static_cast<double>(received_) / static_cast<double>(*length_) : 0.0;
    // Capped at 99, because 100 is set only once every file is in place.
    const double progress =
        std::min(99.0, (static_cast<double>(index_) + f) / static_cast<double>(count_) * 100.0);
    downloads_.update(model_name_, [&](ModelDownloadState& s) {
      s.progress = progress;
      // Both byte figures are for the current file, not a sum over the model.
      s.downloaded_bytes = received_;
      s.total_bytes = length_;
    });
  }

  void close_part() {
    // Safe to repeat: the exchange leaves -1 behind, so a second call does nothing.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  // Ends a failed transfer: no ".part" file is left behind.
  std::string abandon(std::string text) {
    close_part();
    if (part_created_) {
      std::error_code ec;
      // A failed removal is ignored, so the caller still gets the original error text.
      fs::remove(part_, ec);
    }
    return text;
  }

  ModelDownloads& downloads_;
  std::string model_name_;
  const ModelFile& file_;
  fs::path part_;
  std::size_t index_;
  std::size_t count_;
  CURL* handle_ = nullptr;
  bool started_ = false;
  bool part_created_ = false;
  int fd_ = -1;
  std::uint64_t received_ = 0;
  std::optional<std::uint64_t> length_;
  std::optional<core::Sha256> sha_;
  std::optional<std::string> failure_;
};

// Blocking: one file fetched and moved into place (or already there). The failure text or nullopt.
std::optional<std::string> fetch_model_file(const HttpClient& client, ModelDownloads& downloads,
                                            const ModelSpec& model, const fs::path& dir, std::size_t index) {
  const ModelFile& file = model.files[index];
  const fs::path target = dir / file.name;
  std::error_code ec;
  // A file left by an earlier download is used unchanged.
  if (fs::is_regular_file(target, ec)) return std::nullopt;

  const ModelDownloadOptions& options = downloads.options();
  if (file.revision.empty())
    core::log::warn(kModelDownloadLogTarget, "[ModelDownload] Model file {} of {} is not pinned; fetching it from resolve/main",
                    file.name, model.name);
  CurlEasy handle = client.make_handle();
  if (!handle) return std::string("cannot create an HTTP request");
  const fs::path part = dir / (file.name + ".part");
  FileTransfer transfer(downloads, model.name, file, part, index, model.files.size());
  if (auto failure = transfer.run(static_cast<CURL*>(handle.get()), model_file_url(options.hub_url, model, file),
                                  options.max_redirects))
    return failure;

  // The check above may have left an error in ec, and a replacement rename function might not
  // reset it on success.
  ec.clear();
  // Both names are in the same folder, so the rename is one step that never shows a half-written
  // file under the final name.
  if (options.rename) options.rename(part, target, ec);
  else fs::rename(part, target, ec);
  // The ".part" file stays: it is whole, and the next download overwrites it.
  if (ec) return core::os_error_text(ec.value());
  // The new name outlives a crash only once the folder itself is on disk.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Only a warning, because the file is already complete under its final name.
  if (dir_fd < 0 || ::fsync(dir_fd) != 0)
    core::log::warn(kModelDownloadLogTarget, "[ModelDownload] Could not flush folder {}: {}", dir.string(), core::os_error_text(errno));
  if (dir_fd >= 0) ::close(dir_fd);
  return std::nullopt;
}

}  // namespace

std::string model_file_url(std::string_view hub_url, const ModelSpec& model, const ModelFile& file) {
  // Trailing slashes are dropped so that the join below puts exactly one after the base.
  std::string base(hub_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return fmt::format("{}/{}/resolve/{}/{}", base, model.repository, file.revision.empty() ? "main" : file.revision,
                     file.name);
}

ModelSpec model_for_download(const ModelSpec& model, const ModelDownloads& downloads) {
  ModelSpec out = model;
  const auto& files = downloads.options().files;
  // The configured list replaces the catalogue's list as a whole; the two are not merged.
  if (auto it = files.find(model.name); it != files.end()) out.files = it->second;
  return out;
}

boost::asio::awaitable<void> run_model_download(ModelSpec model, fs::path dir, std::shared_ptr<ModelDownloads> downloads) {
  // Copied up front, since the failure path and the logs use it as the key throughout.
  const std::string name = model.name;
  auto fail = [&downloads, &name](std::string text) {
    // Progress and byte counts keep their last values, so the state shows how far the download
    // got.
    downloads->update(name, [&](ModelDownloadState& s) {
      s.status = ModelDownloadStatus::Failed;
      s.error = std::move(text);
    });
  };
  // Nothing may escape a detached task: whatever goes wrong ends as the model's recorded failure.
  std::optional<std::string> unexpected;
  try {
    auto make_dir = [&dir]() -> std::optional<std::string> {
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (ec) return core::os_error_text(ec.value());
      return std::nullopt;
    };
    if (auto failure = co_await core::run_blocking(make_dir)) {
      fail(std::move(*failure));
      co_return;
    }
    std::shared_ptr<HttpClient> client;
    // Handled apart from the outer catch so that a client that cannot be built ends the run before
    // any file is tried.
    try {
      client = HttpClient::build({downloads->options().connect_timeout, downloads->options().request_timeout});
    } catch (const std::exception& e) {
      fail(e.what());
      co_return;
    }
    // Strictly in sequence, which the progress formula relies on: file i counts as i finished
    // files before it.
    for (std::size_t i = 0; i < model.files.size(); ++i) {
      // The references point into this coroutine's frame, which stays alive while the co_await
      // below waits for the job.
      auto job = [&client, &downloads, &model, &dir, i] { return fetch_model_file(*client, *downloads, model, dir, i); };
      if (auto failure = co_await core::run_blocking(job)) {
        core::log::warn(kModelDownloadLogTarget, "[ModelDownload] Download of {} failed: {}", name, *failure);
        fail(std::move(*failure));
        co_return;
      }
    }
    downloads->update(name, [](ModelDownloadState& s) {
      s.status = ModelDownloadStatus::Downloaded;
      s.progress = 100.0;
      // Clears the text of an earlier failure, which would otherwise be reported beside
      // "downloaded".
      s.error.reset();
    });
    core::log::info(kModelDownloadLogTarget, "[ModelDownload] Downloaded {}", name);
  } catch (const std::exception& e) {
    unexpected = e.what();
  } catch (...) {
    unexpected = "unknown error";
  }
  if (unexpected) fail(std::move(*unexpected));
}

}  // namespace tessara::services::tagger_models

namespace tessara::services {

ModelDownloadOptions production_model_download_options() {
  ModelDownloadOptions options;
  // An empty variable counts as unset and keeps the default address.
  if (const char* hub = std::getenv("TESSARA_MODEL_HUB_URL"); hub && *hub) options.hub_url = hub;
  return options;
}

}  // namespace tessara::services

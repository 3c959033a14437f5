#include "online/publication_delivery.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "core/app_error.h"
#include "core/crypto.h"
#include "core/runtime.h"
#include "core/text.h"
#include "db/directory_db.h"
#include "db/library.h"
#include "online/credentials.h"
#include "online/media_digests.h"
#include "online/online_db.h"
#include "online/publication_snapshot.h"
#include "online/publications.h"
#include "online/security.h"
#include "platform/file_io.h"
#include "platform/large_buffer.h"

namespace tessara::online {
namespace {

namespace fs = std::filesystem;
using core::AppError;

// Quotes and line breaks in a file name would end the header field early.
std::string quoted_file_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '"') out += "%22";
    else if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out.push_back(c);
  }
  return out;
}

}  // namespace

// The file is read ahead on one thread and hashed on another, so reading, hashing and the send
// overlap: the transfer only copies out blocks that are already hashed. The block holding the
// file's last byte is handed over only once the whole digest matched; the bytes sent are exactly
// the bytes hashed. The hashing is the slowest of the three, so everything around it is kept
// cheap: the blocks go round a ring in one area of huge pages (a few faults per upload, few TLB
// misses while hashing), each a huge page long (fewer hand-offs), and each thread is woken only
// by the step it waits for. Six blocks in flight let the hashing run on while a busy machine holds
// back the sending thread (or the other way round) for a few milliseconds.
struct PublicationUploadBody::State {
  static constexpr std::size_t kBlock = std::size_t{2} << 20;
  static constexpr std::size_t kBlocks = 6;

  platform::UniqueFd fd;
  std::uint64_t file_size = 0;
  std::string boundary;
  std::string prefix;
  std::string suffix;
  std::string expected;
  std::uint64_t pos = 0;

  // Block k of the file lives in slot k % kBlocks. It is read once k - blocks_sent < kBlocks,
  // hashed once k < blocks_read, copied out once k < blocks_hashed. The counts only grow, under `mu`.
  platform::HugePageArea area{kBlock * kBlocks};
  std::array<std::size_t, kBlocks> sizes{};
  std::mutex mu;
  std::condition_variable may_read;
  std::condition_variable may_hash;
  std::condition_variable may_send;
  std::uint64_t blocks_read = 0;
  std::uint64_t blocks_hashed = 0;
  std::uint64_t blocks_sent = 0;
  bool stop = false;
  bool read_done = false;  // the reader ended (the whole file read, or failed)
  bool done = false;       // the hasher ended
  std::optional<std::string> failure;  // a BadRequest text
  std::thread reader;
  std::thread hasher;

  // The transfer's side: how far block `blocks_sent` has been copied out.
  std::size_t current_off = 0;
  bool file_checked = false;  // the whole file went out and its digest matched

  char* slot(std::uint64_t k) const { return area.data() + (k % kBlocks) * kBlock; }

  void fail(std::string text) {
    std::lock_guard lock(mu);
    if (!failure) failure = std::move(text);
  }

  void read_blocks() {
    std::uint64_t offset = 0;
    for (std::uint64_t k = 0; offset < file_size; ++k) {
      {
        std::unique_lock lock(mu);
        may_read.wait(lock, [this, k] { return stop || k - blocks_sent < kBlocks; });
        if (stop) break;
      }
      const std::size_t want = std::min<std::uint64_t>(kBlock, file_size - offset);
      std::size_t got = 0;
      try {
        got = platform::read_full(fd.get(), slot(k), want);
      } catch (const std::exception&) {
        fail("Publication media is unavailable");
        break;
      }
      // A file that shrank cannot be the one the digest describes.
      if (got < want) {
        fail(std::string(kMediaChangedText));
        break;
      }
      sizes[k % kBlocks] = got;
      offset += got;
      {
        std::lock_guard lock(mu);
        blocks_read = k + 1;
      }
      may_hash.notify_one();
    }
    {
      std::lock_guard lock(mu);
      read_done = true;
    }
    may_hash.notify_one();
  }

  void hash_blocks() {
    try {
      core::Sha256 hash;
      std::uint64_t bytes = 0;
      if (file_size == 0 && core::lower_hex(hash.finish()) != expected) fail(std::string(kMediaChangedText));
      for (std::uint64_t k = 0; bytes < file_size; ++k) {
        {
          std::unique_lock lock(mu);
          may_hash.wait(lock, [this, k] { return stop || k < blocks_read || read_done; });
          if (stop || k >= blocks_read) break;
        }
        const std::size_t size = sizes[k % kBlocks];
        hash.update(std::string_view(slot(k), size));
        bytes += size;
        if (bytes == file_size && core::lower_hex(hash.finish()) != expected) {
          fail(std::string(kMediaChangedText));
          break;
        }
        {
          std::lock_guard lock(mu);
          blocks_hashed = k + 1;
        }
        may_send.notify_one();
      }
    } catch (const std::exception&) {
      fail("Publication media is unavailable");
    }
    {
      std::lock_guard lock(mu);
      done = true;
    }
    may_send.notify_one();
  }

  void start() {
    reader = std::thread([this] { read_blocks(); });
    try {
      hasher = std::thread([this] { hash_blocks(); });
    } catch (...) {
      halt();
      throw;
    }
  }

  void halt() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    may_read.notify_all();
    may_hash.notify_all();
    if (reader.joinable()) reader.join();
    if (hasher.joinable()) hasher.join();
    blocks_read = blocks_hashed = blocks_sent = 0;
    current_off = 0;
    file_checked = false;
    stop = false;
    read_done = false;
    done = false;
    failure.reset();
  }

  // Up to `n` bytes of the file into `out`; waits for the read-ahead. Throws BadRequest. 0 only
  // for an empty file whose digest matched.
  std::size_t copy_file(char* out, std::size_t n) {
    if (current_off == 0) {
      std::unique_lock lock(mu);
      may_send.wait(lock, [this] { return blocks_sent < blocks_hashed || done; });
      if (blocks_sent == blocks_hashed) {
        if (failure || file_size != 0) throw AppError::bad_request(failure.value_or(std::string(kMediaChangedText)));
        file_checked = true;
        return 0;
      }
    }
    // Block `blocks_sent` is hashed and stays put until `blocks_sent` moves on: read without the lock.
    const std::size_t size = sizes[blocks_sent % kBlocks];
    const std::size_t k = std::min(n, size - current_off);
    std::memcpy(out, slot(blocks_sent) + current_off, k);
    current_off += k;
    if (current_off == size) {
      current_off = 0;
      {
        std::lock_guard lock(mu);
        ++blocks_sent;
      }
      may_read.notify_one();
    }
    return k;
  }
};

std::string upload_file_name(const fs::path& media) {
  std::string name = media.filename().string();
  return core::is_valid_utf8(name) && !name.empty() ? name : std::string("publication.bin");
}

PublicationUploadBody::PublicationUploadBody(const fs::path& media, std::string snapshot_text,
                                             std::string expected_sha256)
    : s_(std::make_unique<State>()) {
  s_->fd = platform::open_read_only(media);
  // Read once, front to back: a larger read-ahead when the file is not in memory.
  ::posix_fadvise(s_->fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  s_->file_size = static_cast<std::uint64_t>(platform::stat_fd(s_->fd.get()).st_size);
  s_->expected = std::move(expected_sha256);
  s_->boundary = "BrindleHubBoundary" + core::lower_hex(core::random_bytes(16));
  const std::string dash = "--" + s_->boundary;
  s_->prefix = dash + "\r\nContent-Disposition: form-data; name=\"snapshot_json\"\r\n\r\n" + snapshot_text + "\r\n" +
               dash + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
               quoted_file_name(upload_file_name(media)) + "\"\r\n\r\n";
  s_->suffix = "\r\n" + dash + "--\r\n";
  // Reading and hashing start now, while the connection is being made.
  s_->start();
}

PublicationUploadBody::~PublicationUploadBody() { s_->halt(); }

std::uint64_t PublicationUploadBody::size() const { return s_->prefix.size() + s_->file_size + s_->suffix.size(); }

std::string PublicationUploadBody::content_type() const { return "multipart/form-data; boundary=" + s_->boundary; }

void PublicationUploadBody::rewind() {
  s_->halt();
  if (::lseek(s_->fd.get(), 0, SEEK_SET) != 0) throw AppError::bad_request("Publication media is unavailable");
  s_->pos = 0;
  s_->start();
}

std::size_t PublicationUploadBody::read(char* buffer, std::size_t n) {
  State& s = *s_;
  std::size_t out = 0;
  while (out < n) {
    if (s.pos < s.prefix.size()) {
      const std::size_t k = std::min<std::uint64_t>(n - out, s.prefix.size() - s.pos);
      std::memcpy(buffer + out, s.prefix.data() + s.pos, k);
      out += k;
      s.pos += k;
      continue;
    }
    const std::uint64_t fpos = s.pos - s.prefix.size();
    if (fpos < s.file_size || !s.file_checked) {
      const std::size_t k = s.copy_file(buffer + out, std::min<std::uint64_t>(n - out, s.file_size - fpos));
      out += k;
      s.pos += k;
      // The block holding the last byte comes only after the digest matched.
      if (s.pos - s.prefix.size() == s.file_size) s.file_checked = true;
      continue;
    }
    const std::uint64_t spos = fpos - s.file_size;
    if (spos >= s.suffix.size()) break;
    const std::size_t k = std::min<std::uint64_t>(n - out, s.suffix.size() - spos);
    std::memcpy(buffer + out, s.suffix.data() + spos, k);
    out += k;
    s.pos += k;
  }
  return out;
}

namespace {

struct PreparedDelivery {
  std::string snapshot_text;
  std::string expected_sha256;
  fs::path media;
  std::vector<DeliveryTarget> targets;
};

PreparedDelivery prepare_delivery(const fs::path& data_dir, const db::LibraryContext& primary,
                                  const std::string& publication_id, const std::function<bool(std::int64_t)>& may_see) {
  PreparedDelivery p;
  auto conn = open_online_db(data_dir);
  auto stored = publication_snapshot_text(conn, publication_id);
  if (!stored) throw AppError::not_found("Publication not found");
  PublicationSnapshot snapshot;
  try {
    snapshot = read_publication_snapshot(*stored);
  } catch (const std::invalid_argument&) {
    throw AppError::internal("Publication snapshot is corrupt");
  }
  // Neither a hidden directory nor one without a database (opening would create it) is sent from.
  if (!may_see(snapshot.directory_id) ||
      !db::directory_db_exists(primary.directory_dbs.directories(), snapshot.directory_id))
    throw AppError::not_found("Directory not found");
  std::optional<db::DbPool> pool;
  try {
    pool = db::directory_db_pool(primary.directory_dbs, snapshot.directory_id);
  } catch (const AppError& e) {
    throw AppError::bad_request("Publication directory is unavailable: " + e.message());
  } catch (const std::exception& e) {
    throw AppError::bad_request(std::string("Publication directory is unavailable: ") + e.what());
  }
  {
    auto dir_conn = pool->get();
    auto path = dir_conn->query_optional<std::string>(
        "SELECT original_path FROM image_files WHERE image_id=?1 AND file_exists=1 ORDER BY id LIMIT 1",
        snapshot.image_id);
    if (!path) throw AppError::bad_request("Publication media is unavailable");
    p.media = *path;
  }
  p.targets = load_delivery_targets(conn, publication_id);
  if (p.targets.empty()) throw AppError::bad_request("No queued DidedurArive deliveries were available");
  // A file unchanged since this process hashed it needs no second pass before the upload (which
  // hashes what it sends anyway); any other is checked whole first, so a changed file sends nothing.
  std::optional<std::string> digest = remembered_media_digest(p.media);
  if (!digest || !snapshot.content_sha256 || *digest != *snapshot.content_sha256) {
    try {
      digest = hash_media_file(p.media);
    } catch (const std::exception&) {
      throw AppError::bad_request("Publication media is unavailable");
    }
  }
  if (!snapshot.content_sha256 || *snapshot.content_sha256 != *digest)
    throw AppError::bad_request(std::string(kMediaChangedText));
  p.expected_sha256 = std::move(*digest);
  // Sent as stored: the text the user's wish was frozen in.
  p.snapshot_text = std::move(*stored);
  return p;
}

// One upload; the board's answer (null when unreadable) on a 2xx status. Throws AppError.
boost::asio::awaitable<core::Json> attempt_delivery(const DeliveryTarget& target, const PreparedDelivery& p,
                                                    const fs::path& data_dir, const DeliveryOptions& options) {
  std::string base = target.normalized_base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string address = base + std::string(kPublicationEndpoint);
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) throw AppError::bad_request("Publication endpoint is invalid");
  const boost::urls::url url(*parsed);
  const AcceptedTarget accepted = co_await validate_source_url(url, target.allow_local_network, options.fetch.resolver);

  auto credential_job = [&data_dir, &target] { return load_source_credential(data_dir, target.connection_id); };
  const std::optional<StoredCredential> credential = co_await core::run_blocking(credential_job);
  if (!credential) throw AppError::bad_request("Publication target has no credential");

  auto open_job = [&p] {
    try {
      return std::make_shared<PublicationUploadBody>(p.media, p.snapshot_text, p.expected_sha256);
    } catch (const AppError&) {
      throw;
    } catch (const std::exception&) {
      throw AppError::bad_request("Publication media is unavailable");
    }
  };
  std::shared_ptr<PublicationUploadBody> body = co_await core::run_blocking(open_job);
  std::shared_ptr<RemoteClient> client = build_remote_client(options.fetch.client);

  RemoteRequest request;
  request.method = "POST";
  request.url = address;
  request.headers.push_back({"Idempotency-Key", target.idempotency_key});
  request.headers.push_back({"Content-Type", body->content_type()});
  request.body_source = body;
  request.body_limit = options.max_answer_bytes;
  remote_auth_headers(request, credential);

  // The body is read from the file as it goes out, so the whole send runs on the blocking pool.
  auto send_job = [&client, &request, &accepted] {
    try {
      return client->send(request, accepted, TransferKind::Media);
    } catch (const RemoteSendError& e) {
      throw AppError::service_unavailable(std::string("Publication delivery failed: ") + e.what());
    }
  };
  const RemoteResponse response = co_await core::run_blocking(send_job);
  core::Json answer = nullptr;
  if (!response.body_over_limit)
    if (auto v = core::parse_lenient(response.body)) answer = std::move(*v);
  if (response.status < 200 || response.status > 299)
    throw AppError::bad_request(fmt::format("Target returned HTTP {}", response.status));
  co_return answer;
}

}  // namespace

boost::asio::awaitable<core::Json> deliver_publication(fs::path data_dir,
                                                       std::shared_ptr<const db::LibraryContext> primary,
                                                       std::string publication_id,
                                                       std::function<bool(std::int64_t)> may_see,
                                                       DeliveryOptions options) {
  auto prepare_job = [&data_dir, &primary, &publication_id, &may_see] {
    return prepare_delivery(data_dir, *primary, publication_id, may_see);
  };
  const PreparedDelivery prepared = co_await core::run_blocking(prepare_job);

  core::Json results = core::Json::array();
  for (const DeliveryTarget& target : prepared.targets) {
    core::Json answer;
    std::optional<core::Json> error;
    try {
      answer = co_await attempt_delivery(target, prepared, data_dir, options);
    } catch (const AppError& e) {
      error = core::Json{{"message", e.display()}, {"retryable", true}};
    } catch (const std::exception& e) {
      error = core::Json{{"message", AppError::internal(e.what()).display()}, {"retryable", true}};
    }
    core::Json entry = {{"target_id", target.target_id}, {"source_id", target.connection_id}};
    if (error) {
      auto record = [&data_dir, &publication_id, &target, &error] {
        auto conn = open_online_db(data_dir);
        record_delivery_failure(conn, publication_id, target.target_id, *error);
      };
      co_await core::run_blocking(record);
      entry["state"] = "failed_retryable";
      entry["error"] = std::move(*error);
    } else {
      const DeliverySuccess outcome = read_delivery_answer(answer);
      auto record = [&data_dir, &publication_id, &target, &outcome] {
        auto conn = open_online_db(data_dir);
        record_delivery_success(conn, publication_id, target.target_id, outcome);
      };
      co_await core::run_blocking(record);
      entry["state"] = outcome.state;
      entry["receipt"] = std::move(answer);
    }
    results.push_back(std::move(entry));
  }
  co_return core::Json{{"publication_id", publication_id}, {"targets", std::move(results)}};
}

}  // namespace tessara::online

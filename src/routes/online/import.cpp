/*
 * Imports one listed remote post into a watched directory of the primary library. The handler
 * first settles what needs no download: the post is listed, the caller may see the directory, and
 * no earlier import is on record. It then streams the media into a work file, checks the hash if
 * one was given, moves the file to its final name and passes it to the library importer. The
 * provenance row comes last, and it is what lets a repeated request answer early. Disk and
 * database work goes through core::run_blocking, while network reads stay on the coroutine.
 */
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/url/parse.hpp>

#include "core/app_error.h"
#include "core/json.h"
#include "core/runtime.h"
#include "core/time.h"
#include "db/library.h"
#include "db/sqlite.h"
#include "online/online_db.h"
#include "online/remote_fetch.h"
#include "online/remote_import.h"
#include "online/remote_item_cache.h"
#include "routes/online/listed_item.h"
#include "routes/online/routes.h"
#include "server/access_scope.h"
#include "server/caller_visibility.h"
#include "server/request_readers.h"
#include "services/library/importer.h"

namespace tessara::routes::online {
namespace {

namespace fs = std::filesystem;
namespace ol = tessara::online;
using core::AppError;

// Bytes gathered from the remote before one write job: few jobs, bounded memory.
constexpr std::size_t kWriteBatchBytes = 1u << 20;

// An absent kind means "original". The expected_sha256 is compared after the download, and
// filename is passed on as a wish for the first name to try.
struct ImportRequest {
  std::optional<std::string> kind;
  std::int64_t directory_id = 0;
  std::optional<std::string> expected_sha256;
  std::optional<std::string> filename;
  static constexpr auto schema() {
    return server::record("ImportRequest", server::field("kind", &ImportRequest::kind),
                          server::field("directory_id", &ImportRequest::directory_id),
                          server::field("expected_sha256", &ImportRequest::expected_sha256),
                          server::field("filename", &ImportRequest::filename));
  }
};

server::Response import_answer(unsigned status, std::string_view outcome, std::int64_t image_id,
                               std::int64_t directory_id, const std::string& sha256) {
  const core::Json v = {{"status", outcome}, {"image_id", image_id}, {"directory_id", directory_id}, {"sha256", sha256}};
  return server::json_response(status, core::dump_compact(v));
}

// Only the expected side is lowered, so digest must already be lowercase hex: "AB12" matches
// "ab12", but not the other way round. A different length is a mismatch, so a shortened hash does
// not pass as a prefix.
bool same_digest(const std::string& expected, const std::string& digest) {
  if (expected.size() != digest.size()) return false;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    char c = expected[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != digest[i]) return false;
  }
  return true;
}

fs::path destination_of(const db::LibraryContext& primary, std::int64_t directory_id) {
  std::optional<std::string> path;
  {
    // The inner block lets go of the pooled connection before the directory itself is checked, so
    // a slow disk does not hold it.
    auto conn = primary.pool.get();
    path = ol::watch_directory_path(*conn, directory_id);
  }
  return ol::require_reachable_directory(ol::require_watch_directory(std::move(path)));
}

// Receives into `batch` until it holds a write batch or the body ends (then true), counting
// `total` against `limit`.
boost::asio::awaitable<bool> receive_batch(ol::RemoteBodyStream& body, std::string& batch, std::uint64_t& total,
                                           std::uint64_t limit) {
  // The size is tested before each receive, so a batch may overshoot: with one byte missing from
  // 1048576, a whole further piece is still appended.
  while (batch.size() < kWriteBatchBytes) {
    std::optional<std::string> piece;
    try {
      piece = co_await body.next();
    } catch (const ol::RemoteSendError& e) {
      throw AppError::service_unavailable(e.what());
    }
    // The batch may still hold bytes when this returns true, so the caller has to write it out
    // after the end of the body.
    if (!piece) co_return true;
    total += piece->size();
    // Checked before the piece is appended, and the limit itself is allowed: with a limit of 100,
    // pieces of 60 and 40 pass, while 60 and 41 throw.
    if (total > limit) throw AppError::bad_request("Remote media exceeds import limit");
    batch += *piece;
  }
  co_return false;
}

// Writes the body into the work file, hashing it, within `limit` bytes in all. One batch is
// hashed and written on the blocking pool while the next one is received, so the transfer never
// waits for the disk. The caller removes the work file on every failure.
boost::asio::awaitable<std::string> copy_body(ol::RemoteBodyStream& body, ol::ImportWorkFile& work,
                                              std::uint64_t limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Two buffers take turns, so the writer and the receiver do not touch the same string. A 2.5 MiB
  // body in 64 KiB pieces fills the first batch with 16 pieces. The loop writes batch one while
  // receiving batch two, then writes batch two while receiving the last 0.5 MiB, which ends the
  // loop and is left for the final job.
  std::uint64_t total = 0;
  std::string receiving, writing;
  bool ended = co_await receive_batch(body, receiving, total, limit);
  while (!ended) {
    std::swap(receiving, writing);
    receiving.clear();
    auto write = [&work, &writing] { work.write(writing); };
    // The && waits for both sides, so the next swap cannot happen under a running write, and the
    // batches are hashed in the order they arrived. The write yields nothing, so the result is the
    // receiver's flag.
    ended = co_await (core::run_blocking(write) && receive_batch(body, receiving, total, limit));
  }
  // What is left may be empty, as when the body is exactly one batch long. The finish call gives
  // the digest, so it has to follow the last write.
  auto last = [&work, &receiving] {
    work.write(receiving);
    return work.finish();
  };
  co_return co_await core::run_blocking(last);
}

}  // namespace

// The peer's address decides the access scope, and the family lock is applied on top. It queries
// the library, so the import runs it on the blocking pool; the publication handlers share the same
// check.
bool caller_sees_directory(const db::LibraryContext& primary, const boost::asio::ip::address& peer, bool family_locked,
                           std::int64_t directory_id) {
  const server::CallerVisibility seen(server::access_scope_from_name(server::access_scope_for_ip(peer)), family_locked);
  return seen.sees(primary, directory_id);
}

boost::asio::awaitable<server::Response> import_remote_item(std::shared_ptr<core::AppState> state,
                                                            server::Request& req,
                                                            std::shared_ptr<const OnlineRouteOptions> options) {
  const auto body = server::read_json<ImportRequest>(req);
  const std::string source_id = server::path_text(req, "source_id");
  const std::string post_id = server::path_text(req, "post_id");
  const fs::path dir = online_data_dir(*state);
  // One handle serves the whole import, so the visibility check, the destination, the importer and
  // the provenance uuid all speak of the same library even if the primary changes during a long
  // download.
  const db::LibraryHandle primary = state->libraries->primary();
  ListedItem listed = co_await load_listed_item(*state, dir, source_id, post_id);

  const bool locked = state->family_locked.load();
  auto visible = [&primary, &req, locked, &body] {
    return caller_sees_directory(*primary, req.peer.ip, locked, body.directory_id);
  };
  const bool may_see = co_await core::run_blocking(visible);
  // This comes before the lookup of earlier imports, so a caller who may not see the directory
  // does not learn that something was imported there. The message does not say that the directory
  // is hidden.
  if (!may_see) throw AppError::bad_request("Import destination is not a watched directory");

  // An import already recorded answers without a download, even when its image has gone since.
  auto previous_job = [&dir, &source_id, &post_id, &body] {
    auto conn = ol::open_online_db(dir);
    return ol::find_previous_import(conn, source_id, post_id, body.directory_id);
  };
  // The lookup includes the directory, so the same post can still be imported into a second one.
  const std::optional<ol::PreviousImport> previous = co_await core::run_blocking(previous_job);
  if (previous)
    co_return import_answer(200, "already_imported", previous->image_id, body.directory_id, previous->content_sha256);

  const std::string asset_url = ol::select_media_variant(listed.item.media, body.kind.value_or("original"));
  // The view points into asset_url, which therefore has to outlive it. A URL that does not parse
  // leaves this empty, and the extension is then left to the Content-Type header.
  std::optional<boost::urls::url_view> parsed;
  if (auto u = boost::urls::parse_uri(asset_url)) parsed = *u;
  const std::optional<std::string> url_extension = ol::supported_url_extension(ol::url_path_extension(parsed));

  ol::RemoteStreamResponse upstream =
      co_await ol::fetch_remote_asset(dir, listed.source, asset_url, std::nullopt, options->fetch);
  // The URL's extension wins, and the header is read only when the URL gave none. With neither,
  // the import stops before a work file exists.
  std::optional<std::string> extension = url_extension;
  if (!extension) {
    if (auto type = upstream.head.header("Content-Type")) extension = ol::mime_to_extension(*type);
  }
  if (!extension) throw AppError::bad_request("Remote media format is unsupported");

  auto destination_job = [&primary, &body] { return destination_of(*primary, body.directory_id); };
  const fs::path destination = co_await core::run_blocking(destination_job);

  // From here on every failure removes the work file (its destructor, on a blocking thread).
  auto create = [&destination] { return std::make_shared<ol::ImportWorkFile>(destination); };
  std::shared_ptr<ol::ImportWorkFile> work = co_await core::run_blocking(create);
  // The error is kept and handled after the catch block, because C++ does not allow co_await
  // inside a handler and the cleanup has to await the blocking pool.
  std::exception_ptr failure;
  std::string digest;
  std::optional<fs::path> final_path;
  try {
    digest = co_await copy_body(*upstream.body, *work, options->import_limit);
    upstream.body.reset();
    // Compared before place, so a file with the wrong hash does not get its final name in the
    // watched directory.
    if (body.expected_sha256 && !same_digest(*body.expected_sha256, digest))
      throw AppError::bad_request("Downloaded media hash did not match");
    const std::string first = ol::first_import_file_name(body.filename, source_id, post_id, *extension);
    auto place = [&work, &first, &post_id, &extension] { return work->place(first, post_id, *extension); };
    final_path = co_await core::run_blocking(place);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The remote body is released first, so the connection is not held while the disk cleanup
    // runs.
    upstream.body.reset();
    auto drop = [&work] { work.reset(); };
    co_await core::run_blocking(drop);
    std::rethrow_exception(failure);
  }

  // The watcher may take the new file first; the importer turns both roads into one image.
  services::ImportOutcome outcome;
  // The file now has its final name, so dropping the work file is no longer the cleanup for a
  // failed import. A throw removes it by path in this same job, and an Error status does so in the
  // block below.
  auto import_job = [&state, &primary, &final_path, &body, &options] {
    try {
      return options->import_file(*state, *primary, final_path->string(), body.directory_id);
    } catch (...) {
      std::error_code ec;
      fs::remove(*final_path, ec);
      throw;
    }
  };
  outcome = co_await core::run_blocking(import_job);
  if (outcome.status == services::ImportStatus::Error) {
    auto remove = [&final_path] {
      std::error_code ec;
      fs::remove(*final_path, ec);
    };
    co_await core::run_blocking(remove);
    throw AppError::bad_request(outcome.message.value_or("Could not import remote media"));
  }
  const std::int64_t image_id = ol::require_imported_image_id(outcome.image_id);

  // Written only once the importer has given an image id, so a failed import leaves no record that
  // would make a retry answer "already_imported".
  ol::ProvenanceRow row{source_id,  post_id, primary->uuid, body.directory_id, image_id, digest,
                        listed.item.canonical_url, core::rfc3339_now()};
  auto record = [&dir, &row] {
    auto conn = ol::open_online_db(dir);
    ol::record_import_provenance(conn, row);
  };
  co_await core::run_blocking(record);
  co_return import_answer(201, "imported", image_id, body.directory_id, digest);
}

}  // namespace tessara::routes::online

/*
 * Declares the maintenance handlers together with the bodies and queries they read. Each record's
 * schema() ties the JSON or query names to its fields, and the handlers read the record before
 * starting work. Handlers are coroutines that take the state by value, which keeps it alive across
 * suspensions, but take the request by reference, so the request must outlive them.
 */
#pragma once
// The maintenance routes of /api/directories: verify, clean-deleted, repair and prune of one
// directory, its removal, the bulk verify/repair/delete and the de-duplication of registrations.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/http_types.h"
#include "server/request_readers.h"
#include "core/app_state.h"

namespace tessara::routes::directories {

// The path may be left out; the prune handler passes that absence on to the service without a
// default of its own.
struct PruneRequest {
  std::optional<std::string> dumpster_path;

  static constexpr auto schema() {
    return server::record("PruneRequest", server::field("dumpster_path", &PruneRequest::dumpster_path));
  }
};

// Keeping the images has to be asked for: a query without keep_images reads as false.
struct DirectoryDeleteQuery {
  std::optional<std::string> library_id;
  bool keep_images = false;

  static constexpr auto schema() {
    return server::record("DirectoryDeleteQuery", server::field("library_id", &DirectoryDeleteQuery::library_id),
                          server::field_or_default("keep_images", &DirectoryDeleteQuery::keep_images));
  }
};

// One library_id covers the whole list, so directories of two libraries need two requests.
struct BulkVerifyRequest {
  // Worked through in the order given and without removing repeats: [4, 4] verifies directory 4
  // twice and returns two entries. An empty list gets an empty result with zero totals.
  std::vector<std::int64_t> directory_ids;
  std::optional<std::string> library_id;

  static constexpr auto schema() {
    return server::record("BulkVerifyRequest", server::field("directory_ids", &BulkVerifyRequest::directory_ids),
                          server::field("library_id", &BulkVerifyRequest::library_id));
  }
};

// Same shape as the verify body, but the handler's reply has other totals, among them the orphan
// thumbnails cleaned.
struct BulkRepairRequest {
  std::vector<std::int64_t> directory_ids;
  std::optional<std::string> library_id;

  static constexpr auto schema() {
    return server::record("BulkRepairRequest", server::field("directory_ids", &BulkRepairRequest::directory_ids),
                          server::field("library_id", &BulkRepairRequest::library_id));
  }
};

struct BulkDeleteRequest {
  std::vector<std::int64_t> directory_ids;
  // As in the single delete query, an absent value means false.
  bool keep_images = false;
  std::optional<std::string> library_id;

  static constexpr auto schema() {
    return server::record("BulkDeleteRequest", server::field("directory_ids", &BulkDeleteRequest::directory_ids),
                          server::field_or_default("keep_images", &BulkDeleteRequest::keep_images),
                          server::field("library_id", &BulkDeleteRequest::library_id));
  }
};

using Handler = boost::asio::awaitable<server::Response>;
using StatePtr = std::shared_ptr<core::AppState>;

// POST /{directory_id}/verify and /clean-deleted
Handler verify_directory(StatePtr state, server::Request& req);
// Resolves and checks its directory the same way as verify, but runs the deleted-file cleanup on
// it.
Handler clean_deleted_files(StatePtr state, server::Request& req);
// POST /{directory_id}/repair
Handler repair_directory(StatePtr state, server::Request& req);
// POST /{directory_id}/prune
Handler prune_directory(StatePtr state, server::Request& req);
// DELETE /{directory_id}
Handler delete_directory(StatePtr state, server::Request& req);
// POST /bulk-verify, /bulk-repair, /bulk-delete
Handler bulk_verify_directories(StatePtr state, server::Request& req);
Handler bulk_repair_directories(StatePtr state, server::Request& req);
Handler bulk_delete_directories(StatePtr state, server::Request& req);
// POST /dedup
Handler dedup_directories(StatePtr state, server::Request& req);

}  // namespace tessara::routes::directories

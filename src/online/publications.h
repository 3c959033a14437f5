#pragma once
// Publication intents and their targets in online.db: creation with one queued target per source,
// the listing, the hand-set target states, the rows delivery reads and the outcomes it writes,
// and the simulated delivery of "fake" sources. All of it runs on a connection the caller opened;
// blocking, so callers run it on the blocking pool.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "db/sqlite.h"

namespace tessara::online {

inline constexpr std::string_view kFamilyFake = "fake";

struct CreatedTarget {
  std::string target_id;
  std::string source_id;
  std::string idempotency_key;
};

struct CreatedPublication {
  std::string publication_id;
  std::string created_at;
  std::vector<CreatedTarget> targets;
};

// "{publication}:{source}:publish:1": stable over every attempt so a board can spot a repeat.
std::string publication_idempotency_key(std::string_view publication_id, std::string_view source_id);

// Stores the intent and a queued target per source, in order, in one transaction: all or nothing.
// BadRequest "Publication target does not exist", "Publication target is disabled or read-only";
// Internal "Publication target capabilities are corrupt", "Database error: {}" (a source named
// twice repeats its key and fails as such).
CreatedPublication insert_publication(db::Connection& conn, const std::string& snapshot_text,
                                      const std::vector<std::string>& source_ids);

// {"publications": [...]} as compact text (keys in byte order): one entry per target, newest
// publication first, its targets by id. Stored JSON that cannot be read shows as null.
std::string list_publications(db::Connection& conn);

// Whether a client may set this state (exact text, one of eleven).
bool is_publication_state(std::string_view state);

// Sets state, error (compact text or null) and time; NotFound "Publication target not found".
void patch_publication_target(db::Connection& conn, std::string_view publication_id, std::string_view target_id,
                              std::string_view state, const std::optional<std::string>& error_text);

// Marks the waiting targets of "fake" sources published with made-up ids; the rows changed.
std::int64_t simulate_publication_delivery(db::Connection& conn, std::string_view publication_id);

// The stored snapshot text; nullopt when there is no such publication.
std::optional<std::string> publication_snapshot_text(db::Connection& conn, std::string_view publication_id);

struct DeliveryTarget {
  std::string target_id;
  std::string connection_id;  // the target source's id
  std::string idempotency_key;
  std::string normalized_base_url;
  bool allow_local_network = false;
};

// Queued and retryable targets whose source is enabled and of the board family.
std::vector<DeliveryTarget> load_delivery_targets(db::Connection& conn, std::string_view publication_id);

struct DeliverySuccess {
  std::string state;
  std::optional<std::string> remote_post_id;
  std::optional<std::string> remote_url;
  std::string receipt_text;
};
// What a board's answer (null when it was unreadable) says about the upload.
DeliverySuccess read_delivery_answer(const core::Json& answer);

void record_delivery_success(db::Connection& conn, std::string_view publication_id, std::string_view target_id,
                             const DeliverySuccess& outcome);
// Marks the target failed_retryable with {"message","retryable":true}.
void record_delivery_failure(db::Connection& conn, std::string_view publication_id, std::string_view target_id,
                             const core::Json& error);

}  // namespace tessara::online

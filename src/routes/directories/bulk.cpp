/*
 * Verifies or repairs a list of directories in one request and answers with one entry per id plus
 * summed totals. Both handlers select a single library, then hand a blocking job everything it
 * needs by value. Inside the job, run_each calls the per-directory work and turns a failure into
 * an entry, so one bad id does not end the batch. The repair handler also sweeps orphan thumbnails
 * once after the last directory.
 */
#include <fmt/core.h>

#include "core/app_error.h"
#include "core/log.h"
#include "core/runtime.h"
#include "routes/directories/maintenance.h"
#include "routes/directories/routes.h"
#include "server/caller_visibility.h"
#include "services/library/directory_maintenance.h"
#include "services/library/directory_repair.h"
#include "services/library/watch_directories.h"

namespace tessara::routes::directories {
namespace {

using services::kDirectoriesLogTarget;

// A member's value when it is an integer that fits 64 signed bits, else 0.
std::int64_t summand(const core::Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number_integer()) return 0;
  // An unsigned value above INT64_MAX would not survive the conversion below and could lower the
  // total as a negative number, so it counts as 0.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return 0;
  return it->get<std::int64_t>();
}

// Seeds each key with 0. run_each reads a total before adding to it, so it relies on the keys
// being there already.
core::Json zero_totals(std::initializer_list<const char*> keys) {
  core::Json totals = core::Json::object();
  for (const char* k : keys) totals[k] = 0;
  return totals;
}

// Runs `job` for every id in order; a failing directory becomes {"directory_id","error"} and the
// rest go on. Totals add up the successful entries only.
template <class Job>
core::Json run_each(const std::vector<std::int64_t>& ids, std::initializer_list<const char*> keys, const char* prefix,
                    Job&& job, core::Json& totals) {
  core::Json results = core::Json::array();
  for (std::int64_t id : ids) {
    try {
      // The job runs before the totals are touched, so a directory that throws adds nothing. With
      // counts of 3 and 4 for a key and a failing directory between them, the total goes 3, 3, 7
      // while results gets three entries.
      core::Json entry = job(id);
      // A key missing from totals would be created as null here, and reading it as an integer
      // would throw, which would be recorded as this directory's failure.
      for (const char* k : keys) totals[k] = totals[k].get<std::int64_t>() + summand(entry, k);
      results.push_back(std::move(entry));
    } catch (...) {
      // The exception is reduced to its display text, used for both the log line and the reply
      // entry.
      const std::string text = core::to_app_error(std::current_exception()).display();
      core::log::warn(kDirectoriesLogTarget, "[{}] Directory {} failed: {}", prefix, id, text);
      results.push_back(core::Json{{"directory_id", id}, {"error", text}});
    }
  }
  return results;
}

}  // namespace

Handler bulk_verify_directories(StatePtr state, server::Request& req) {
  auto body = server::read_json<BulkVerifyRequest>(req);
  // Static, so the job lambda can use the list without capturing it.
  static constexpr auto kKeys = {"deleted", "drive_offline", "verified"};
  // An empty list is answered before a library is selected, so library_id is not looked at, and
  // the reply carries no message.
  if (body.directory_ids.empty()) {
    core::Json reply{{"results", core::Json::array()}, {"totals", zero_totals(kKeys)}};
    co_return server::json_response(200, core::dump_compact(reply));
  }
  const db::LibraryHandle library = services::select_library(*state->libraries, body.library_id);
  // The job owns the ids and the caller's visibility, so it does not reach back into the request
  // while it runs.
  auto job = [library, ids = std::move(body.directory_ids), seen = server::CallerVisibility::of(*state, req.peer.ip)] {
    core::Json totals = zero_totals(kKeys);
    auto verify = [&](std::int64_t id) {
      // Checked for each id inside run_each's try: a directory the caller may not see becomes an
      // error entry for that id, and the others are still verified.
      seen.require(*library, id, kDirectoryNotFound);
      return services::run_directory_verification(*library, id);
    };
    core::Json results = run_each(ids, kKeys, "Verify", verify, totals);
    core::Json reply = core::Json::object();
    // Built before results and totals are moved into the reply. The first number counts every
    // entry, failed ones included: three ids with one failure and two verified read "Verified 3
    // directories: 2 OK".
    reply["message"] = fmt::format("Verified {} directories: {} OK, {} deleted, {} offline", results.size(),
                                   totals["verified"].get<std::int64_t>(), totals["deleted"].get<std::int64_t>(),
                                   totals["drive_offline"].get<std::int64_t>());
    reply["results"] = std::move(results);
    reply["totals"] = std::move(totals);
    return reply;
  };
  co_return server::json_response(200, core::dump_compact(co_await core::run_blocking(std::move(job))));
}

Handler bulk_repair_directories(StatePtr state, server::Request& req) {
  auto body = server::read_json<BulkRepairRequest>(req);
  static constexpr auto kKeys = {"removed", "repaired", "valid"};
  if (body.directory_ids.empty()) {
    core::Json totals = zero_totals(kKeys);
    // Not one of kKeys because it is not summed per directory; it is added by hand so an empty
    // request has the same totals members as a full one.
    totals["orphan_thumbnails"] = 0;
    core::Json reply{{"results", core::Json::array()}, {"totals", std::move(totals)}};
    co_return server::json_response(200, core::dump_compact(reply));
  }
  const db::LibraryHandle library = services::select_library(*state->libraries, body.library_id);
  // Thumbnails are looked for in the primary library's folder whichever library was repaired.
  const db::LibraryHandle primary = state->libraries->primary();
  auto job = [library, primary, ids = std::move(body.directory_ids),
              seen = server::CallerVisibility::of(*state, req.peer.ip)] {
    core::Json totals = zero_totals(kKeys);
    auto repair = [&](std::int64_t id) {
      seen.require(*library, id, kDirectoryNotFound);
      return services::run_directory_repair(*library, id);
    };
    core::Json results = run_each(ids, kKeys, "Repair", repair, totals);
    // Runs once, after all repairs and outside run_each, so an exception here is not turned into
    // an entry and ends the whole job.
    const std::int64_t orphans = services::sweep_orphan_thumbnails(*primary);
    totals["orphan_thumbnails"] = orphans;
    core::Json reply = core::Json::object();
    reply["message"] =
        fmt::format("Repaired {} directories: {} OK, {} fixed, {} removed, {} orphan thumbnails cleaned",
                    results.size(), totals["valid"].get<std::int64_t>(), totals["repaired"].get<std::int64_t>(),
                    totals["removed"].get<std::int64_t>(), orphans);
    reply["results"] = std::move(results);
    reply["totals"] = std::move(totals);
    return reply;
  };
  co_return server::json_response(200, core::dump_compact(co_await core::run_blocking(std::move(job))));
}

}  // namespace tessara::routes::directories

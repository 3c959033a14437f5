// /api/settings/saved-searches: named filter sets kept as one list in settings.json. The filters
// are the front end's business: stored and answered exactly as sent.
#include <openssl/rand.h>

#include <array>
#include <string>
#include <utility>

#include "core/app_error.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "core/time.h"
#include "routes/settings/common.h"
#include "routes/settings/routes.h"
#include "server/request_readers.h"
#include "services/metadata/text_decode.h"

namespace tessara::routes::settings {

namespace {

// A top-level key of settings.json whose value is the list itself, with no object around it.
constexpr const char* kSavedSearchesSection = "saved_searches";

// filters is plain JSON, so a new kind of filter on the page needs no change here.
struct SavedSearchCreate {
  std::string name;
  core::Json filters;

  static constexpr auto schema() {
    using server::field;
    return server::record("SavedSearchCreate", field("name", &SavedSearchCreate::name),
                          field("filters", &SavedSearchCreate::filters));
  }
};

// 6 random bytes as 12 lower-case hex digits.
std::string new_search_id() {
  std::array<unsigned char, 6> bytes{};
  // RAND_bytes returns 1 on success. Without this check a failure could pass the zeroed array on,
  // and each such search would get the same id.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    throw core::AppError::internal("random number generator failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    // High half first, so the byte 0xA7 becomes "a7". Both indexes stay within 0 to 15.
    id += kHex[b >> 4];
    id += kHex[b & 0x0F];
  }
  return id;
}

// Runs a change through the settings file update and turns std::system_error into the matching
// AppError. Other exceptions, such as the not-found thrown inside a change, pass through
// untouched.
void write_or_io_error(const std::filesystem::path& dir, const std::function<bool(core::Json&)>& change) {
  try {
    core::update_settings_file(dir, change);
  } catch (const std::system_error& e) {
    throw core::app_error_from_io(e.code());
  }
}

}  // namespace

Reply list_saved_searches(State state, server::Request&) {
  auto job = [dir = data_dir_of(*state)] {
    core::Json stored = core::read_settings_or_empty(dir);
    // Stands when the section is missing, so the page gets {"searches": []} rather than null.
    core::Json searches = core::Json::array();
    if (stored.is_object()) {
      if (auto it = stored.find(kSavedSearchesSection); it != stored.end()) searches = *it;
    }
    return core::Json{{"searches", std::move(searches)}};
  };
  co_return answer(co_await core::run_blocking(std::move(job)));
}

Reply create_saved_search(State state, server::Request& req) {
  auto body = server::read_json<SavedSearchCreate>(req);
  // The trim serves this test alone. A name of spaces is refused, while " cats " is stored with
  // its spaces.
  if (services::trim_unicode(body.name).empty()) throw core::AppError::bad_request("Saved search name cannot be empty");
  auto job = [dir = data_dir_of(*state), body = std::move(body)] {
    // Built before the file update starts, so a failing random generator ends the request with the
    // settings untouched.
    core::Json entry = {{"created_at", core::rfc3339_now()},
                        {"filters", body.filters},
                        {"id", new_search_id()},
                        {"name", body.name}};
    auto change = [&](core::Json& stored) {
      if (!stored.is_object()) throw core::AppError::internal(std::string(kNotObjectText));
      // Indexing creates a missing key as null. That is no array, so the first search ever saved
      // takes the else branch below and starts a list of one.
      core::Json& list = stored[kSavedSearchesSection];
      if (list.is_array())
        list.push_back(entry);
      else
        list = core::Json::array({entry});
      stored.erase(kLegacySecret);
      return true;
    };
    write_or_io_error(dir, change);
    // The entry is moved out only now: the change above holds it by reference and copies it into
    // the list, so an earlier move would store an empty value.
    return core::Json{{"search", std::move(entry)}};
  };
  co_return answer(co_await core::run_blocking(std::move(job)));
}

Reply delete_saved_search(State state, server::Request& req) {
  std::string id = server::path_text(req, "search_id");
  // Reading, filtering and writing happen inside one update, so the list that is filtered is the
  // one just read under it.
  auto job = [dir = data_dir_of(*state), id] {
    auto change = [&](core::Json& stored) {
      bool removed = false;
      if (stored.is_object()) {
        if (auto list = stored.find(kSavedSearchesSection); list != stored.end() && list->is_array()) {
          // Rebuilds the list instead of erasing while iterating. All entries with the id go:
          // deleting "a" from a, b, a leaves b. Entries that are no objects or have no string id
          // are kept.
          core::Json kept = core::Json::array();
          for (auto& entry : *list) {
            auto entry_id = entry.is_object() ? entry.find("id") : entry.end();
            if (entry.is_object() && entry_id != entry.end() && entry_id->is_string() && *entry_id == id)
              removed = true;
            else
              kept.push_back(std::move(entry));
          }
          *list = std::move(kept);
        }
      }
      // Leaves the change by exception instead of returning true. Deleting the same id twice
      // therefore answers success first and not found after.
      if (!removed) throw core::AppError::not_found("Saved search '" + id + "' not found");
      stored.erase(kLegacySecret);
      return true;
    };
    write_or_io_error(dir, change);
  };
  // Success is answered only once the job has ended without an exception.
  co_await core::run_blocking(std::move(job));
  co_return answer(core::Json{{"success", true}});
}

}  // namespace tessara::routes::settings

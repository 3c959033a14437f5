/*
 * Takes a multipart upload into the primary library and reports what the import made of it. The
 * form is read in full first; one blocking job then picks the folder and writes the file, a second
 * imports it, and a third may queue tagging. The order matters, as each step uses the path,
 * directory or image id that the one before it produced.
 */
#include "routes/images/upload.h"

#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include "core/app_error.h"
#include "core/json.h"
#include "core/runtime.h"
#include "core/log.h"
#include "db/library.h"
#include "routes/images/single.h"
#include "server/caller_visibility.h"
#include "server/multipart.h"
#include "services/library/upload.h"
#include "services/tasks/task_enqueue.h"

namespace tessara::routes::images {

namespace {

struct UploadForm {
  std::optional<std::string> file_name;
  std::string content;
  std::optional<std::int64_t> directory_id;
  bool auto_tag = false;
};

// An optional sign, then digits only, within range; anything else counts as no directory.
std::optional<std::int64_t> parse_directory_id(std::string_view text) {
  // from_chars accepts a minus but no plus, so the plus is taken off by hand. The second test
  // stops "+-5" from being read as -5; "+12" gives 12 and "+" alone gives nothing.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The parse has to end exactly at the end of the text: "12a" stops at the letter and is refused,
  // as is a number too large for 64 bits.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

UploadForm read_upload_form(const server::Request& req) {
  server::MultipartReader form(req);
  UploadForm out;
  bool have_file = false;
  // Reads the part that next_part last returned, so it may only be called after that; the argument
  // just names the part in the 400 message.
  auto read_part = [&form](std::string_view what) {
    try {
      return form.read();
    } catch (const server::MultipartError& e) {
      throw core::AppError::bad_request(std::string("Failed to read ") + std::string(what) + ": " + e.what());
    }
  };
  while (true) {
    std::optional<server::MultipartPartHead> part;
    try {
      part = form.next_part();
    } catch (const server::MultipartError& e) {
      throw core::AppError::bad_request(std::string("Multipart error: ") + e.what());
    }
    if (!part) break;
    // Nameless parts are passed over, and so are names that match no branch below. When a field is
    // repeated the last one wins, so a later unreadable directory_id clears an earlier good one.
    if (!part->name) continue;
    if (*part->name == "file") {
      out.file_name = part->filename.value_or("upload");
      // Made into a string of its own because the form outlives the reader.
      out.content = std::string(read_part("file"));
      have_file = true;
    } else if (*part->name == "directory_id") {
      out.directory_id = parse_directory_id(read_part("directory_id"));
    } else if (*part->name == "auto_tag") {
      const std::string_view text = read_part("auto_tag");
      // Exactly these two spellings switch tagging on; "True" or "yes" leave it off.
      out.auto_tag = text == "1" || text == "true";
    }
  }
  // An empty file still counts as sent. Past this point file_name is set, which lets upload_image
  // dereference it unchecked.
  if (!have_file) throw core::AppError::bad_request("Missing file field");
  return out;
}

core::Json optional_json(const auto& value) { return value ? core::Json(*value) : core::Json(nullptr); }

}  // namespace

boost::asio::awaitable<server::Response> upload_image(std::shared_ptr<core::AppState> state, server::Request& req) {
  UploadForm form = read_upload_form(req);
  const db::LibraryHandle library = state->libraries->primary();

  struct Stored {
    std::int64_t directory_id;
    std::filesystem::path file;
  };
  // The extension is worked out while the lambda is being made, and the content is moved in to
  // spare a copy of the whole file.
  auto store = [library, directory_id = form.directory_id, ext = services::upload_extension(*form.file_name),
                content = std::move(form.content), seen = server::CallerVisibility::of(*state, req.peer.ip)] {
    const services::UploadTarget target = services::choose_upload_target(*library, directory_id, seen.predicate());
    // Keeps the directory that was chosen, since the form may have named none; the later steps use
    // this id and not the form's.
    return Stored{target.directory_id, services::write_upload_file(target.folder, ext, content)};
  };
  const Stored stored = co_await core::run_blocking(std::move(store));

  auto import = [state, library, stored] {
    return services::import_upload(*state, *library, stored.file, stored.directory_id);
  };
  const services::ImportOutcome outcome = co_await core::run_blocking(std::move(import));

  // The image id is tested as well as the status because the job below dereferences it.
  if (outcome.status == services::ImportStatus::Imported && outcome.image_id && form.auto_tag) {
    auto queue = [state, directory_id = stored.directory_id, image_id = *outcome.image_id] {
      try {
        services::enqueue_task(*state, "tag", core::Json{{"directory_id", directory_id}, {"image_id", image_id}}, 0,
                               image_id);
      } catch (const std::exception& e) {
        // Tagging can be asked for again; the upload itself succeeded.
        core::log::warn(kSingleLogTarget, "Could not queue tagging of upload {}: {}", image_id, e.what());
      }
    };
    // Awaited, so the task is queued or its failure logged before the client gets its answer.
    co_await core::run_blocking(std::move(queue));
  }

  // Whatever outcome the import returns goes out as a 200, so clients read the status field.
  // Values the import left unset appear as null rather than as absent keys.
  core::Json reply{{"directory_id", stored.directory_id},
                   {"filename", optional_json(outcome.filename)},
                   {"image_id", optional_json(outcome.image_id)},
                   {"message", optional_json(outcome.message)},
                   {"status", std::string(services::import_status_text(outcome.status))}};
  co_return server::json_response(200, core::dump_compact(reply));
}

}  // namespace tessara::routes::images

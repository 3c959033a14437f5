#include "routes/images/thumbnail.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "core/app_error.h"
#include "core/runtime.h"
#include "db/library.h"
#include "routes/images/single.h"
#include "server/caller_visibility.h"
#include "services/media/thumbnail_on_demand.h"
#include "services/media/thumbnails.h"

namespace tessara::routes::images {

namespace {

struct OpenedThumbnail {
  std::shared_ptr<server::FileHandle> file;
  std::uint64_t size = 0;
};

// The thumbnail when anything is at its name, else nothing. A present file costs one open and one
// fstat; the name is looked at again only when the open fails, to tell a name that is there but
// cannot be opened (its error) from one that cannot be followed (404) or nothing at all.
std::optional<OpenedThumbnail> open_if_present(const std::filesystem::path& path,
                                               const server::FileBudgetRef& budget) {
  struct stat st {};
  auto file = server::FileHandle::open(path.native(), st, 0, budget);
  if (!file) {
    const int err = errno;
    if (::stat(path.c_str(), &st) == 0) throw core::app_error_from_io(core::os_error_text(err));
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    throw core::AppError::not_found("File not found");
  }
  // A folder opens but cannot be read: say so instead of starting a body that breaks off.
  if (S_ISDIR(st.st_mode)) throw core::app_error_from_io(core::os_error_text(EISDIR));
  return OpenedThumbnail{std::move(file), static_cast<std::uint64_t>(st.st_size)};
}

OpenedThumbnail open_thumbnail(const std::filesystem::path& path, const server::FileBudgetRef& budget) {
  std::optional<OpenedThumbnail> opened = open_if_present(path, budget);
  if (!opened) throw core::AppError::not_found("File not found");
  return std::move(*opened);
}

// The name carries the content hash, so the bytes under it never change; ranges are announced but
// the whole file is always sent.
server::Response immutable_response(OpenedThumbnail opened, std::string content_type) {
  server::Response res(200);
  res.headers.set("Content-Type", std::move(content_type));
  res.headers.set("Content-Length", std::to_string(opened.size));
  res.headers.set("Accept-Ranges", "bytes");
  res.headers.set("Cache-Control", "public, max-age=31536000, immutable");
  res.body = server::FileBody{std::move(opened.file), 0, opened.size};
  return res;
}

}  // namespace

boost::asio::awaitable<server::Response> serve_immutable_webp(std::filesystem::path path, std::string content_type,
                                                              server::FileBudgetRef budget) {
  auto job = [path = std::move(path), budget = std::move(budget)] { return open_thumbnail(path, budget); };
  OpenedThumbnail opened = co_await core::run_blocking(std::move(job));
  co_return immutable_response(std::move(opened), std::move(content_type));
}

boost::asio::awaitable<server::Response> get_image_thumbnail(std::shared_ptr<core::AppState> state,
                                                             server::Request& req,
                                                             services::OnDemandThumbnailOptions options) {
  const auto image_id = server::path_int<std::int64_t>(req, "image_id");
  const auto query = server::read_query<MediaQuery>(req);
  const auto locator = required_locator(query);
  const std::int64_t directory_id = locator.first;
  const db::LibraryHandle library = db::require_library(*state->libraries, locator.second);

  struct Version {
    std::string hash;
    std::filesystem::path thumbnail;
    std::optional<OpenedThumbnail> opened;  // set when the thumbnail is present
  };
  const server::CallerVisibility seen = server::CallerVisibility::of(*state, req.peer.ip);
  std::optional<Version> at_once;
  // The common case, a present thumbnail in the primary library asked for from this machine, is
  // answered in the request's task when nothing in it has to wait: the directory's database is open
  // with a connection idle and no lock held elsewhere, and the thumbnail lies in the program's own
  // folder, which the static /thumbnails service reads in the request's task too. The hand-over to
  // the blocking pool and back costs more than the two row reads. Anything else takes that road.
  if (seen.unrestricted() && library == state->libraries->primary()) {
    if (auto hash = services::check_thumbnail_version_at_once(*library, directory_id, image_id, query.file_hash)) {
      at_once.emplace();
      at_once->hash = std::move(*hash);
      at_once->thumbnail = services::thumbnail_path(library->root, at_once->hash);
      at_once->opened = open_if_present(at_once->thumbnail, req.file_budget);
    }
  }
  // A present thumbnail (the common case) is opened in the same job, saving a second hand-over to
  // the blocking pool; its errors are serve_immutable_webp's.
  auto check = [library, directory_id, image_id, file_hash = query.file_hash, seen, budget = req.file_budget] {
    seen.require(*library, directory_id, "Directory not found");
    Version v;
    v.hash = services::check_thumbnail_version(*library, directory_id, image_id, file_hash);
    v.thumbnail = services::thumbnail_path(library->root, v.hash);
    v.opened = open_if_present(v.thumbnail, budget);
    return v;
  };
  Version version;
  if (at_once)
    version = std::move(*at_once);
  else
    version = co_await core::run_blocking(std::move(check));
  if (version.opened) co_return immutable_response(std::move(*version.opened), "image/webp");

  auto sources_job = [library, directory_id, image_id, hash = version.hash] {
    return services::resolve_thumbnail_sources(*library, directory_id, image_id, hash);
  };
  std::vector<std::string> sources = co_await core::run_blocking(std::move(sources_job));

  const std::filesystem::path folder = services::thumbnails_dir(library->root);
  const bool made =
      co_await services::make_thumbnail_on_demand(folder, version.hash, std::move(sources), std::move(options));
  if (!made) throw core::AppError::not_found("Thumbnail not found");
  co_return co_await serve_immutable_webp(version.thumbnail, "image/webp", req.file_budget);
}

}  // namespace tessara::routes::images

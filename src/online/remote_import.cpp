/*
 * Holds the steps for importing a remote post into a watched folder: finding and recording earlier
 * imports, choosing an extension, building a file name and storing the bytes. The caller joins
 * them together. ImportWorkFile expects an order: write the pieces, call finish once to close the
 * file and get the digest, then place it under its final name without replacing anything. A work
 * file that was not placed is removed by the destructor, so a failed import leaves no partial file
 * behind under a final name.
 */
#include "online/remote_import.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/app_error.h"
#include "core/text.h"
#include "platform/no_replace_move.h"

namespace tessara::online {
namespace {

namespace fs = std::filesystem;

core::AppError io_error(std::string_view what) { return core::AppError::internal(fmt::format("IO error: {}", what)); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ascii_alnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A name has an extension when it has a dot that is not its only, leading one.
bool has_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  // "a.jpg" and ".a.jpg" have an extension, "jpg" and ".jpg" do not. "a." counts as having one,
  // and it is empty.
  return dot != std::string_view::npos && !(dot == 0 && name.find('.', 1) == std::string_view::npos);
}

}  // namespace

std::optional<PreviousImport> find_previous_import(db::Connection& online, std::string_view source_id,
                                                   std::string_view remote_post_id, std::int64_t directory_id) {
  // When the same post was imported into the directory more than once, the newest row wins.
  auto st = online.prepare(
      "SELECT image_id,content_sha256 FROM import_provenance WHERE source_id=?1 AND remote_post_id=?2 AND "
      "directory_id=?3 ORDER BY imported_at DESC LIMIT 1");
  st.bind(1, source_id);
  st.bind(2, remote_post_id);
  st.bind(3, directory_id);
  if (!st.step()) return std::nullopt;
  return PreviousImport{st.get<std::int64_t>(0), st.get<std::string>(1)};
}

void record_import_provenance(db::Connection& online, const ProvenanceRow& row) {
  // The statement names no columns, so the values must stay in the table's column order. A row
  // that breaks a uniqueness constraint is skipped without an error and the stored one stays.
  online.execute("INSERT OR IGNORE INTO import_provenance VALUES(?1,?2,?3,?4,?5,?6,?7,?8)", row.source_id,
                 row.remote_post_id, row.library_id, row.directory_id, row.image_id, row.content_sha256,
                 row.canonical_url, row.imported_at);
}

std::optional<std::string> url_path_extension(std::optional<boost::urls::url_view> url) {
  if (!url) return std::nullopt;
  // path() decodes percent escapes, so "/a/b%2Fc.png" is split as "/a/b/c.png". It has to be a
  // named string because `segment` is a view into it.
  const std::string path = url->path();
  const std::string_view segment = std::string_view(path).substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  // ".." needs its own test, as has_extension accepts it with an empty extension.
  if (segment == ".." || !has_extension(segment)) return std::nullopt;
  return ascii_lower(segment.substr(segment.rfind('.') + 1));
}

std::optional<std::string> supported_url_extension(std::optional<std::string> extension) {
  static constexpr std::array<std::string_view, 8> kAccepted = {"jpg", "png", "gif", "mp4", "mov", "jpeg", "webp", "webm"};
  if (!extension) return std::nullopt;
  // The match is exact and expects lower case, which url_path_extension delivers. "jpeg" stays
  // "jpeg" here, while mime_to_extension gives "jpg" for the same kind of image.
  for (std::string_view accepted : kAccepted)
    if (*extension == accepted) return extension;
  return std::nullopt;
}

std::optional<std::string> mime_to_extension(std::string_view content_type) {
  for (unsigned char c : content_type)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  // Parameters are cut off: "image/png; q=1" becomes "image/png". Without a semicolon the whole
  // value is kept.
  std::string_view essence = content_type.substr(0, content_type.find(';'));
  while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t')) essence.remove_prefix(1);
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kTypes = {{
      {"image/jpeg", "jpg"},
      {"image/png", "png"},
      {"image/gif", "gif"},
      {"image/webp", "webp"},
      {"video/mp4", "mp4"},
      {"video/webm", "webm"},
      {"video/quicktime", "mov"},
  }};
  for (const auto& [type, ext] : kTypes)
    if (essence == type) return std::string(ext);
  return std::nullopt;
}

std::optional<std::string> watch_directory_path(db::Connection& library, std::int64_t directory_id) {
  auto st = library.prepare("SELECT path FROM watch_directories WHERE id=?1");
  st.bind(1, directory_id);
  if (!st.step()) return std::nullopt;
  return st.get<std::string>(0);
}

std::string require_watch_directory(std::optional<std::string> path) {
  if (!path) throw core::AppError::bad_request("Import destination is not a watched directory");
  return std::move(*path);
}

fs::path require_reachable_directory(const fs::path& path) {
  std::error_code ec;
  // Resolves symbolic links and fails for a missing path, so the caller gets the real folder.
  fs::path canonical = fs::canonical(path, ec);
  if (ec || !fs::is_directory(canonical, ec)) throw core::AppError::bad_request("Import destination is unavailable");
  return canonical;
}

std::string default_import_file_name(const std::optional<std::string>& requested, std::string_view source_id,
                                     std::string_view post_id, std::string_view extension) {
  if (requested) return *requested;
  return fmt::format("remote-{}-{}.{}", source_id, post_id, extension);
}

std::string sanitize_import_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (ascii_alnum(c) || c == '.' || c == '_' || c == '-') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // "é.jpg" becomes "_.jpg": `c` keeps the lead byte while `i` moves over the bytes that follow
    // it. A stray continuation byte gets a '_' of its own.
    out.push_back('_');
    // The continuation bytes of one UTF-8 character make no further '_'.
    while (c >= 0xC0 && i + 1 < name.size() && (static_cast<unsigned char>(name[i + 1]) & 0xC0) == 0x80) ++i;
  }
  return out;
}

std::string first_import_file_name(const std::optional<std::string>& requested, std::string_view source_id,
                                   std::string_view post_id, std::string_view extension) {
  std::string name = sanitize_import_file_name(default_import_file_name(requested, source_id, post_id, extension));
  // "holiday" with "png" becomes "holiday.png", while "photo.gif" keeps its own ending whatever
  // `extension` says.
  if (!has_extension(name)) name = fmt::format("{}.{}", name, extension);
  return name;
}

std::string alternative_import_file_name(std::string_view post_id, std::uint64_t n, std::string_view extension) {
  std::string post;
  // Stricter than sanitize_import_file_name: dots are replaced too, and each byte makes its own
  // '_'. Post "1.2" with n = 3 and "jpg" gives "remote-1_2-3.jpg".
  for (unsigned char c : post_id) post.push_back(ascii_alnum(c) || c == '_' || c == '-' ? static_cast<char>(c) : '_');
  return fmt::format("remote-{}-{}.{}", post, n, extension);
}

std::int64_t require_imported_image_id(std::optional<std::int64_t> image_id) {
  if (!image_id) throw core::AppError::internal("Importer returned no image ID");
  return *image_id;
}

namespace {
// ".{uuid}.part", built by appending (GCC 12 warns falsely on the concatenation).
std::string work_file_name() {
  std::string name = ".";
  name += core::uuid_v4();
  name += ".part";
  return name;
}
}  // namespace

ImportWorkFile::ImportWorkFile(const fs::path& folder) : folder_(folder), path_(folder / work_file_name()) {
  // O_EXCL refuses a name that already exists, so no other file is ever opened and overwritten. If
  // this fails the destructor does not run, and there is no file of ours to remove.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) throw io_error(platform::IoError(errno).what());
  fd_.reset(fd);
}

ImportWorkFile::~ImportWorkFile() {
  if (!placed_) discard();
}

void ImportWorkFile::write(std::string_view bytes) {
  // Hashed before the loop, because the loop shortens `bytes` until it is empty. Each piece enters
  // the digest once, however many writes it takes.
  sha_.update(bytes);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw io_error(platform::IoError(errno).what());
    // Without this a write that takes nothing would repeat forever.
    if (n == 0) throw io_error("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string ImportWorkFile::finish() {
  // Ownership is given up before closing, so a failed close is not followed by a second one on a
  // number that may already be in use elsewhere.
  const int fd = fd_.release();
  // A close can report a write error that came late, so it must succeed before the digest is
  // returned. After EINTR, Linux has already released the descriptor.
  if (::close(fd) != 0 && errno != EINTR) throw io_error(platform::IoError(errno).what());
  return core::lower_hex(sha_.finish());
}

fs::path ImportWorkFile::place(const std::string& first, std::string_view post_id, std::string_view extension) {
  std::string name = first;
  for (std::uint64_t n = 1;; ++n) {
    // `folder_` must have no trailing slash: the parent of "/a/b/x" is "/a/b", which differs from
    // "/a/b/", and no candidate would match.
    const fs::path candidate = folder_ / name;
    // "." and ".." would name the folder or its parent; they count as taken.
    if (name != "." && name != ".." && name.find('/') == std::string::npos && candidate.parent_path() == folder_) {
      try {
        // Moving and refusing a taken name are one call; a separate existence test would leave a
        // gap in which another file could take the name.
        platform::move_exact_no_replace(path_, candidate);
        placed_ = true;
        return candidate;
      } catch (const platform::MoveError& e) {
        // A taken name leads to the next one, "remote-12-1.jpg", then "remote-12-2.jpg". Other
        // failures leave `placed_` false, so the destructor cleans up.
        if (e.step() != platform::MoveError::Step::DestinationTaken) throw io_error(e.what());
      }
    }
    name = alternative_import_file_name(post_id, n, extension);
  }
}

void ImportWorkFile::discard() {
  if (fd_) fd_.reset();
  // The error code keeps the removal from throwing, which would end the process when called from
  // the destructor. A file that is already gone is no error.
  std::error_code ec;
  fs::remove(path_, ec);
}

}  // namespace tessara::online

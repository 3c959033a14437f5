/*
 * Implements header lookup, the common response builders and the file handle behind file answers.
 * Header fields sit in one vector that is scanned in order. A FileHandle works in two modes:
 * without a place_ it owns its descriptor and reads from it directly; with one, each read borrows
 * a descriptor from the budget through a Lease and gives it back afterwards. Since a borrowed
 * descriptor may come from a reopen, reads on a budgeted file can fail even though the first open
 * succeeded.
 */
#include "server/http_types.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/core.h>

#include "core/app_error.h"
#include "server/descriptor_budget.h"

namespace tessara::server {

namespace {
// Room for a typical answer's fields (a file's four, the cross-origin two, the API's two) in one
// allocation instead of four growths.
constexpr std::size_t kInitialFields = 8;
// Folds ASCII letters only, so the result does not depend on the process locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

const std::string* Headers::find(std::string_view name) const {
  for (const auto& f : fields_)
    if (iequals(f.first, name)) return &f.second;
  return nullptr;
}

// The view points into the stored field, so it must not be used after the headers are changed or
// destroyed.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  if (const auto* v = find(name)) return std::string_view(*v);
  return std::nullopt;
}

std::vector<std::string_view> Headers::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (iequals(f.first, name)) out.emplace_back(f.second);
  return out;
}

void Headers::set(std::string name, std::string value) {
  // Must run before add: afterwards `name` is moved from, and the new field would match as well.
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::add(std::string name, std::string value) {
  if (fields_.capacity() == 0) fields_.reserve(kInitialFields);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.first, name); }),
                fields_.end());
}

std::string PeerAddress::to_string() const {
  if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), port);
  return fmt::format("{}:{}", ip.to_string(), port);
}

// Names compare exactly here, unlike header names.
const std::string* Request::param(std::string_view name) const {
  for (const auto& p : path_params)
    if (p.first == name) return &p.second;
  return nullptr;
}

std::shared_ptr<FileHandle> FileHandle::open(std::string path, struct stat& st, int extra_flags,
                                             const FileBudgetRef& budget) {
  // O_NONBLOCK in kOpenFlags keeps the open from waiting for a writer when the path is a FIFO.
  const int flags = kOpenFlags | extra_flags;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return nullptr;
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, and the caller is promised the error of fstat.
    const int err = errno;
    ::close(fd);
    errno = err;
    return nullptr;
  }
  // The combined flags are kept so that a reopen uses the same ones.
  auto handle = std::make_shared<FileHandle>(fd, std::move(path), st, flags);
  if (budget.budget) budget.budget->enroll(*handle, budget.peer);
  return handle;
}

FileHandle::FileHandle(int fd, std::string path, const struct stat& st, int open_flags)
    : fd_(fd),
      path_(std::move(path)),
      open_flags_(open_flags),
      dev_(st.st_dev),
      ino_(st.st_ino),
      size_(st.st_size),
      mtime_(st.st_mtim) {}

FileHandle::~FileHandle() {
  // With a place_, the descriptor is left to the budget and not closed here.
  if (place_) {
    place_->budget->forget(*this);
  } else if (fd_ >= 0) {
    ::close(fd_);
  }
}

// Leaves fd_ as it is; the caller owns the descriptor returned. A file replaced by rename normally
// has another inode and so gives -1, even with equal size and time.
int FileHandle::reopen() const {
  const int fd = ::open(path_.c_str(), open_flags_);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_ || st.st_size != size_ ||
      st.st_mtim.tv_sec != mtime_.tv_sec || st.st_mtim.tv_nsec != mtime_.tv_nsec) {
    // Bytes from another file, or from this one changed, would not be the answer whose head
    // went out.
    ::close(fd);
    return -1;
  }
  return fd;
}

// A lease holds a plain pointer or descriptor and does not keep the handle alive, so the handle
// must outlive it.
FileHandle::Lease FileHandle::acquire() {
  if (!place_) return Lease(nullptr, fd_);
  return Lease(this, place_->budget->acquire(*this));
}

FileHandle::Lease& FileHandle::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    // Gives back the lease held so far before taking the other. Emptying the source then ensures
    // that one acquire is matched by one release.
    reset();
    owner_ = std::exchange(o.owner_, nullptr);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void FileHandle::Lease::reset() {
  // A failed acquire leaves fd_ at -1 and is not released. Clearing both fields makes a second
  // reset harmless.
  if (owner_ && fd_ >= 0) owner_->place_->budget->release(*owner_);
  owner_ = nullptr;
  fd_ = -1;
}

ssize_t FileHandle::read_at(void* buf, std::size_t n, std::uint64_t offset) {
  if (!place_) return ::pread(fd_, buf, n, static_cast<off_t>(offset));
  // The lease lasts until pread has returned, so the descriptor stays borrowed during the read.
  Lease lease = acquire();
  if (lease.fd() < 0) return -1;
  return ::pread(lease.fd(), buf, n, static_cast<off_t>(offset));
}

// The body is the variant's first alternative, an empty string.
Response empty_response(unsigned status) { return Response(status); }

Response text_response(unsigned status, std::string text) {
  Response r(status);
  r.headers.set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(text);
  return r;
}

Response json_response(unsigned status, std::string json_text) {
  Response r(status);
  r.headers.set("Content-Type", "application/json");
  r.body = std::move(json_text);
  return r;
}

Response api_error_response(const core::AppError& e) { return json_response(e.status(), e.detail_body()); }

}  // namespace tessara::server

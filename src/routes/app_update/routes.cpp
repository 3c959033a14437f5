/*
 * Tells an app client whether its version is behind kAppVersion and sends it the package file. The
 * check route compares the version the client states and reports whether a package is on disk; the
 * download route repeats the same search, so nothing is carried from one request to the next and
 * the file may come or go between them. The search can answer a path where no file exists, which
 * is why both handlers test the path before they rely on it. A version that cannot be parsed
 * counts as outdated.
 */
#include "routes/app_update/routes.h"

#include <array>
#include <charconv>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/app_error.h"
#include "core/json.h"
#include "db/library.h"
#include "server/request_readers.h"

namespace tessara::routes::app_update {
namespace fs = std::filesystem;

namespace {

// The order is the priority within a folder, and the first entry also names the fallback path that
// find_update_apk answers when it finds nothing.
constexpr const char* kPackageNames[] = {"BrindleHub.apk", "Tessara.apk"};

struct AppUpdateQuery {
  std::optional<std::string> current_version;
  std::optional<std::string> platform;
  static constexpr auto schema() {
    return server::record("AppUpdateQuery", server::field("current_version", &AppUpdateQuery::current_version),
                          server::field("platform", &AppUpdateQuery::platform));
  }
};

// stat follows symbolic links, so a link to a regular file counts. A failing stat, for whatever
// cause, reads as no package.
bool is_package_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// MAJOR.MINOR.PATCH: digits only, no leading zeros.
std::optional<std::array<unsigned long long, 3>> parse_core(std::string_view text) {
  std::array<unsigned long long, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t end = i < 2 ? text.find('.') : text.size();
    if (end == std::string_view::npos || end == 0) return std::nullopt;
    std::string_view part = text.substr(0, end);
    if (part.size() > 1 && part.front() == '0') return std::nullopt;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), out[i]);
    // The error code catches a number too large for the type; the pointer test catches characters
    // left over after the digits.
    if (ec != std::errc() || ptr != part.data() + part.size()) return std::nullopt;
    text.remove_prefix(i < 2 ? end + 1 : end);
  }
  return out;
}

// Checks a dot-separated list of letters, digits and hyphens. With numeric_rule an all-digit
// identifier may not start with a zero: "rc.01" fails as a pre-release but passes as build
// metadata, while "rc.0" passes as both.
bool valid_identifiers(std::string_view text, bool numeric_rule) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = std::min(text.find('.', start), text.size());
    std::string_view id = text.substr(start, end - start);
    // Also catches a trailing dot: for "rc." the second round starts at the end of the text and
    // finds an empty identifier.
    if (id.empty()) return false;
    bool digits = true;
    for (char c : id) {
      const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!alnum) return false;
      digits = digits && c >= '0' && c <= '9';
    }
    if (numeric_rule && digits && id.size() > 1 && id.front() == '0') return false;
    if (end == text.size()) return true;
    start = end + 1;
  }
}

}  // namespace

bool update_available_for(std::string_view version) {
  std::string_view rest = version;
  std::string_view build, pre;
  // The build part has to be cut off first, because it may contain hyphens: in "2.1.0+a-b" the
  // hyphen must not start a pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    if (!valid_identifiers(build, false)) return true;
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    if (!valid_identifiers(pre, true)) return true;
  }
  const auto core = parse_core(rest);
  const auto own = parse_core(kAppVersion);
  if (!core) return true;
  // Arrays compare from the left, so 2.0.9 is below 2.1.0 and 3.0.0 is not. kAppVersion must stay
  // a plain three-part number, since own is dereferenced without a test.
  if (*core != *own) return *core < *own;
  // The same release: a pre-release of it is lower, build metadata does not count.
  return !pre.empty();
}

std::optional<fs::path> find_update_apk(const fs::path& data_dir, const std::optional<fs::path>& executable_dir) {
  // The second test covers a root folder, whose parent is itself.
  if (!data_dir.has_parent_path() || data_dir.parent_path() == data_dir) return std::nullopt;
  const fs::path updates = data_dir.parent_path() / "updates";
  std::vector<fs::path> folders{updates};
  if (executable_dir) folders.push_back(*executable_dir);
  // The folder is the outer loop, so the second name in "updates" wins over the first name in the
  // program's folder.
  for (const auto& folder : folders)
    for (const char* name : kPackageNames)
      if (is_package_file(folder / name)) return folder / name;
  return updates / kPackageNames[0];
}

void register_app_update_routes(server::RouteGroup& group, std::shared_ptr<core::AppState> state,
                                AppUpdateOptions options) {
  auto data_dir = [state] { return state->libraries->primary()->root; };
  group.get("/check", [data_dir, options](server::Request& req) -> boost::asio::awaitable<server::Response> {
    const auto query = server::read_query<AppUpdateQuery>(req);
    // A client that sends no version is taken as 0.0.0 and is therefore told to update.
    const std::string version = query.current_version.value_or("0.0.0");
    const std::string platform = query.platform.value_or("android");
    const auto apk = find_update_apk(data_dir(), options.executable_dir);
    core::OrderedJson reply;
    reply["apk_available"] = apk && is_package_file(*apk) && platform == "android";
    reply["update_available"] = update_available_for(version);
    reply["version"] = kAppVersion;
    co_return server::json_response(200, core::dump_compact(reply));
  });
  group.get("/download", [data_dir, options](server::Request& req) -> boost::asio::awaitable<server::Response> {
    const auto apk = find_update_apk(data_dir(), options.executable_dir);
    if (!apk) throw core::AppError::not_found("No APK file found");
    if (!is_package_file(*apk)) throw core::AppError::not_found("APK file not found");
    struct stat st {};
    // The checks after the open use st, which belongs to the opened handle, because the path may
    // have been replaced since the test above. The body length comes from the same st.
    auto handle = server::FileHandle::open(apk->native(), st, 0, req.file_budget);
    if (!handle) throw core::app_error_from_io(core::os_error_text(errno));
    if (!S_ISREG(st.st_mode)) throw core::AppError::not_found("APK file not found");
    server::Response r(200);
    r.headers.set("Content-Type", "application/vnd.android.package-archive");
    // The client sees this name even when the second package name was the one found.
    r.headers.set("Content-Disposition", "attachment; filename=\"BrindleHub.apk\"");
    r.body = server::FileBody{std::move(handle), 0, static_cast<std::uint64_t>(st.st_size)};
    co_return r;
  });
}

}  // namespace tessara::routes::app_update

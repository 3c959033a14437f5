#include "platform/file_manager.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/text.h"
#include "platform/process.h"

namespace tessara::platform {
namespace {

// A file URI whose path bytes are all unreserved or percent-encoded, so it can stand inside a
// quoted GVariant text without any escaping.
std::string file_uri(const std::string& path) {
  std::string uri = "file://";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    uri += core::percent_encode(std::string_view(path).substr(start, slash - start));
    if (slash < path.size()) uri += '/';
    start = slash + 1;
  }
  return uri;
}

}  // namespace

std::vector<std::string> show_items_argv(const std::string& path) {
  std::filesystem::path p(path);
  const std::string absolute = p.is_absolute() ? path : (std::filesystem::current_path() / p).string();
  return {"gdbus",          "call",
          "--session",      "--dest",
          "org.freedesktop.FileManager1", "--object-path",
          "/org/freedesktop/FileManager1", "--method",
          "org.freedesktop.FileManager1.ShowItems", "['" + file_uri(absolute) + "']",
          ""};
}

std::vector<std::string> open_parent_argv(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return {"xdg-open", parent.empty() ? std::string(".") : parent.string()};
}

void show_in_file_manager(const std::string& path) {
  try {
    ProcessOptions o;
    o.argv = show_items_argv(path);
    o.timeout = std::chrono::seconds(10);
    if (run_process(o).success()) return;
  } catch (const SpawnError&) {
    // No D-Bus client here: the default handler is the only way left.
  }
  ProcessOptions o;
  o.argv = open_parent_argv(path);
  o.stdout_mode = Stdio::Inherit;
  o.stderr_mode = Stdio::Inherit;
  Child child = Child::spawn(o);
  // Reaped by a thread of its own, so the call does not wait for the handler to finish.
  std::thread([c = std::move(child)]() mutable { c.wait(); }).detach();
}

}  // namespace tessara::platform

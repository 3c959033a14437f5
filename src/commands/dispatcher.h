#pragma once
// The one handler of the desktop page's IPC calls: it recognises the command names, decodes each
// command's arguments in declaration order, hands the command its shared objects, runs it (on the
// caller's thread, or as a task on the async runtime) and answers exactly once. It knows nothing of
// GTK: the shell delivers calls and carries replies.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/json.h"
#include "platform/shell.h"

namespace tessara::commands {

// A settled call: `ok` with the reply as compact JSON text, or the rejection text.
struct CommandReply {
  bool ok = false;
  std::string value;
  bool operator==(const CommandReply&) const = default;
};

struct CommandCall {
  std::string name;
  // The argument object; nullopt when the call carried a raw byte payload instead.
  std::optional<core::Json> args = core::Json::object();
  // Label of the calling window.
  std::string window = "main";
  // Called at most once (never for quit_app, whose process ends first), from any thread.
  std::function<void(CommandReply)> respond;
};

// What the commands need of the application: its version, the data folder, the way out, and a
// way to show a file in the file manager. Each is injectable so the table runs without a shell.
struct CommandHost {
  std::string app_version = "2.1.0";
  // Throws std::exception whose text is the data folder's failure text.
  std::function<std::filesystem::path()> data_dir;
  // Runs the clean-up and ends the process.
  std::function<boost::asio::awaitable<void>()> quit;
  // Starts the file manager on `path` without waiting for it; throws with the system's text.
  std::function<void(const std::string& path)> show_in_folder;
  // The shell's open-file dialog and clipboard (tests put fakes here).
  std::function<void(std::vector<platform::FileFilter>, platform::FilePickDone)> pick_file;
  std::function<void(std::shared_ptr<const platform::ClipboardImage>, platform::ClipboardDone)> write_clipboard_image;
};

enum class CommandMode { Sync, Task };

struct CommandInfo {
  std::string_view name;
  CommandMode mode;
};

// Every served name, in the order of the command surface.
const std::vector<CommandInfo>& command_table();

// "Command {} not found": what the shell answers when handle() returns false.
std::string command_not_found(std::string_view name);

class PairedServerCredentials;

class CommandDispatcher {
 public:
  CommandDispatcher(platform::StateRegistry& registry, boost::asio::any_io_executor executor, CommandHost host);
  ~CommandDispatcher();

  // False when the name is not a served command (nothing else happens: the shell answers). True
  // otherwise; the call is then answered (at once for sync commands, later for tasks).
  bool handle(CommandCall call);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tessara::commands

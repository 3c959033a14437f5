#pragma once
// The runner for programs that come inside a downloaded bundle (the restoration probe): argv only,
// stdin from /dev/null, thread counts of the numeric libraries pinned to 1, both output streams
// captured up to a cap, one deadline for the whole run, and the child's whole process group killed
// as soon as the child ends, so a grandchild still holding a pipe cannot keep the run alive.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace tessara::addons {

inline constexpr std::size_t kManagedOutputCap = 65'536;
inline constexpr std::size_t kManagedReadPiece = 8'192;
inline constexpr std::chrono::seconds kManagedCleanupWait{2};

struct ManagedCommandOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::optional<int> exit_code;  // none when a signal ended the child
  bool success = false;          // exit code 0
};

struct ManagedCommandError {
  enum class Kind { Spawn, Timeout, Wait };
  Kind kind = Kind::Spawn;
  std::string detail;                       // Spawn, Wait
  std::chrono::milliseconds limit{0};       // Timeout
  // "failed to spawn managed command: {}", "managed command timed out after {:.1} seconds",
  // "failed to wait for managed command: {}".
  std::string text() const;
};

using ManagedCommandResult = std::variant<ManagedCommandOutput, ManagedCommandError>;

// Runs `program` with `args` in `folder`; everything, clean-up included, ends by `limit` (plus at
// most two clean-up waits of kManagedCleanupWait after a time-out). Dropping the coroutine kills
// the child's process group.
boost::asio::awaitable<ManagedCommandResult> run_managed_command(std::filesystem::path program,
                                                                 std::vector<std::string> args,
                                                                 std::filesystem::path folder, std::size_t cap,
                                                                 std::chrono::milliseconds limit);

// What one captured stream gave: its text (invalid UTF-8 replaced) or the read error's text.
struct CappedOutput {
  std::string text;
  std::optional<std::string> error;
};

// Reads `pipe` to its end in pieces of kManagedReadPiece, keeping the first `cap` bytes and dropping
// the rest, so the writer never blocks on a full pipe.
boost::asio::awaitable<CappedOutput> read_capped_output(boost::asio::posix::stream_descriptor pipe, std::size_t cap);

}  // namespace tessara::addons

#include "addons/managed_command.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "core/runtime.h"
#include "core/sync.h"
#include "platform/process.h"
#include "platform/process_tree.h"
#include "services/metadata/text_decode.h"

namespace tessara::addons {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string ManagedCommandError::text() const {
  switch (kind) {
    case Kind::Spawn: return "failed to spawn managed command: " + detail;
    case Kind::Timeout:
      return fmt::format("managed command timed out after {:.1f} seconds",
                         std::chrono::duration<double>(limit).count());
    case Kind::Wait: break;
  }
  return "failed to wait for managed command: " + detail;
}

asio::awaitable<CappedOutput> read_capped_output(asio::posix::stream_descriptor pipe, std::size_t cap) {
  std::string kept;
  kept.reserve(std::min(cap, kManagedReadPiece));
  std::array<char, kManagedReadPiece> scratch;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(scratch),
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) break;
    if (ec) co_return CappedOutput{{}, ec.message()};
    const std::size_t room = cap > kept.size() ? cap - kept.size() : 0;
    kept.append(scratch.data(), std::min(room, n));
  }
  co_return CappedOutput{services::from_utf8_lossy(kept), std::nullopt};
}

namespace {

constexpr std::chrono::milliseconds kExitPoll{20};

// What the run's helpers report back: the readers' results and the child's end. Shared with the
// readers' completions and the exit watch, so it outlives an abandoned run.
struct RunShared {
  RunShared(const asio::any_io_executor& ex, asio::strand<asio::any_io_executor> s) : wake(ex), strand(std::move(s)) {}
  core::Wakeup wake;
  asio::strand<asio::any_io_executor> strand;
  std::mutex mu;
  std::optional<CappedOutput> out, err;  // guarded by mu
  // Touched on the strand only.
  std::array<asio::cancellation_signal, 2> reader_cancel;
  std::optional<asio::posix::stream_descriptor> exit_fd;

  bool readers_done() {
    std::lock_guard lock(mu);
    return out && err;
  }
};

// Stops both readers and the exit watch; they then drop their hold on the shared state.
void abort_readers(const std::shared_ptr<RunShared>& shared) {
  asio::post(shared->strand, [shared] {
    for (auto& s : shared->reader_cancel) s.emit(asio::cancellation_type::terminal);
    if (shared->exit_fd) shared->exit_fd->close();
  });
}

// Owns the child while the run goes on. Whatever way the run ends, the group is killed and the child
// reaped; when that is still to do at destruction (the caller went away), the reap moves to the
// blocking pool instead of stalling an io thread.
struct ChildGuard {
  std::shared_ptr<RunShared> shared;
  std::optional<platform::Child> child;
  bool settled = false;

  ~ChildGuard() {
    if (!shared) return;
    abort_readers(shared);
    if (settled || !child) return;
    platform::kill_process_tree(child->pid());
    asio::post(core::blocking_pool(), [c = std::make_shared<platform::Child>(std::move(*child))] { (void)c; });
  }
};

void start_reader(const std::shared_ptr<RunShared>& shared, platform::UniqueFd fd, std::size_t index, std::size_t cap) {
  auto done = [shared, index](std::exception_ptr e, CappedOutput result) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        result = CappedOutput{{}, std::string(ex.what())};
      } catch (...) {
        result = CappedOutput{{}, std::string("output reader failed")};
      }
    }
    {
      std::lock_guard lock(shared->mu);
      (index == 0 ? shared->out : shared->err) = std::move(result);
    }
    shared->wake.signal();
  };
  if (!fd) {
    done(nullptr, CappedOutput{});
    return;
  }
  asio::posix::stream_descriptor stream(shared->strand, fd.release());
  asio::co_spawn(shared->strand, read_capped_output(std::move(stream), cap),
                 asio::bind_cancellation_slot(shared->reader_cancel[index].slot(), std::move(done)));
}

// Signals the run when the child's exit descriptor turns readable; without one the run polls.
void watch_exit(const std::shared_ptr<RunShared>& shared, platform::UniqueFd pidfd) {
  if (!pidfd) return;
  asio::post(shared->strand, [shared, fd = pidfd.release()] {
    shared->exit_fd.emplace(shared->strand, fd);
    shared->exit_fd->async_wait(asio::posix::stream_descriptor::wait_read,
                                [shared](const boost::system::error_code&) { shared->wake.signal(); });
  });
}

// Waits until the child has ended (left unreaped), the time point passes (false) or asking fails.
asio::awaitable<bool> wait_exit_until(ChildGuard& g, bool polling, Clock::time_point until) {
  for (;;) {
    if (g.child->peek_exited()) co_return true;
    const auto now = Clock::now();
    if (now >= until) co_return false;
    co_await g.shared->wake.wait_until(polling ? std::min(until, now + kExitPoll) : until);
  }
}

// The clean-up after a time-out or a failed wait: the group killed, the child given its clean-up
// wait to end, the readers stopped.
asio::awaitable<void> terminate_managed_command(ChildGuard& g, bool polling) {
  platform::kill_process_tree(g.child->pid());
  bool ended = false;
  try {
    ended = co_await wait_exit_until(g, polling, Clock::now() + kManagedCleanupWait);
  } catch (const platform::IoError&) {
  }
  if (ended) {
    g.child->try_wait();
    g.settled = true;
  }
  abort_readers(g.shared);
}

}  // namespace

asio::awaitable<ManagedCommandResult> run_managed_command(fs::path program, std::vector<std::string> args,
                                                          fs::path folder, std::size_t cap,
                                                          std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  platform::ProcessOptions options;
  // A bare name would be looked up on PATH; the bundle's program is always meant by its path.
  options.argv.push_back(program.is_absolute() || program.has_parent_path() ? program.string()
                                                                             : (fs::path(".") / program).string());
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = folder;
  for (const char* name : {"OMP_NUM_THREADS", "MKL_NUM_THREADS", "OPENBLAS_NUM_THREADS", "NUMEXPR_NUM_THREADS"})
    options.env.emplace_back(name, "1");
  options.stdin_mode = platform::Stdio::Null;  // a probe that reads its input gets end of file at once

  auto spawn = [options = std::move(options)]() -> std::variant<platform::Child, std::string> {
    try {
      return platform::Child::spawn(options);
    } catch (const platform::SpawnError& e) {
      return std::string(e.what());
    }
  };
  auto spawned = co_await core::run_blocking(std::move(spawn));
  if (auto* failure = std::get_if<std::string>(&spawned))
    co_return ManagedCommandError{ManagedCommandError::Kind::Spawn, *failure, {}};

  auto ex = co_await asio::this_coro::executor;
  ChildGuard g;
  g.shared = std::make_shared<RunShared>(ex, asio::make_strand(ex));
  g.child.emplace(std::move(std::get<platform::Child>(spawned)));
  start_reader(g.shared, g.child->take_stdout(), 0, cap);
  start_reader(g.shared, g.child->take_stderr(), 1, cap);
  platform::UniqueFd pidfd = g.child->exit_descriptor();
  const bool polling = !pidfd;
  watch_exit(g.shared, std::move(pidfd));

  std::optional<std::string> wait_error;
  bool exited = false;
  try {
    exited = co_await wait_exit_until(g, polling, deadline);
  } catch (const platform::IoError& e) {
    wait_error = e.what();
  }
  if (wait_error || !exited) {
    co_await terminate_managed_command(g, polling);
    if (wait_error) co_return ManagedCommandError{ManagedCommandError::Kind::Wait, *wait_error, {}};
    co_return ManagedCommandError{ManagedCommandError::Kind::Timeout, {}, limit};
  }

  // The child has ended but is not reaped yet, so its pid still names its group: stop whatever it
  // left running there before the pipes are read to their end.
  platform::kill_process_tree(g.child->pid());
  const platform::ExitStatus status = *g.child->try_wait();
  g.settled = true;

  while (!g.shared->readers_done()) {
    if (!co_await g.shared->wake.wait_until(deadline) && !g.shared->readers_done()) {
      abort_readers(g.shared);
      co_return ManagedCommandError{ManagedCommandError::Kind::Timeout, {}, limit};
    }
  }
  ManagedCommandOutput output;
  {
    std::lock_guard lock(g.shared->mu);
    for (auto* stream : {&g.shared->out, &g.shared->err})
      if ((*stream)->error) co_return ManagedCommandError{ManagedCommandError::Kind::Wait, *(*stream)->error, {}};
    output.stdout_text = std::move(g.shared->out->text);
    output.stderr_text = std::move(g.shared->err->text);
  }
  output.exit_code = status.code;
  output.success = status.success();
  co_return output;
}

}  // namespace tessara::addons

#include "platform/file_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/app_error.h"
#include "core/log.h"
#include "platform/system_folders.h"

namespace tessara::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFileWatchTarget = "tessara_lib::platform::file_watch";

// IN_MODIFY is left out on purpose: it fires on every write, while IN_CLOSE_WRITE marks the end of one.
constexpr std::uint32_t kMask =
    IN_CREATE | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_EXCL_UNLINK;

// How long the first half of a rename waits for its second half before it is reported alone.
constexpr std::chrono::milliseconds kRenamePairWait{10};

std::string os_text(int error) {
  std::string text = core::os_error_text(error);
  if (error == ENOSPC) return "the inotify watch limit was reached (fs.inotify.max_user_watches): " + text;
  return text;
}

bool within(const fs::path& path, const fs::path& dir) {
  const std::string& p = path.native();
  const std::string& d = dir.native();
  if (p.size() < d.size() || p.compare(0, d.size(), d) != 0) return false;
  return p.size() == d.size() || p[d.size()] == '/' || (!d.empty() && d.back() == '/');
}

struct DevIno {
  dev_t dev;
  ino_t ino;
  bool operator<(const DevIno& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

struct Registration {
  std::uint64_t watcher;
  fs::path path;
  bool recursive;
  DevIno key;
};

WatchReport event_report(WatchEventKind kind, WatchModifyKind modify, WatchRenameMode rename,
                         std::vector<fs::path> paths, bool is_dir) {
  WatchEvent e;
  e.kind = kind;
  e.modify = modify;
  e.rename = rename;
  e.paths = std::move(paths);
  e.is_dir = is_dir;
  return e;
}

}  // namespace

// The delivery side of one watcher: a queue and the thread that empties it into the callback.
struct FileWatcher::Sink {
  explicit Sink(Callback cb) : callback(std::move(cb)) {}

  void push(WatchReport report) {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      queue.push_back(std::move(report));
    }
    cv.notify_one();
  }

  void run() {
    for (;;) {
      WatchReport report;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return closed || !queue.empty(); });
        if (closed) return;
        report = std::move(queue.front());
        queue.pop_front();
      }
      try {
        callback(report);
      } catch (const std::exception& e) {
        core::log::error(kFileWatchTarget, "[Watcher] Watch callback failed: {}", e.what());
      } catch (...) {
        core::log::error(kFileWatchTarget, "[Watcher] Watch callback failed");
      }
    }
  }

  void close() {
    {
      std::lock_guard lock(mu);
      closed = true;
      queue.clear();
    }
    cv.notify_all();
  }

  Callback callback;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<WatchReport> queue;  // guarded by mu
  bool closed = false;            // guarded by mu
  std::thread thread;
};

namespace {

struct WatcherRecord {
  std::shared_ptr<FileWatcher::Sink> sink;
  std::set<int> wds;
  std::map<DevIno, int> seen;  // the loop check: one watch per folder identity
};

// The process-wide inotify descriptor, its registrations and its reader thread. Never destroyed:
// watchers may outlive static destruction at exit.
class Hub {
 public:
  static Hub& instance() {
    static Hub* hub = new Hub();
    if (hub->fd_ < 0) throw FileWatchError(os_text(hub->init_error_));
    return *hub;
  }

  std::uint64_t attach(std::shared_ptr<FileWatcher::Sink> sink) {
    std::lock_guard lock(mu_);
    const std::uint64_t id = ++next_id_;
    watchers_[id].sink = std::move(sink);
    return id;
  }

  void detach(std::uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = watchers_.find(id);
    if (it == watchers_.end()) return;
    remove_subtree_locked(id, fs::path{}, true);
    watchers_.erase(it);
  }

  std::size_t folder_count(std::uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = watchers_.find(id);
    return it == watchers_.end() ? 0 : it->second.wds.size();
  }

  // The user's add: strict about the root and about the watch limit; undone whole on failure.
  std::vector<LinkWatchFailure> add_tree(std::uint64_t id, const fs::path& root, bool recursive) {
    std::vector<LinkWatchFailure> failures;
    std::vector<std::pair<int, DevIno>> added;
    auto undo = [&] {
      std::lock_guard lock(mu_);
      for (const auto& [wd, key] : added) remove_registration_locked(id, wd, key);
    };
    int err = add_one(id, root, recursive, &added);
    if (err > 0) throw FileWatchError(os_text(err));
    if (err == 0 && recursive) {
      try {
        walk(id, root, /*report_files=*/false, /*strict=*/true, &failures, &added);
      } catch (...) {
        undo();
        throw;
      }
    }
    return failures;
  }

  void inject_overflow() {
    overflow_injected_.store(true);
    char b = 1;
    [[maybe_unused]] auto n = ::write(wake_w_, &b, 1);
  }

  void set_limit(std::size_t n) { limit_.store(n); }

 private:
  static constexpr int kAlreadyWatched = -1;

  Hub() {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
      init_error_ = errno;
      return;
    }
    int p[2];
    if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) {
      init_error_ = errno;
      ::close(fd_);
      fd_ = -1;
      return;
    }
    wake_r_ = p[0];
    wake_w_ = p[1];
    std::thread([this] { read_loop(); }).detach();
  }

  // 0 when added, kAlreadyWatched when this watcher already watches that folder, else the errno.
  int add_one(std::uint64_t id, const fs::path& dir, bool recursive, std::vector<std::pair<int, DevIno>>* added) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    const DevIno key{st.st_dev, st.st_ino};
    std::lock_guard lock(mu_);
    auto w = watchers_.find(id);
    if (w == watchers_.end()) return ENOENT;  // the watcher is being destroyed
    if (w->second.seen.count(key)) return kAlreadyWatched;
    const std::size_t limit = limit_.load();
    if (limit && regs_.size() >= limit) return ENOSPC;
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), kMask);
    if (wd < 0) return errno;
    regs_[wd].push_back(Registration{id, dir, recursive, key});
    w->second.wds.insert(wd);
    w->second.seen[key] = wd;
    if (added) added->emplace_back(wd, key);
    return 0;
  }

  // Depth first below `dir`, links followed. Strict (the user's add): the watch limit throws.
  // Otherwise (a folder that appeared later) a failure is reported to the watcher.
  void walk(std::uint64_t id, const fs::path& dir, bool report_files, bool strict,
            std::vector<LinkWatchFailure>* failures, std::vector<std::pair<int, DevIno>>* added) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    std::vector<fs::path> files;
    std::vector<std::pair<fs::path, bool>> dirs;
    for (; !ec && it != end; it.increment(ec)) {
      const fs::path child = it->path();
      struct stat lst {}, st {};
      if (::lstat(child.c_str(), &lst) != 0 || ::stat(child.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode) && is_system_folder(st.st_dev, st.st_ino)) continue;
      if (S_ISDIR(st.st_mode))
        dirs.emplace_back(child, S_ISLNK(lst.st_mode));
      else if (report_files && S_ISREG(st.st_mode))
        files.push_back(child);
    }
    for (const auto& f : files)
      push(id, event_report(WatchEventKind::Create, WatchModifyKind::Any, WatchRenameMode::Any, {f}, false));
    for (const auto& [child, is_link] : dirs) {
      const int err = add_one(id, child, true, added);
      if (err == kAlreadyWatched) continue;
      if (err > 0) {
        if (err == ENOSPC && strict) throw FileWatchError(os_text(err));
        if (is_link && failures) {
          failures->push_back({child, os_text(err)});
        } else if (err == ENOSPC) {
          push(id, WatchError{"Failed to watch " + child.string() + ": " + os_text(err), false});
        }
        continue;
      }
      walk(id, child, report_files, strict, failures, added);
    }
  }

  void push(std::uint64_t id, WatchReport report) {
    std::shared_ptr<FileWatcher::Sink> sink;
    {
      std::lock_guard lock(mu_);
      auto w = watchers_.find(id);
      if (w == watchers_.end()) return;
      sink = w->second.sink;
    }
    sink->push(std::move(report));
  }

  void remove_registration_locked(std::uint64_t id, int wd, const DevIno& key) {
    auto r = regs_.find(wd);
    if (r != regs_.end()) {
      std::erase_if(r->second, [&](const Registration& g) { return g.watcher == id; });
      if (r->second.empty()) {
        ::inotify_rm_watch(fd_, wd);
        regs_.erase(r);
      }
    }
    auto w = watchers_.find(id);
    if (w != watchers_.end()) {
      w->second.wds.erase(wd);
      w->second.seen.erase(key);
    }
  }

  // Every registration of the watcher at or below `dir` (all of them with `all`).
  void remove_subtree_locked(std::uint64_t id, const fs::path& dir, bool all) {
    auto w = watchers_.find(id);
    if (w == watchers_.end()) return;
    std::vector<std::pair<int, DevIno>> gone;
    for (int wd : w->second.wds) {
      auto r = regs_.find(wd);
      if (r == regs_.end()) continue;
      for (const auto& g : r->second)
        if (g.watcher == id && (all || within(g.path, dir))) gone.emplace_back(wd, g.key);
    }
    for (const auto& [wd, key] : gone) remove_registration_locked(id, wd, key);
  }

  void rename_subtree_locked(std::uint64_t id, const fs::path& from, const fs::path& to) {
    auto w = watchers_.find(id);
    if (w == watchers_.end()) return;
    for (int wd : w->second.wds) {
      auto r = regs_.find(wd);
      if (r == regs_.end()) continue;
      for (auto& g : r->second) {
        if (g.watcher != id || !within(g.path, from)) continue;
        fs::path rest = g.path.lexically_relative(from);
        g.path = (rest.empty() || rest == ".") ? to : to / rest;
      }
    }
  }

  struct PendingMove {
    std::uint32_t cookie;
    std::uint64_t watcher;
    fs::path path;
    bool is_dir;
    std::chrono::steady_clock::time_point at;
  };

  void broadcast_overflow() {
    std::vector<std::shared_ptr<FileWatcher::Sink>> sinks;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, w] : watchers_) sinks.push_back(w.sink);
    }
    for (auto& s : sinks) s->push(WatchError{kWatchOverflowText, true});
  }

  // Reports the moves whose other half did not come: all of them, or those that had waited their
  // time by `quiet_at`, a moment after which the queue was seen empty. Not "now": a reader that
  // lost its core between finding the queue empty and this check would give up on a half that
  // arrived meanwhile and is waiting to be read.
  void flush_pending(bool all, std::chrono::steady_clock::time_point quiet_at = {}) {
    std::vector<PendingMove> due;
    std::erase_if(pending_, [&](PendingMove& p) {
      if (!all && quiet_at - p.at < kRenamePairWait) return false;
      due.push_back(std::move(p));
      return true;
    });
    for (auto& p : due) {
      if (p.is_dir) {
        std::lock_guard lock(mu_);
        remove_subtree_locked(p.watcher, p.path, false);
      }
      push(p.watcher, event_report(WatchEventKind::Modify, WatchModifyKind::Name, WatchRenameMode::From, {p.path},
                                   p.is_dir));
    }
  }

  void handle(const struct inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      broadcast_overflow();
      return;
    }
    std::vector<Registration> targets;
    {
      std::lock_guard lock(mu_);
      auto r = regs_.find(ev.wd);
      if (r == regs_.end()) return;
      if (ev.mask & IN_IGNORED) {
        // The kernel dropped the watch (folder deleted or unmounted).
        for (const auto& g : r->second) {
          auto w = watchers_.find(g.watcher);
          if (w == watchers_.end()) continue;
          w->second.wds.erase(ev.wd);
          w->second.seen.erase(g.key);
        }
        regs_.erase(r);
        return;
      }
      targets = r->second;
    }
    const bool is_dir = ev.mask & IN_ISDIR;
    const std::string name = ev.len ? std::string(ev.name) : std::string();
    for (const auto& g : targets) {
      const fs::path full = name.empty() ? g.path : g.path / name;
      if (ev.mask & IN_CREATE) {
        push(g.watcher, event_report(WatchEventKind::Create, WatchModifyKind::Any, WatchRenameMode::Any, {full}, is_dir));
        if (is_dir && g.recursive) add_later_folder(g.watcher, full, true);
      } else if (ev.mask & IN_CLOSE_WRITE) {
        push(g.watcher, event_report(WatchEventKind::Modify, WatchModifyKind::Data, WatchRenameMode::Any, {full}, is_dir));
      } else if (ev.mask & IN_DELETE) {
        push(g.watcher, event_report(WatchEventKind::Remove, WatchModifyKind::Any, WatchRenameMode::Any, {full}, is_dir));
      } else if (ev.mask & IN_MOVED_FROM) {
        pending_.push_back(PendingMove{ev.cookie, g.watcher, full, is_dir, std::chrono::steady_clock::now()});
      } else if (ev.mask & IN_MOVED_TO) {
        auto p = std::find_if(pending_.begin(), pending_.end(),
                              [&](const PendingMove& m) { return m.cookie == ev.cookie && m.watcher == g.watcher; });
        if (p != pending_.end()) {
          const fs::path old = p->path;
          pending_.erase(p);
          if (is_dir) {
            std::lock_guard lock(mu_);
            rename_subtree_locked(g.watcher, old, full);
          }
          push(g.watcher,
               event_report(WatchEventKind::Modify, WatchModifyKind::Name, WatchRenameMode::Both, {old, full}, is_dir));
        } else {
          push(g.watcher,
               event_report(WatchEventKind::Modify, WatchModifyKind::Name, WatchRenameMode::To, {full}, is_dir));
          if (is_dir && g.recursive) add_later_folder(g.watcher, full, false);
        }
      }
    }
  }

  // A folder that appeared inside a recursive tree. A created one may already hold files written
  // before its watch existed: those are reported as created.
  void add_later_folder(std::uint64_t id, const fs::path& dir, bool report_files) {
    const int err = add_one(id, dir, true, nullptr);
    if (err == kAlreadyWatched) return;
    if (err > 0) {
      if (err != ENOENT) push(id, WatchError{"Failed to watch " + dir.string() + ": " + os_text(err), false});
      return;
    }
    walk(id, dir, report_files, false, nullptr, nullptr);
  }

  void read_loop() {
    alignas(struct inotify_event) static char buf[256 * 1024];
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_r_, POLLIN, 0}};
      const int timeout = pending_.empty() ? -1 : static_cast<int>(kRenamePairWait.count());
      // Taken before the queue is looked at, so the queue was empty at some moment after it.
      auto quiet_at = std::chrono::steady_clock::now();
      const int n = ::poll(fds, 2, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        core::log::error(kFileWatchTarget, "[Watcher] inotify poll failed: {}", core::os_error_text(errno));
        std::this_thread::sleep_for(std::chrono::seconds(1));
        continue;
      }
      if (n == 0) {
        flush_pending(true);
        continue;
      }
      if (fds[1].revents & POLLIN) {
        char drain[64];
        while (::read(wake_r_, drain, sizeof drain) > 0) {
        }
        if (overflow_injected_.exchange(false)) broadcast_overflow();
      }
      if (fds[0].revents & POLLIN) {
        for (;;) {
          const auto read_at = std::chrono::steady_clock::now();
          const ssize_t len = ::read(fd_, buf, sizeof buf);
          if (len <= 0) {
            quiet_at = read_at;
            break;
          }
          for (char* p = buf; p < buf + len;) {
            auto* ev = reinterpret_cast<struct inotify_event*>(p);
            handle(*ev);
            p += sizeof(struct inotify_event) + ev->len;
          }
        }
      }
      flush_pending(false, quiet_at);
    }
  }

  int fd_ = -1;
  int init_error_ = 0;
  int wake_r_ = -1;
  int wake_w_ = -1;
  std::mutex mu_;
  std::unordered_map<int, std::vector<Registration>> regs_;          // guarded by mu_
  std::unordered_map<std::uint64_t, WatcherRecord> watchers_;        // guarded by mu_
  std::uint64_t next_id_ = 0;                                        // guarded by mu_
  std::vector<PendingMove> pending_;                                 // reader thread only
  std::atomic<bool> overflow_injected_{false};
  std::atomic<std::size_t> limit_{0};
};

}  // namespace

FileWatcher::FileWatcher(Callback callback) : sink_(std::make_shared<Sink>(std::move(callback))) {
  Hub& hub = Hub::instance();
  // The thread holds the sink too, so a watcher destroyed from its own callback leaves it valid.
  sink_->thread = std::thread([sink = sink_] { sink->run(); });
  id_ = hub.attach(sink_);
}

FileWatcher::~FileWatcher() {
  Hub::instance().detach(id_);
  sink_->close();
  if (sink_->thread.joinable()) {
    if (sink_->thread.get_id() == std::this_thread::get_id())
      sink_->thread.detach();  // destroyed from its own callback: the thread ends after it returns
    else
      sink_->thread.join();
  }
}

std::vector<LinkWatchFailure> FileWatcher::add_watch(const fs::path& path, bool recursive) {
  return Hub::instance().add_tree(id_, path, recursive);
}

std::size_t FileWatcher::watched_folder_count() const { return Hub::instance().folder_count(id_); }

namespace testing {
void inject_overflow() { Hub::instance().inject_overflow(); }
void set_watch_limit(std::size_t n) { Hub::instance().set_limit(n); }
}  // namespace testing

}  // namespace tessara::platform

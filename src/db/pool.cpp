#include "db/pool.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sqlite3.h>

namespace tessara::db {

using Clock = std::chrono::steady_clock;

namespace detail {

struct IdleConnection {
  std::unique_ptr<Connection> conn;
  Clock::time_point born;
  Clock::time_point idle_since;
};

struct PoolState {
  std::filesystem::path file;
  PoolConfig config;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<IdleConnection> idle;  // most recently returned last: handed out first
  std::size_t total = 0;             // open or being opened, idle or on loan
  std::optional<std::string> last_error;

  std::unique_ptr<Connection> open_connection() {
    auto conn = std::make_unique<Connection>(Connection::open(file));
    customize_connection(*conn);
    return conn;
  }
};

}  // namespace detail

namespace {

using detail::PoolState;

void maintain(PoolState& s);

// Interval of the maintenance pass shared by every pool of the process.
constexpr auto kMaintenanceInterval = std::chrono::seconds(30);

// One thread for the whole process runs the maintenance pass of every live pool, so a thousand
// directory pools do not cost a thousand threads.
class Maintainer {
 public:
  static Maintainer& instance() {
    static Maintainer m;
    return m;
  }

  void add(const std::shared_ptr<PoolState>& pool) {
    std::lock_guard lk(mu_);
    pools_.push_back(pool);
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
  }

  ~Maintainer() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      if (cv_.wait_for(lk, kMaintenanceInterval, [this] { return stop_; })) break;
      std::vector<std::shared_ptr<PoolState>> live;
      std::erase_if(pools_, [&](const std::weak_ptr<PoolState>& w) {
        auto p = w.lock();
        if (!p) return true;
        live.push_back(std::move(p));
        return false;
      });
      lk.unlock();
      for (auto& p : live) {
        try {
          maintain(*p);
        } catch (...) {
        }
      }
      live.clear();  // a pool whose last handle went meanwhile closes here, outside our lock
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::weak_ptr<PoolState>> pools_;
  std::thread thread_;
  bool stop_ = false;
};

// SQLite's own text for database errors, what() for anything else.
std::string error_text(const std::exception& e) {
  if (const auto* db = dynamic_cast<const DbError*>(&e)) return db->sqlite_message();
  return e.what();
}

// Whether a failed open may succeed when tried again: only another holder's lock passes. A file
// that is not a database, is damaged, cannot be read or sits in a missing folder stays so, and
// retrying it for the whole check-out time-out would only hold up every caller.
bool open_may_pass(const std::exception& e) {
  const auto* db = dynamic_cast<const DbError*>(&e);
  if (!db) return false;
  const int code = db->primary_code();
  return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

std::string timeout_text(std::optional<std::string> last_error) {
  std::string text = "timed out waiting for connection";
  if (last_error) text += ": " + *last_error;
  return text;
}

// The check-out that fails at once: the open's own failure, kept for callers that tell a passing
// one (no free descriptor) from a lasting one.
PoolError open_failure(const std::exception& e) {
  const auto* db = dynamic_cast<const DbError*>(&e);
  return PoolError(error_text(e), false, db ? db->code() : 0, db ? db->os_error() : 0);
}

void maintain(PoolState& s) {
  const auto now = Clock::now();
  std::vector<std::unique_ptr<Connection>> closing;
  {
    std::lock_guard lk(s.mu);
    // Oldest returned first, so the connections most recently used are the ones kept.
    for (auto it = s.idle.begin(); it != s.idle.end();) {
      bool retired = now - it->born >= s.config.max_lifetime;
      bool idle_too_long = now - it->idle_since >= s.config.idle_timeout && s.total > s.config.min_idle;
      if (retired || idle_too_long) {
        closing.push_back(std::move(it->conn));
        it = s.idle.erase(it);
        --s.total;
      } else {
        ++it;
      }
    }
  }
  closing.clear();  // closes the files outside the lock
  // Top up the connections kept open while idle.
  for (;;) {
    {
      std::lock_guard lk(s.mu);
      if (s.total >= s.config.min_idle || s.total >= s.config.max_size) return;
      ++s.total;
    }
    try {
      auto conn = s.open_connection();
      std::lock_guard lk(s.mu);
      auto t = Clock::now();
      s.idle.push_back({std::move(conn), t, t});
      s.cv.notify_one();
    } catch (const std::exception& e) {
      std::lock_guard lk(s.mu);
      --s.total;
      s.last_error = error_text(e);
      return;
    }
  }
}

}  // namespace

PoolError::PoolError(std::optional<std::string> last_error, bool timed_out, int open_code, int open_os_error)
    : core::AppError(core::pool_error(timeout_text(std::move(last_error)))),
      timed_out_(timed_out),
      open_code_(open_code),
      open_os_error_(open_os_error) {}

void customize_connection(Connection& conn) { conn.exec(kConnectionPragmas); }

namespace {
constexpr int kBusyTimeoutMs = 60'000;  // the batch's busy_timeout
static_assert(std::string_view(kConnectionPragmas).starts_with("PRAGMA busy_timeout = 60000;"));
}  // namespace

NoBusyWait::NoBusyWait(Connection& conn) : conn_(conn) { sqlite3_busy_timeout(conn_.handle(), 0); }
NoBusyWait::~NoBusyWait() { sqlite3_busy_timeout(conn_.handle(), kBusyTimeoutMs); }

PoolConfig library_pool_config() {
  PoolConfig c;
  c.max_size = 10;
  c.min_idle = 1;
  return c;
}

PoolConfig directory_pool_config() {
  PoolConfig c;
  c.max_size = 5;
  c.min_idle = 0;
  return c;
}

// ---- PooledConnection ----------------------------------------------------------------------------

PooledConnection::PooledConnection(std::shared_ptr<PoolState> pool, std::unique_ptr<Connection> conn,
                                   Clock::time_point born)
    : pool_(std::move(pool)), conn_(std::move(conn)), born_(born) {}

PooledConnection::PooledConnection(PooledConnection&& o) noexcept = default;

PooledConnection& PooledConnection::operator=(PooledConnection&& o) noexcept {
  if (this != &o) {
    give_back();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
    born_ = o.born_;
  }
  return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

void PooledConnection::give_back() noexcept {
  if (!conn_ || !pool_) return;
  auto pool = std::move(pool_);
  auto conn = std::move(conn_);
  // A holder that left a transaction open would hand its locks and half-done work to the next
  // holder; such a connection is closed (which rolls it back) instead of being reused.
  if (conn->in_transaction()) {
    conn.reset();
    std::lock_guard lk(pool->mu);
    --pool->total;
    pool->cv.notify_one();
    return;
  }
  std::lock_guard lk(pool->mu);
  pool->idle.push_back({std::move(conn), born_, Clock::now()});
  pool->cv.notify_one();
}

// ---- DbPool --------------------------------------------------------------------------------------

DbPool DbPool::open(const std::filesystem::path& file, const PoolConfig& config) {
  auto state = std::make_shared<PoolState>();
  state->file = file;
  state->config = config;
  DbPool pool(state);
  if (config.min_idle > 0) {
    // Creating the pool waits for its idle connections like a check-out does.
    std::vector<PooledConnection> held;
    for (std::size_t i = 0; i < config.min_idle && i < config.max_size; ++i) held.push_back(pool.get());
  }
  Maintainer::instance().add(state);
  return pool;
}

PooledConnection DbPool::get() const {
  PoolState& s = *impl_;
  const auto deadline = Clock::now() + s.config.checkout_timeout;
  auto next_attempt = Clock::now();
  std::chrono::milliseconds backoff{10};
  std::unique_lock lk(s.mu);
  for (;;) {
    if (!s.idle.empty()) {
      detail::IdleConnection e = std::move(s.idle.back());
      s.idle.pop_back();
      return PooledConnection(impl_, std::move(e.conn), e.born);
    }
    auto now = Clock::now();
    if (s.total < s.config.max_size && now >= next_attempt) {
      ++s.total;
      lk.unlock();
      try {
        auto conn = s.open_connection();
        return PooledConnection(impl_, std::move(conn), Clock::now());
      } catch (const std::exception& e) {
        lk.lock();
        --s.total;
        s.cv.notify_one();
        if (!open_may_pass(e)) {
          s.last_error.reset();
          throw open_failure(e);
        }
        s.last_error = error_text(e);
        next_attempt = Clock::now() + backoff;
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
    }
    if (now >= deadline) throw PoolError(std::exchange(s.last_error, std::nullopt), true);
    auto wake = deadline;
    if (s.total < s.config.max_size) wake = std::min(wake, next_attempt);
    s.cv.wait_until(lk, wake);
  }
}

std::optional<PooledConnection> DbPool::try_get() const {
  PoolState& s = *impl_;
  std::lock_guard lk(s.mu);
  if (s.idle.empty()) return std::nullopt;
  detail::IdleConnection e = std::move(s.idle.back());
  s.idle.pop_back();
  return PooledConnection(impl_, std::move(e.conn), e.born);
}

void DbPool::run_maintenance() const { maintain(*impl_); }

DbPool::State DbPool::state() const {
  std::lock_guard lk(impl_->mu);
  return {impl_->total, impl_->idle.size()};
}

const std::filesystem::path& DbPool::path() const { return impl_->file; }
const PoolConfig& DbPool::config() const { return impl_->config; }

}  // namespace tessara::db

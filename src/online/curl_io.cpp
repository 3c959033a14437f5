#include "online/curl_io.h"

#include <poll.h>

#include <map>
#include <mutex>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessara::online {
namespace {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;

// Transfer groups between two transfers, with the connections the last one left open. Used by one
// transfer at a time; never freed (the process's end closes their sockets).
class IdleGroups {
 public:
  static IdleGroups& instance() {
    static IdleGroups* groups = new IdleGroups;
    return *groups;
  }
  CURLM* take() {
    std::lock_guard lock(mu_);
    if (idle_.empty()) return curl_multi_init();
    CURLM* m = idle_.back();
    idle_.pop_back();
    return m;
  }
  void give(CURLM* m) {
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kKept) {
        idle_.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }

 private:
  static constexpr std::size_t kKept = 16;
  std::mutex mu_;
  std::vector<CURLM*> idle_;
};

class CurlIo : public std::enable_shared_from_this<CurlIo> {
 public:
  using Handler = std::function<void(CURLcode)>;

  CurlIo(const asio::any_io_executor& ex, CURL* easy, std::optional<std::chrono::milliseconds> check_every,
         std::function<bool()> abort_check, std::function<void()> after_action, bool keep_connections)
      : strand_(asio::make_strand(ex)),
        timer_(strand_),
        check_timer_(strand_),
        easy_(easy),
        check_every_(check_every),
        abort_check_(std::move(abort_check)),
        after_action_(std::move(after_action)),
        kept_(keep_connections) {
    multi_ = kept_ ? IdleGroups::instance().take() : curl_multi_init();
    if (!multi_) throw std::runtime_error("cannot create an HTTP transfer group");
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlIo::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlIo::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }

  ~CurlIo() {
    if (added_) curl_multi_remove_handle(multi_, easy_);
    for (auto& [fd, entry] : sockets_) entry->forget();
    if (!kept_) {
      curl_multi_cleanup(multi_);
      return;
    }
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, nullptr);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, nullptr);
    IdleGroups::instance().give(multi_);
  }

  const Strand& strand() const { return strand_; }

  void start(Handler handler) {
    handler_ = std::move(handler);
    asio::dispatch(strand_, [self = shared_from_this()] {
      // Adding the handle asks for an immediate timeout, which starts the transfer.
      if (CURLMcode rc = curl_multi_add_handle(self->multi_, self->easy_); rc != CURLM_OK) {
        self->complete(CURLE_FAILED_INIT);
        return;
      }
      self->added_ = true;
      self->arm_check();
    });
  }

 private:
  // One socket libcurl asked to watch. The descriptor never owns it: libcurl closes its sockets.
  struct Watched {
    asio::posix::stream_descriptor stream;
    int what = 0;
    bool reading = false;
    bool writing = false;
    bool removed = false;
    Watched(Strand& s, curl_socket_t fd) : stream(s, fd) {}
    void forget() {
      removed = true;
      boost::system::error_code ignored;
      stream.cancel(ignored);
      stream.release();
    }
  };

  static int on_socket(CURL*, curl_socket_t s, int what, void* user, void*) {
    auto* self = static_cast<CurlIo*>(user);
    if (!self) return 0;  // a kept group between transfers
    auto it = self->sockets_.find(s);
    if (what == CURL_POLL_REMOVE) {
      if (it != self->sockets_.end()) {
        it->second->forget();
        self->sockets_.erase(it);
      }
      return 0;
    }
    if (it == self->sockets_.end()) it = self->sockets_.emplace(s, std::make_shared<Watched>(self->strand_, s)).first;
    it->second->what = what;
    self->arm(s, it->second);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<CurlIo*>(user);
    if (!self) return 0;
    if (timeout_ms < 0) {
      self->timer_.cancel();
      return 0;
    }
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer_.async_wait(asio::bind_executor(self->strand_, [weak = self->weak_from_this()](boost::system::error_code ec) {
      auto me = weak.lock();
      if (ec || !me) return;
      me->action(CURL_SOCKET_TIMEOUT, 0);
    }));
    return 0;
  }

  void arm(curl_socket_t s, const std::shared_ptr<Watched>& w) {
    if (done_ || w->removed) return;
    if (w->what & CURL_POLL_IN) wait_for(s, w, &Watched::reading, asio::posix::stream_descriptor::wait_read, CURL_CSELECT_IN);
    if (w->what & CURL_POLL_OUT)
      wait_for(s, w, &Watched::writing, asio::posix::stream_descriptor::wait_write, CURL_CSELECT_OUT);
  }

  static constexpr int kRoundsPerWake = 16;

  static bool ready(curl_socket_t s, int select) {
    pollfd p{s, static_cast<short>(select == CURL_CSELECT_IN ? POLLIN : POLLOUT), 0};
    return ::poll(&p, 1, 0) > 0;
  }

  // One readiness wait per direction at a time; when it fires, libcurl acts and the watch is renewed.
  // The reactor reports edges: data that arrived while libcurl was acting (libcurl reads one buffer
  // per action) raised no new one, and a peer whose window is full sends nothing more. So a socket
  // that is ready already is acted on at once instead of waiting for the next edge.
  void wait_for(curl_socket_t s, const std::shared_ptr<Watched>& w, bool Watched::*pending,
                asio::posix::stream_descriptor::wait_type type, int select) {
    if ((*w).*pending) return;
    (*w).*pending = true;
    auto fired = [self = shared_from_this(), s, w, pending, select](boost::system::error_code ec) {
      (*w).*pending = false;
      if (ec || w->removed || self->done_) return;
      self->action(s, select);
      // Acting again while the socket stays ready saves a round through the reactor per buffer.
      const int wanted = select == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
      for (int round = 1; round < kRoundsPerWake && !self->done_ && !w->removed && (w->what & wanted) && ready(s, select);
           ++round)
        self->action(s, select);
      self->arm(s, w);
    };
    if (ready(s, select)) {
      // Not from here: this may run inside libcurl's own socket callback.
      asio::post(strand_, [fired = std::move(fired)] { fired({}); });
      return;
    }
    w->stream.async_wait(type, asio::bind_executor(strand_, std::move(fired)));
  }

  void arm_check() {
    if (!check_every_ || done_) return;
    check_timer_.expires_after(*check_every_);
    check_timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->done_) return;
      if (self->abort_check_ && self->abort_check_()) {
        self->complete(CURLE_OPERATION_TIMEDOUT);
        return;
      }
      self->arm_check();
    }));
  }

  void action(curl_socket_t s, int events) {
    if (done_) return;
    int running = 0;
    curl_multi_socket_action(multi_, s, events, &running);
    if (after_action_) after_action_();
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
        complete(msg->data.result);
        return;
      }
    }
  }

  void complete(CURLcode rc) {
    if (done_) return;
    done_ = true;
    timer_.cancel();
    check_timer_.cancel();
    if (added_) {
      curl_multi_remove_handle(multi_, easy_);  // closes or forgets its sockets
      added_ = false;
    }
    for (auto& [fd, entry] : sockets_) entry->forget();
    sockets_.clear();
    // Resume the caller outside libcurl's and this object's call stack.
    asio::post(strand_, [handler = std::move(handler_), rc] { handler(rc); });
  }

  Strand strand_;
  asio::steady_timer timer_;
  asio::steady_timer check_timer_;
  CURLM* multi_ = nullptr;
  CURL* easy_;
  std::optional<std::chrono::milliseconds> check_every_;
  std::function<bool()> abort_check_;
  std::function<void()> after_action_;
  bool kept_;
  std::map<curl_socket_t, std::shared_ptr<Watched>> sockets_;
  Handler handler_;
  bool added_ = false;
  bool done_ = false;
};

}  // namespace

asio::awaitable<CURLcode> run_on_io(CURL* easy, std::optional<std::chrono::milliseconds> check_every,
                                    std::function<bool()> abort_check, TransferPoster* poster_out,
                                    std::function<void()> after_action, bool keep_connections) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  // The transfer gets a strand of its own on the bare io context: when the caller runs on a strand
  // (a connection's), a strand over that one would tie the transfer to the caller's thread, so
  // receiving could never overlap the caller's own work (writing out what was received).
  if (const auto* caller = ex.target<asio::strand<asio::any_io_executor>>())
    ex = caller->get_inner_executor();
  else if (const auto* io_caller = ex.target<asio::strand<asio::io_context::executor_type>>())
    ex = io_caller->get_inner_executor();
  auto io = std::make_shared<CurlIo>(ex, easy, check_every, std::move(abort_check), std::move(after_action),
                                     keep_connections);
  if (poster_out)
    *poster_out = [strand = io->strand()](std::function<void()> fn) { asio::post(strand, std::move(fn)); };
  // The coroutine's handler is move-only: it waits in a shared holder and is resumed on its own
  // executor.
  auto initiation = [io](auto handler) {
    using H = decltype(handler);
    auto holder = std::make_shared<std::optional<H>>(std::move(handler));
    io->start([holder](CURLcode rc) {
      if (!*holder) return;
      H h = std::move(**holder);
      holder->reset();
      auto ex = asio::get_associated_executor(h);
      asio::dispatch(ex, [h = std::move(h), rc]() mutable { std::move(h)(rc); });
    });
  };
  const CURLcode rc = co_await asio::async_initiate<decltype(asio::use_awaitable), void(CURLcode)>(
      initiation, asio::use_awaitable);
  co_return rc;
}

}  // namespace tessara::online

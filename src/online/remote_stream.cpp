// The remote client's streamed answers: the transfer runs on the I/O loop and hands its body to a
// reader, or writes it straight to the client's socket, pausing while the reader falls behind.
#include <algorithm>
#include <exception>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "online/remote_transfer.h"

namespace tessara::online {
namespace {

using detail::Clock;
using detail::configure;
using detail::finish;
using detail::StreamShared;
using detail::Transfer;

// Suspends until `ready` holds (checked under the lock); the transfer side wakes the reader.
boost::asio::awaitable<void> wait_for(std::shared_ptr<StreamShared> s, const std::function<bool()>& ready) {
  namespace asio = boost::asio;
  while (true) {
    {
      std::lock_guard lock(s->mu);
      if (ready()) co_return;
    }
    auto initiation = [s, &ready](auto handler) {
      using H = decltype(handler);
      auto holder = std::make_shared<std::optional<H>>(std::move(handler));
      auto resume = [holder] {
        if (!*holder) return;
        H h = std::move(**holder);
        holder->reset();
        auto ex = asio::get_associated_executor(h);
        // Queued as a continuation of the transfer's work: it runs on this thread next instead of
        // waking an idle one for every piece.
        asio::defer(ex, [h = std::move(h)]() mutable { std::move(h)(); });
      };
      std::unique_lock lock(s->mu);
      if (ready()) {
        lock.unlock();
        resume();
      } else {
        s->waiter = resume;
      }
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiation, asio::use_awaitable);
  }
}

void resume_transfer(const std::shared_ptr<StreamShared>& s) {
  s->poster([s] {
    CURL* h = static_cast<CURL*>(s->handle.get());
    curl_easy_pause(h, CURLPAUSE_CONT);
  });
}

class StreamReader : public RemoteBodyStream {
 public:
  explicit StreamReader(std::shared_ptr<StreamShared> s) : s_(std::move(s)) {}
  ~StreamReader() override { abandon(); }

  void abandon() override {
    std::lock_guard lock(s_->mu);
    s_->abandoned = true;
  }

  boost::asio::awaitable<std::optional<std::uint64_t>> write_to(int fd, std::uint64_t limit,
                                                                WaitWritable wait_writable) override {
    auto s = s_;
    std::uint64_t written = 0;
    // What arrived before goes out from here; then the transfer's callback takes over.
    bool resume = false;
    while (true) {
      std::unique_lock lock(s->mu);
      if (s->pieces.empty()) {
        if (s->finished) {
          if (s->error) throw *s->error;
          co_return written;
        }
        s->direct = true;
        s->direct_fd = fd;
        s->direct_left = limit - written;
        resume = s->held;
        s->held = false;
        break;
      }
      std::string piece = std::move(s->pieces.front());
      s->pieces.pop_front();
      s->buffered -= piece.size();
      lock.unlock();
      const bool overrun = piece.size() > limit - written;
      if (overrun) piece.resize(static_cast<std::size_t>(limit - written));
      if (!co_await send_all_to(fd, piece, wait_writable)) co_return written;
      written += piece.size();
      if (overrun) throw RemoteSendError("the body is longer than its announced length", false);
    }
    // From here on the socket is the transfer's until this returns, however it returns.
    struct Release {
      std::shared_ptr<StreamShared> s;
      ~Release() {
        std::lock_guard lock(s->mu);
        s->direct_fd = -1;
        if (!s->finished) s->abandoned = true;
      }
    } release{s};
    if (resume) resume_transfer(s);
    std::function<bool()> ready = [s] { return s->blocked || s->finished || s->direct_failed; };
    while (true) {
      co_await wait_for(s, ready);
      std::unique_lock lock(s->mu);
      if (s->direct_failed) co_return written + s->direct_sent;
      if (s->out_size() > 0 && (s->blocked || s->finished)) {
        if (!s->flush_out()) co_return written + s->direct_sent;
        if (s->out_size() > 0) {
          s->blocked = true;
          lock.unlock();
          if (!co_await wait_writable()) co_return written + s->direct_sent;
          continue;
        }
      }
      s->blocked = false;
      if (s->finished) {
        if (s->error) throw *s->error;
        co_return written + s->direct_sent;
      }
      resume = s->held;
      s->held = false;
      lock.unlock();
      if (resume) resume_transfer(s);
    }
  }

  boost::asio::awaitable<std::optional<std::string>> next() override {
    auto s = s_;
    std::function<bool()> ready = [s] { return !s->pieces.empty() || s->finished; };
    co_await wait_for(s, ready);
    std::unique_lock lock(s->mu);
    if (s->pieces.empty()) {
      if (s->error) throw *s->error;
      co_return std::nullopt;
    }
    std::string piece = std::move(s->pieces.front());
    s->pieces.pop_front();
    s->buffered -= piece.size();
    const bool resume = s->held;
    s->held = false;
    lock.unlock();
    if (resume) resume_transfer(s);
    co_return piece;
  }

 private:
  std::shared_ptr<StreamShared> s_;
};

// The transfer of a streamed answer, to its end; the outcome goes to the shared state.
boost::asio::awaitable<void> drive_stream(std::shared_ptr<StreamShared> s) {
  CURL* h = static_cast<CURL*>(s->handle.get());
  Transfer& t = s->transfer;
  const bool media = t.watch_stall;
  // Frequent enough that a dropped reader frees the connection soon.
  const auto check = media ? std::clamp(s->settings.stall_timeout / 4, std::chrono::milliseconds(10),
                                        std::chrono::milliseconds(200))
                           : std::chrono::milliseconds(200);
  auto abort_check = [s, media] {
    Transfer& tr = s->transfer;
    std::lock_guard lock(s->mu);
    if (s->abandoned) return true;
    if (!media) return false;
    if (s->held) {
      tr.last_move_at = Clock::now();
      return false;
    }
    if (Clock::now() - tr.last_move_at >= s->settings.stall_timeout) tr.stalled = true;
    return tr.stalled;
  };
  // A relay goes to one server again and again (the add-on, the user's remote server): its
  // connections are kept for the next request.
  const bool relay = t.target == nullptr;
  const CURLcode rc =
      co_await run_on_io(h, check, abort_check, &s->poster, [raw = s.get()] { raw->send_gathered(); }, relay);
  std::unique_lock lock(s->mu);
  try {
    RemoteResponse done = finish(h, rc, t);
    if (!s->head_ready) {
      s->head = std::move(done);
      s->head_ready = true;
    }
  } catch (const RemoteSendError& e) {
    s->error = RemoteSendError(e.what(), !s->head_ready);
  } catch (const std::exception& e) {
    s->error = RemoteSendError(e.what(), !s->head_ready);
  }
  s->finished = true;
  s->wake(lock);
}

// Starts the transfer of `s` (configured) and waits for the head of its answer.
boost::asio::awaitable<RemoteStreamResponse> open_stream(std::shared_ptr<StreamShared> s) {
  const auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex, drive_stream(s), boost::asio::detached);
  std::function<bool()> ready = [s] { return s->head_ready || s->finished; };
  co_await wait_for(s, ready);
  std::unique_lock lock(s->mu);
  if (!s->head_ready) throw *s->error;
  RemoteStreamResponse out;
  out.head = s->head;
  lock.unlock();
  out.body = std::make_unique<StreamReader>(s);
  co_return out;
}

const RemoteClient::BodySink kNoSink;  // a stream's pieces go to its shared state instead

}  // namespace

boost::asio::awaitable<RemoteStreamResponse> RemoteClient::open_async(const RemoteRequest& request,
                                                                      const AcceptedTarget& target,
                                                                      TransferKind kind) const {
  auto s = std::make_shared<StreamShared>();
  s->handle = http_->make_handle();
  if (!s->handle) throw RemoteSendError("cannot create an HTTP transfer", true);
  s->request = request;
  s->target = target;
  s->settings = settings_;
  configure(static_cast<CURL*>(s->handle.get()), s->transfer, s->request, s->request.body, &*s->target, kind,
            s->settings, kNoSink);
  s->transfer.stream = s.get();
  co_return co_await open_stream(std::move(s));
}

boost::asio::awaitable<RemoteStreamResponse> RemoteClient::open_relay_async(
    const RemoteRequest& request, std::shared_ptr<const std::string> body, RelayOptions options) const {
  auto s = std::make_shared<StreamShared>();
  s->handle = http_->make_handle();
  if (!s->handle) throw RemoteSendError("cannot create an HTTP transfer", true);
  s->request = request;
  s->body = body ? std::move(body) : std::make_shared<const std::string>();
  s->settings = settings_;
  CURL* h = static_cast<CURL*>(s->handle.get());
  configure(h, s->transfer, s->request, *s->body, nullptr, TransferKind::Media, s->settings, kNoSink);
  if (!options.follow_redirects) {
    s->transfer.follow = false;
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (options.path_as_is) curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  s->transfer.stream = s.get();
  co_return co_await open_stream(std::move(s));
}

}  // namespace tessara::online

#include "server/connection.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/http_date.h"

namespace tessara::server::detail {

std::string current_http_date() {
  thread_local std::time_t cached_second = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    cached = format_http_date(now);
    cached_second = now;
  }
  return cached;
}

std::optional<std::uint64_t> body_length(const Response& r) {
  if (const auto* t = std::get_if<std::string>(&r.body)) return t->size();
  if (const auto* f = std::get_if<FileBody>(&r.body)) return f->length;
  return std::nullopt;
}

asio::awaitable<void> serve_connection(Socket socket, std::shared_ptr<const Router> router, PeerAddress peer) {
  std::string initial;
  char buf[4096];
  while (true) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    initial.append(buf, n);
    std::size_t m = std::min(initial.size(), kH2Preface.size());
    if (initial.compare(0, m, kH2Preface.substr(0, m)) != 0) {
      co_await serve_http1(std::move(socket), std::move(initial), std::move(router), std::move(peer));
      co_return;
    }
    if (initial.size() >= kH2Preface.size()) {
      co_await serve_h2(std::move(socket), std::move(initial), std::move(router), std::move(peer));
      co_return;
    }
  }
}

}  // namespace tessara::server::detail

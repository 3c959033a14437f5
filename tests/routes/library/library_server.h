#pragma once
// The /api/library routes beside /api/directories on the real listener (short waits injected), and
// a raw event-stream client that reads frames as they arrive.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "routes/directories/directory_server.h"
#include "routes/library/routes.h"

namespace tessara::routes::library::testing {

using directories::testing::DirectoryServer;
using directories::testing::Reply;
using directories::testing::eventually;

inline std::unique_ptr<DirectoryServer> library_server(LibraryRouteOptions options = {}) {
  return std::make_unique<DirectoryServer>(directories::testing::ExtraRoutes{
      "/api/library", [options](server::RouteGroup& g, std::shared_ptr<core::AppState> state) {
        register_library_routes(g, std::move(state), options);
      }});
}

// GET /api/library/events (or another event stream at `path`) on its own connection. `receive_buffer` > 0 shrinks the socket's
// receive buffer so a client that stops reading holds the server's writes up quickly.
class EventClient {
 public:
  EventClient(std::uint16_t port, int receive_buffer = 0, const std::string& path = "/api/library/events");
  ~EventClient();
  EventClient(const EventClient&) = delete;
  EventClient& operator=(const EventClient&) = delete;

  // Reads until the body holds `count` complete frames (after the response head) or `limit`
  // passes; returns the frames seen so far (each with its "\n\n").
  std::vector<std::string> frames(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(120));
  // Reads until the shortest run of frames from the start for which `done` holds, and returns that
  // run; or, when `limit` passes first, nullopt (`seen()` then holds everything that came). One
  // bound for the whole wait, however many frames it takes.
  using FramesDone = std::function<bool(std::span<const std::string> frames)>;
  std::optional<std::vector<std::string>> frames_until(const FramesDone& done,
                                                       std::chrono::milliseconds limit = std::chrono::seconds(120));
  // Every frame received so far.
  const std::vector<std::string>& seen() const { return frames_; }
  // The response head (status line and headers).
  const std::string& head() const { return head_; }
  // Reads until the response body has ended (its last chunk, or the connection closed) or `limit`
  // passes; true when it ended.
  bool ended(std::chrono::milliseconds limit = std::chrono::seconds(120));

 private:
  void read_some(std::chrono::milliseconds limit);
  // Decodes what arrived since the last call: the body's complete chunks join `payload_`, and its
  // complete frames join `frames_`. Each byte is decoded once, however often `frames` is asked.
  void decode();
  int fd_ = -1;
  std::string head_;
  std::string body_;              // the body as received (chunk framing included)
  std::size_t body_decoded_ = 0;  // where the body's first undecoded chunk starts
  std::string payload_;           // the body without its chunk framing
  std::size_t payload_split_ = 0; // where the payload's first incomplete frame starts
  std::vector<std::string> frames_;
  bool head_done_ = false;
  bool closed_ = false;
};

// The "data: " events among frames, parsed; keep-alives and others left out.
std::vector<core::Json> events_of(std::span<const std::string> frames);
// The events' "type" members, in order.
std::vector<std::string> types_of(const std::vector<core::Json>& events);

}  // namespace tessara::routes::library::testing

#pragma once
// The event bus: two broadcast channels whose messages are complete server-sent event frames, and
// the frame stream every event route serves (greeting, events, keep-alives, lag warnings). The HTTP
// responder that writes the frames lives in server/.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/broadcast.h"
#include "core/time.h"

namespace tessara::core {

using Json = nlohmann::json;

inline constexpr std::size_t kEventChannelCapacity = 256;
inline constexpr std::chrono::seconds kSseKeepAlive{15};
inline constexpr std::string_view kSseKeepAliveFrame = ":\n\n";

using EventSender = Broadcast<std::string>;
using EventReceiver = EventSender::Receiver;

// Shared by reference count from the application state; the channels close when it goes away.
struct EventBus {
  EventSender library_events{kEventChannelCapacity};
  EventSender migration_events{kEventChannelCapacity};
};

// "data: " + {"data":...,"timestamp":...,"type":...} (compact, keys in byte order) + "\n\n".
std::string event_frame(std::string_view type, Json data, SystemTime at);

// Publishes an event stamped now. Never waits and never fails; with no stream open it is dropped.
void emit_event(const EventSender& sender, std::string_view type, Json data);

// The wire form of one server-sent event carrying `payload`: a "data: " line per payload line and a
// blank line; an empty payload is an event with no data line.
std::string sse_event_text(std::string_view payload);

// Decides per event (its JSON text) whether this client gets it; may wait, e.g. to re-read what
// the client may see.
using EventFilter = std::function<asio::awaitable<bool>(std::string_view payload)>;

// One client's event stream over a fresh receiver of one channel.
class SseStream {
 public:
  // Events that `filter` refuses are not sent and do not count as frames for the keep-alive.
  explicit SseStream(EventReceiver receiver, SteadyClock::duration keep_alive = kSseKeepAlive,
                     EventFilter filter = {});

  // The next bytes to write: the "connected" greeting first, then each event as published, ":\n\n"
  // after `keep_alive` without a frame; nullopt once the channel has closed.
  asio::awaitable<std::optional<std::string>> next_frame();

 private:
  EventReceiver receiver_;
  SteadyClock::duration keep_alive_;
  EventFilter filter_;
  SteadyClock::time_point last_frame_{};
  bool greeted_ = false;
  bool ended_ = false;
};

inline SseStream sse_event_stream(EventReceiver receiver, SteadyClock::duration keep_alive = kSseKeepAlive,
                                  EventFilter filter = {}) {
  return SseStream(std::move(receiver), keep_alive, std::move(filter));
}

}  // namespace tessara::core

#include "core/events.h"

#include <utility>

#include "core/json.h"
#include "core/log.h"

namespace tessara::core {
namespace {

constexpr std::string_view kLogTarget = "tessara_lib::services::events";
constexpr std::string_view kFramePrefix = "data: ";
constexpr std::string_view kFrameSuffix = "\n\n";

// The payload a channel message carries: the frame without "data: " and "\n\n" when it has that
// form, else the message itself.
std::string_view payload_of(std::string_view message) {
  if (message.size() >= kFramePrefix.size() + kFrameSuffix.size() && message.starts_with(kFramePrefix) &&
      message.ends_with(kFrameSuffix)) {
    return message.substr(kFramePrefix.size(), message.size() - kFramePrefix.size() - kFrameSuffix.size());
  }
  return message;
}

std::string greeting_payload() {
  Json greeting = Json::object();
  greeting["timestamp"] = rfc3339_utc(now_utc());
  greeting["type"] = "connected";
  return dump_compact(greeting);
}

}  // namespace

std::string event_frame(std::string_view type, Json data, SystemTime at) {
  Json event = Json::object();
  event["data"] = std::move(data);
  event["timestamp"] = rfc3339_utc(at);
  event["type"] = std::string(type);
  std::string frame(kFramePrefix);
  frame += dump_compact(event);
  frame += kFrameSuffix;
  return frame;
}

void emit_event(const EventSender& sender, std::string_view type, Json data) {
  sender.send(event_frame(type, std::move(data), now_utc()));
}

std::string sse_event_text(std::string_view payload) {
  if (payload.empty()) return "\n";
  std::string out;
  out.reserve(payload.size() + 16);
  // Any of "\r\n", "\r" and "\n" ends a line for an event-stream reader, so each becomes its own
  // "data: " line rather than breaking the framing.
  std::size_t start = 0;
  for (std::size_t i = 0;; ++i) {
    if (i == payload.size() || payload[i] == '\n' || payload[i] == '\r') {
      out += kFramePrefix;
      out += payload.substr(start, i - start);
      out += '\n';
      if (i == payload.size()) break;
      if (payload[i] == '\r' && i + 1 < payload.size() && payload[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  out += '\n';
  return out;
}

SseStream::SseStream(EventReceiver receiver, SteadyClock::duration keep_alive, EventFilter filter)
    : receiver_(std::move(receiver)), keep_alive_(keep_alive), filter_(std::move(filter)) {}

asio::awaitable<std::optional<std::string>> SseStream::next_frame() {
  if (ended_) co_return std::nullopt;
  if (!greeted_) {
    // Stamped when the stream is first polled, not when it was made.
    greeted_ = true;
    last_frame_ = SteadyClock::now();
    co_return sse_event_text(greeting_payload());
  }
  // The keep-alive timer runs from the previous frame, whichever kind it was.
  const auto deadline = last_frame_ + keep_alive_;
  for (;;) {
    auto received = co_await receiver_.recv_until(deadline);
    if (!received) {
      last_frame_ = SteadyClock::now();
      co_return std::string(kSseKeepAliveFrame);
    }
    switch (received->status) {
      case RecvStatus::Value: {
        const std::string_view payload = payload_of(*received->value);
        if (filter_ && !co_await filter_(payload)) break;
        last_frame_ = SteadyClock::now();
        co_return sse_event_text(payload);
      }
      case RecvStatus::Lagged:
        log::warn(kLogTarget, "SSE subscriber lagged by {} events", received->lagged);
        break;
      case RecvStatus::Closed:
      case RecvStatus::Empty:
        ended_ = true;
        co_return std::nullopt;
    }
  }
}

}  // namespace tessara::core

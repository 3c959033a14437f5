// GET /api/cast/status: the cast session and the add-on's live playback status as server-sent
// events, one frame at once and one per interval, until the client goes away. Each tick also
// carries what the add-on reports back into the session; a device that went idle ends the cast.
#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/app_error.h"
#include "core/events.h"
#include "core/log.h"
#include "core/sync.h"
#include "routes/cast/routes.h"
#include "server/sse_responder.h"

namespace tessara::routes::cast {

namespace {

namespace asio = boost::asio;
using core::SteadyClock;

core::OrderedJson finite_or_null(double v) { return std::isfinite(v) ? core::OrderedJson(v) : core::OrderedJson(); }

core::OrderedJson text_or_null(const std::optional<std::string>& v) { return v ? core::OrderedJson(*v) : core::OrderedJson(); }

struct TickOutcome {
  std::optional<core::OrderedJson> live;
  bool live_failed = false;
};

// One tick: copy the session, ask the add-on while a cast is on, apply what it says, build the frame.
asio::awaitable<std::string> run_tick(State state) {
  services::CastState copy;
  {
    auto guard = co_await state->cast_session->lock().lock_shared();
    copy = state->cast_session->state();
  }
  TickOutcome outcome;
  if (cast_addon_running(*state) && copy.status != "idle") {
    try {
      CastAddonAnswer answer = co_await cast_addon_get(*state, "/status");
      std::optional<services::CastMedia> ended;
      {
        auto guard = co_await state->cast_session->lock().lock();
        ended = apply_live_status(state->cast_session->state(), answer.body);
      }
      if (ended) co_await release_cast_media(*state, std::move(*ended));
      outcome.live = std::move(answer.body);
    } catch (const std::exception&) {
      outcome.live_failed = true;
    }
  }
  core::OrderedJson frame = cast_status_frame(copy, outcome.live, outcome.live_failed, cast_addon_running(*state));
  co_return core::dump_compact(frame);
}

class CastStatusFrames {
 public:
  CastStatusFrames(State state, SteadyClock::duration interval, SteadyClock::duration keep_alive)
      : state_(std::move(state)), interval_(interval), keep_alive_(keep_alive) {}

  asio::awaitable<std::optional<std::string>> next_frame() {
    auto ex = co_await asio::this_coro::executor;
    if (!started_) {
      started_ = true;
      next_tick_ = last_frame_ = SteadyClock::now();
    }
    for (;;) {
      const auto keep_alive_due = last_frame_ + keep_alive_;
      if (!pending_) {
        if (next_tick_ > SteadyClock::now()) {
          asio::steady_timer timer(ex);
          timer.expires_at(std::min(next_tick_, keep_alive_due));
          co_await timer.async_wait(asio::use_awaitable);
          if (next_tick_ > SteadyClock::now()) {
            if (SteadyClock::now() >= keep_alive_due) co_return keep_alive_frame();
            continue;
          }
        }
        start_tick(ex);
        // Ticks missed behind a slow add-on are made up one after another.
        next_tick_ += interval_;
      }
      co_await pending_->wake.wait_until(keep_alive_due);
      std::optional<std::string> frame;
      {
        std::lock_guard lock(pending_->mu);
        frame = std::move(pending_->frame);
      }
      if (frame) {
        pending_.reset();
        if (frame->empty()) continue;
        last_frame_ = SteadyClock::now();
        co_return core::sse_event_text(*frame);
      }
      if (SteadyClock::now() >= keep_alive_due) co_return keep_alive_frame();
    }
  }

 private:
  // A tick runs as a task of its own, so a slow add-on call never holds back the keep-alive and a
  // client that leaves mid-tick does not cut a session update in half.
  struct Pending {
    explicit Pending(const asio::any_io_executor& ex) : wake(ex) {}
    core::Wakeup wake;
    std::mutex mu;
    std::optional<std::string> frame;
  };

  void start_tick(const asio::any_io_executor& ex) {
    pending_ = std::make_shared<Pending>(ex);
    auto tick = [](State state, std::shared_ptr<Pending> pending) -> asio::awaitable<void> {
      std::string frame;
      try {
        frame = co_await run_tick(state);
      } catch (const std::exception& e) {
        // No frame for this tick: a frame without a status would read as the end of the cast.
        core::log::warn(kLogTarget, "[Cast] Status tick failed: {}", e.what());
      }
      {
        std::lock_guard lock(pending->mu);
        pending->frame = std::move(frame);
      }
      pending->wake.signal();
    };
    asio::co_spawn(ex, tick(state_, pending_), asio::detached);
  }

  std::string keep_alive_frame() {
    last_frame_ = SteadyClock::now();
    return std::string(core::kSseKeepAliveFrame);
  }

  State state_;
  SteadyClock::duration interval_;
  SteadyClock::duration keep_alive_;
  bool started_ = false;
  SteadyClock::time_point next_tick_{};
  SteadyClock::time_point last_frame_{};
  std::shared_ptr<Pending> pending_;
};

}  // namespace

core::OrderedJson cast_status_frame(const services::CastState& session, const std::optional<core::OrderedJson>& live,
                                    bool live_failed, bool addon_running) {
  // Keys in byte order, as every frame the server builds at run time.
  core::OrderedJson frame = core::OrderedJson::object();
  if (session.active_device) {
    const auto& d = *session.active_device;
    frame["active_device"] = {{"device_type", d.device_type}, {"host", d.host}, {"id", d.id}, {"name", d.name}};
  } else {
    frame["active_device"] = nullptr;
  }
  frame["addon_running"] = addon_running;
  if (session.current_media) {
    const auto& m = *session.current_media;
    frame["current_media"] = {{"duration", finite_or_null(m.duration)},
                              {"image_id", m.image_id},
                              {"media_url", m.media_url},
                              {"position", finite_or_null(m.position)},
                              {"svp_stream_id", text_or_null(m.svp_stream_id)},
                              {"transcode_stream_id", text_or_null(m.transcode_stream_id)}};
  } else {
    frame["current_media"] = nullptr;
  }
  if (live) frame["live"] = *live;
  if (live_failed) frame["live_status_error"] = "Failed to query live status from addon";
  frame["status"] = session.status;
  return frame;
}

std::optional<services::CastMedia> apply_live_status(services::CastState& session, const core::OrderedJson& live) {
  if (!live.is_object()) return std::nullopt;
  if (auto it = live.find("position"); it != live.end() && it->is_number() && session.current_media)
    session.current_media->position = it->get<double>();
  auto it = live.find("status");
  if (it == live.end() || !it->is_string()) return std::nullopt;
  const std::string& status = it->get_ref<const std::string&>();
  if (status == "playing" || status == "casting") {
    session.status = "casting";
  } else if (status == "paused") {
    session.status = "paused";
  } else if (status == "idle" || status == "stopped") {
    return session.reset();
  }
  return std::nullopt;
}

Reply cast_status_stream(State state, server::Request&, const CastRouteOptions& options) {
  co_return server::sse_response(std::make_shared<CastStatusFrames>(state, options.status_interval, options.keep_alive));
}

}  // namespace tessara::routes::cast

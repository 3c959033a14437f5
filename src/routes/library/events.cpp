#include <memory>

#include "core/events.h"
#include "routes/library/event_visibility.h"
#include "routes/library/routes.h"
#include "server/access_scope.h"
#include "server/sse_responder.h"

namespace tessara::routes::library {

boost::asio::awaitable<server::Response> stream_library_events(std::shared_ptr<core::AppState> state,
                                                               server::Request& req, LibraryRouteOptions options) {
  // Subscribed before answering, so nothing published after the request arrived is missed.
  core::EventReceiver receiver = state->events->library_events.subscribe();
  const auto scope = server::access_scope_from_name(server::access_scope_for_ip(req.peer.ip));
  // Every subscriber gets only events of directories it may see, this machine too while the
  // family lock is on; the lock is looked at per event.
  auto visibility = std::make_shared<EventVisibility>(state, scope, options.visibility_refresh);
  core::EventFilter filter = [visibility](std::string_view payload) { return visibility->allows(payload); };
  auto stream = std::make_shared<core::SseStream>(std::move(receiver), options.keep_alive, std::move(filter));
  co_return server::sse_response(std::move(stream));
}

}  // namespace tessara::routes::library

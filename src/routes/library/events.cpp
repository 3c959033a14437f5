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
  core::EventFilter filter;
  // This machine sees every event; other callers only those of directories they may see.
  if (scope != server::AccessScope::Localhost) {
    auto visibility = std::make_shared<EventVisibility>(state, scope, options.visibility_refresh);
    filter = [visibility](std::string_view payload) { return visibility->allows(payload); };
  }
  auto stream = std::make_shared<core::SseStream>(std::move(receiver), options.keep_alive, std::move(filter));
  co_return server::sse_response(std::move(stream));
}

}  // namespace tessara::routes::library

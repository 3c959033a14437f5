/*
 * Sends one JSON request to a running add-on and turns the outcome into either a JSON answer or an
 * AppError. The base URL is looked up first, the HTTP exchange then runs through run_blocking, and
 * the reply is parsed before its status is judged. Error replies go through sidecar_error;
 * successful ones may have their stream address rewritten.
 */
#include "addons/addon_call.h"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "addons/addon_lifecycle.h"
#include "addons/addon_manager.h"
#include "core/app_error.h"
#include "core/runtime.h"
#include "services/net/http_client.h"
#include "services/tagging/sidecar_request.h"

namespace tessara::addons {

// Without a "detail" in a non-empty object the fallback text stays; a "detail" that is not a
// string is dumped as compact JSON, so a structured error keeps its content.
core::AppError sidecar_error(std::uint16_t status, const core::Json& body) {
  std::string message = "Unknown sidecar error";
  if (body.is_object() && !body.empty()) {
    if (auto it = body.find("detail"); it != body.end())
      message = it->is_string() ? it->get<std::string>() : core::dump_compact(*it);
  }
  return core::AppError::upstream(status, std::move(message));
}

core::Json rewrite_stream_url(core::Json body, std::string_view prefix) {
  if (!body.is_object()) return body;
  auto it = body.find("stream_url");
  if (it == body.end() || !it->is_string()) return body;
  std::string_view rest = it->get_ref<const std::string&>();
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto slash = rest.find('/');
    pieces.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // With prefix "p", "/a/b/c.m3u8" splits into "a", "b" and "c.m3u8" and becomes
  // "/api/settings/p/stream/b/c.m3u8", while "b/c.m3u8" has two pieces and stays. The pieces are
  // views into the old string, which fmt::format has finished reading before the assignment
  // replaces it.
  if (pieces.size() > 2)
    *it = fmt::format("/api/settings/{}/stream/{}/{}", prefix, pieces[pieces.size() - 2], pieces.back());
  return body;
}

boost::asio::awaitable<core::Json> post_addon_json(const core::AppState& state, std::string_view addon_id,
                                                   std::string_view path, const core::Json& body,
                                                   std::optional<std::string_view> stream_prefix) {
  const std::string id(addon_id);
  std::optional<std::string> base;
  if (state.addon_manager) base = addon_base_url(*state.addon_manager, id);
  if (!base) throw core::AppError::service_unavailable(fmt::format("Addon '{}' is not running. Install and start it first.", id));

  std::shared_ptr<services::HttpClient> client = state.http_client;
  if (!client) client = services::HttpClient::build({services::kHttpConnectTimeout, std::nullopt});
  // The lambda owns the client handle, the URL and the serialized body, so the blocking job does
  // not depend on the caller's references.
  auto send = [client, url = services::sidecar_endpoint(*base, path), text = core::dump_compact(body)] {
    return services::post_sidecar_json(*client, url, text);
  };
  services::SidecarPost sent = co_await core::run_blocking(std::move(send));
  if (sent.client_error || sent.transfer_error)
    throw core::AppError::service_unavailable(
        fmt::format("Failed to reach addon '{}': {}", id, sent.client_error ? *sent.client_error : *sent.transfer_error));

  core::Json answer;
  try {
    // Parsing comes before the status check, so an error page that is not JSON gives 500 whatever
    // status it carried.
    answer = core::Json::parse(sent.reply.body);
  } catch (const core::Json::parse_error& e) {
    throw core::AppError::internal(fmt::format("Invalid response from addon '{}': {}", id, e.what()));
  }
  if (!services::is_success_status(sent.reply.status)) throw sidecar_error(sent.reply.status, answer);
  if (stream_prefix) answer = rewrite_stream_url(std::move(answer), *stream_prefix);
  co_return answer;
}

}  // namespace tessara::addons

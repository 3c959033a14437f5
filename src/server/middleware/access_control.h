#pragma once
// The access-control layer in front of the API routes and the thumbnail files: decides from the
// method, the raw path, the caller's scope, a bearer credential (or a media credential in
// "token=") and one setting whether a request reaches its handler, or answers 401/403 itself with
// {"detail","error"}. It changes nothing in the request and attaches nothing to it.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "db/pool.h"
#include "server/http_types.h"

namespace tessara::core {
struct AppState;
}

namespace tessara::server {

// Made once with the router and shared, read-only, by every request.
struct AccessControlState {
  std::string signing_secret;
  // Where settings.json lies (the primary library's root).
  std::filesystem::path data_dir;
  // The primary library.db, for the identity re-check.
  db::DbPool pool;
};

std::shared_ptr<const AccessControlState> make_access_control_state(const core::AppState& state);

// The three refusals of the layer, and the cross-origin one.
inline constexpr std::string_view kWriteRequiredError = "Write access required";
inline constexpr std::string_view kWriteRequiredDetail = "This credential is read-only.";
inline constexpr std::string_view kAuthRequiredError = "Authentication required";
inline constexpr std::string_view kAuthRequiredDetail =
    "Non-localhost requests require a valid JWT token. Pair via QR code to obtain one.";
inline constexpr std::string_view kHostOnlyError = "This endpoint is only accessible from localhost";
inline constexpr std::string_view kHostOnlyDetail =
    "Settings, network, and user management are restricted to the host machine. Enable 'Allow settings changes "
    "over local network' on the host to manage them from a LAN device.";
inline constexpr std::string_view kCrossOriginError = "Cross-origin request refused";
inline constexpr std::string_view kCrossOriginDetail =
    "Requests that change data are only accepted from the BrindleHub page or from clients that send no Origin "
    "header.";

inline constexpr std::string_view kHostNotAllowedError = "Host not allowed";
inline constexpr std::string_view kHostNotAllowedDetail =
    "Requests to this server must name it by its address, localhost or its host name.";

// The layer: awaits `next` with the untouched request, or answers with a refusal.
asio::awaitable<Response> access_control_middleware(const AccessControlState& state, Request& req,
                                                    const Service& next);
Layer access_control_layer(std::shared_ptr<const AccessControlState> state);

// For the remote-server proxy, which lies outside the layer but serves with the stored remote
// credential: callers on other machines get the host-only refusal, and loopback writes carrying a
// foreign Origin the cross-origin one.
Service host_only_service(Service inner);
// The layer's host-only refusal (403), for handlers that keep some paths to loopback callers.
Response host_only_refusal();

// Whether a Host value (or h2 :authority) names this server in a way no other site can resolve to
// it: an IP literal, "localhost", a name under ".localhost", or `machine_name` (also with ".local"),
// each with or without a port. Names compare case-insensitively.
bool is_allowed_loopback_host(std::string_view host, std::string_view machine_name);

// Refuses (403) loopback requests whose Host is not allowed, or that carry none: a page of another
// site reaching this server through a name that resolves to 127.0.0.1 (DNS rebinding). Callers on
// other machines are judged by the access-control layer instead.
Layer loopback_host_layer(std::string machine_name);

// This machine's host name ("" when unknown).
std::string machine_host_name();

// settings.json's network.allow_settings_local_network is JSON true; read anew on every call, and
// false on any problem (missing or unreadable file, bad JSON, wrong kinds).
bool read_allow_settings_local_network(const std::filesystem::path& data_dir);

// A desktop pairing-session callback: "/api/device-pairing/desktop-sessions/" ... "/deliver" or
// "/verify", at least 37 bytes.
bool is_pairing_callback_path(std::string_view path);

}  // namespace tessara::server

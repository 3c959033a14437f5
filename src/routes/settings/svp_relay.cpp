/*
 * Turns the svp sidecar's collected answer into the server's response, the last step of both the
 * stream file and the session relay, and replaces whatever could not stand in a status line or
 * header.
 */
#include "routes/settings/svp_relay.h"

#include <utility>

#include "core/text.h"

namespace tessara::routes::settings {

namespace {

// Visible ASCII characters and tabs only.
bool visible_text(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

}  // namespace

server::Response svp_relayed_response(addons::RelayAnswer got) {
  server::Response res(got.status >= 100 && got.status <= 999 ? static_cast<unsigned>(got.status) : 500u);
  // An empty type passes this test and is set as it stands.
  const bool usable_type = got.content_type && visible_text(*got.content_type);
  res.headers.set("Content-Type", usable_type ? *got.content_type : "application/octet-stream");
  res.headers.set("Cache-Control", "no-cache, no-store, must-revalidate");
  res.body = std::move(got.body);
  return res;
}

}  // namespace tessara::routes::settings

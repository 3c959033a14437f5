#pragma once
// Layers that add a response header only when the handler set none of that name.
#include <string>

#include "server/http_types.h"

namespace tessara::server {

Layer set_header_if_absent(std::string name, std::string value);
// Cache-Control "no-store" and Referrer-Policy "no-referrer" of the API routes.
Layer cache_control_no_store();
Layer referrer_policy_no_referrer();

}  // namespace tessara::server

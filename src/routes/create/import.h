#pragma once
// POST /import in the "/api/create" group: one finished studio output brought into a watched image
// directory. The request checks access, the library and the destination, fetches the output's
// provenance from the creation add-on and streams its bytes into a part file in the destination
// folder while hashing them; one blocking job then names, records and registers the image.
#include <cstdint>
#include <memory>

#include "server/router.h"
#include "core/app_state.h"

namespace tessara::routes::create {

inline constexpr std::size_t kImportBodyLimit = 65'536;
inline constexpr std::uint64_t kImportOutputLimit = 268'435'456;

void register_create_import_route(server::RouteGroup& create, std::shared_ptr<core::AppState> state);

}  // namespace tessara::routes::create

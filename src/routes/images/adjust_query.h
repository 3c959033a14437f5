#pragma once
// The query naming the item of the adjustment and preview routes.
#include <cstdint>
#include <string>

#include "server/request_readers.h"

namespace tessara::routes::images {

struct AdjustmentQueryFields {
  std::int64_t directory_id = 0;
  std::string library_id;

  static constexpr auto schema() {
    return server::record("AdjustmentQuery", server::field("directory_id", &AdjustmentQueryFields::directory_id),
                          server::field("library_id", &AdjustmentQueryFields::library_id));
  }
};

}  // namespace tessara::routes::images

/*
 * Builds the production options and passes their trust store to the HTTP client; everything else
 * keeps its default value.
 */
#include "addons/lada/lada_options.h"

#include "addons/lada/lada_download.h"

namespace tessara::addons {

LadaOptions production_lada_options() {
  LadaOptions o;
  o.trust_root = production_lada_trust_root();
  return o;
}

LadaHttpClient lada_http_client(const LadaOptions& options) {
  LadaHttpClient client;
  client.ca_file = options.ca_file;
  return client;
}

}  // namespace tessara::addons

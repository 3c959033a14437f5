/*
 * Emits the compiled JSON template code that the header only declares extern.
 */
#include "support/shared_instantiations.h"

TESSARA_JSON_READERS(template, nlohmann::json)
TESSARA_JSON_READERS(template, nlohmann::ordered_json)
TESSARA_JSON_VALUES(template)

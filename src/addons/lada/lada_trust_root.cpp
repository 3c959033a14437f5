#include "addons/lada/lada_trust_root.h"

namespace tessara::addons {

const LadaTrustRoot& production_lada_trust_root() {
  // The release's addresses, revisions, digests and sizes do not exist yet. Until they are filled
  // in, the placeholder flag keeps every install from reading a manifest or making a request.
  static const LadaTrustRoot root = [] {
    LadaTrustRoot r;
    r.placeholder = true;
    r.models = {
        {"lada_mosaic_detection_model_v2.pt", {"", "detection", "v2", 0, false}},
        {"lada_mosaic_detection_model_v4_accurate.pt", {"", "detection", "v4-accurate", 0, false}},
        {"lada_mosaic_detection_model_v4_fast.pt", {"", "detection", "v4-fast", 0, true}},
        {"lada_mosaic_restoration_model_generic_v1.2.pth", {"", "restoration", "basicvsrpp-v1.2", 0, true}},
    };
    return r;
  }();
  return root;
}

std::string lada_model_source_url(const LadaTrustRoot& root, const std::string& name) {
  return root.model_repository.repository + "/resolve/" + root.model_repository.revision + "/" + name;
}

std::string lada_manifest_url(const LadaTrustRoot& root) { return root.download_base + "/release-manifest.json"; }

}  // namespace tessara::addons

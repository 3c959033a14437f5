/*
 * Holds the add-on list in one function-local static vector and searches it by id. Callers get a
 * view or a pointer into that vector, which is not modified after construction, so both stay valid
 * until static objects are destroyed at exit.
 */
#include "addons/addon_catalog.h"

namespace tessara::addons {

std::span<const AddonDescriptor> addon_catalog() {
  using R = AddonRuntime;
  using I = AddonInstallation;
  // C++ runs this initialization once, even when several threads make the first call together. The
  // values follow the field order of AddonDescriptor, so reordering the struct means reordering
  // the rows too. std::nullopt marks an add-on without a fixed port, and an empty package list one
  // that names no Python packages.
  static const std::vector<AddonDescriptor> catalog = {
      {"auto-tagger", "Auto Tagger", "Automatically tag images using ONNX-based classification models",
       {"onnxruntime", "numpy", "Pillow", "huggingface-hub==1.18.0"}, 18001, R::Sidecar, I::PythonVenv},
      {"age-detector", "Age Detector", "Detect and classify age ratings in images using deep learning",
       {"torch", "torchvision", "transformers", "ultralytics", "insightface", "onnxruntime", "numpy", "Pillow",
        "opencv-python-headless"},
       18002, R::Sidecar, I::PythonVenv},
      {"whisper-subtitles", "Whisper Subtitles", "Generate subtitles from video audio using Whisper speech recognition",
       {"faster-whisper==1.2.1", "numpy"}, 18003, R::Sidecar, I::PythonVenv},
      {"cast", "Chromecast/DLNA", "Cast media to Chromecast and DLNA-compatible devices on the local network",
       {"pychromecast==14.0.10", "async-upnp-client", "aiohttp"}, 18006, R::Sidecar, I::PythonVenv},
      {"svp", "SVP (SmoothVideo Project)", "High quality frame interpolation using VapourSynth and SVPflow",
       {"vapoursynth"}, 18008, R::Sidecar, I::PythonVenv},
      {"lada", "LADA Video Restoration", "Restore mosaic-obscured video using a managed accelerated sidecar", {},
       std::nullopt, R::Sidecar, I::ManagedBundle},
      {"brindle-create", "Brindle Create", "Create images with BrindleUI, ComfyUI and BrindleNodes workflow v5",
       {"httpx==0.28.1", "websockets==15.0.1"}, 18009, R::Sidecar, I::PythonVenv},
      {"curation-game", "Curation Game", "Rapidly keep or discard media from the current gallery view", {},
       std::nullopt, R::Builtin, I::Builtin},
      {"wd14-sidecar", "WD14 Text Sidecars", "Import, absorb, and export same-stem WD14 tag text files", {},
       std::nullopt, R::Builtin, I::Builtin},
  };
  return catalog;
}

// A linear scan is enough for so short a list. The first match wins, so ids have to be unique.
const AddonDescriptor* find_addon(std::string_view id) {
  for (const auto& d : addon_catalog())
    if (d.id == id) return &d;
  return nullptr;
}

}  // namespace tessara::addons

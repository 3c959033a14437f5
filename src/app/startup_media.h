#pragma once
// The media file named on the command line ("brindlehub [--svp] [--mute] <file>"): which argument
// is tried and with which flags. The same rule serves the second-instance hand-off.
#include <optional>
#include <string>
#include <vector>

namespace tessara::app {

struct MediaArgs {
  bool svp = false;
  bool mute = false;
  // The first argument that is empty or does not start with "-"; only this one is tried.
  std::optional<std::string> candidate;
};

// `args` without the program path. "--svp" and "--mute" are compared as paths, component by
// component, so "--svp/" counts as "--svp".
MediaArgs scan_media_args(const std::vector<std::string>& args);

}  // namespace tessara::app

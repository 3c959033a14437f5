#pragma once
// libvips' loadable modules: the loaders it keeps in shared objects of their own (ImageMagick's,
// which reads BMP, and those for HEIF, JPEG XL, PDF and slides). libvips loads them once, when it
// starts, and never again: one that fails to load then (no file descriptor free at that moment)
// would leave its formats undecodable until a restart. Here a module missing is loaded again when a
// loader is asked for and not found.
#include <vips/vips.h>

namespace tessara::services {

// The program name libvips is started with; it finds its module folder from it.
inline constexpr const char* kVipsProgramName = "brindlehub";

// Loads every module of libvips' module folder that is not loaded yet. A module that cannot be
// loaded is logged (at Warn the first time) and tried again on the next call. True when a module
// was loaded by this call. libvips must have been started.
bool load_vips_modules();

// A new operation for the libvips loader `nickname` ("magickload", "pngload_source", ...), or
// nullptr with libvips' error text set. A loader libvips does not know is asked for again after
// load_vips_modules loaded a missing module.
VipsOperation* new_loader_operation(const char* nickname);

}  // namespace tessara::services

#pragma once
// The per-file steps of a tag-file run, one planned group at a time: import (and absorption,
// which removes the file once its tags are in the catalogue) and export. Blocking.
#include <cstdint>

#include "db/library.h"
#include "platform/dir_steps.h"
#include "services/tag_files/sidecar_apply.h"
#include "services/tag_files/sidecar_plan.h"
#include "services/tag_files/sidecar_records.h"

namespace tessara::services::tag_files {

struct SidecarStepOptions {
  const platform::DirSteps* steps = &platform::real_dir_steps();
  ApplyOptions apply;
};

// Reads and parses the group's tag file and adds its tags to every media item of the group.
// Absorbing, the file is then moved aside to ".{name}.{uuid}.absorbing", read again and deleted
// only when it is exactly what was read; otherwise it gets its name back.
SidecarResult import_stem_group(const db::LibraryRegistry& registry, const StemGroup& group, bool absorb,
                                std::uint64_t& query_budget, const SidecarStepOptions& options = {});

// Writes the common tag set of the group's media items as its tag file, after checking the path
// and its folder; items that disagree write nothing.
SidecarResult export_stem_group(const db::LibraryRegistry& registry, const StemGroup& group, bool overwrite,
                                const SidecarStepOptions& options = {});

}  // namespace tessara::services::tag_files

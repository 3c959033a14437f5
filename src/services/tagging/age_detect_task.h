#pragma once
// The age_detect task: the faces and ages of one image from the running age-detector sidecar,
// stored on the image row. An unusable environment (no file, add-on stopped or unreachable, an
// error status) is logged and ends the task in success, so it is not retried; a later guardian
// sweep can queue the image again.
#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "core/json.h"
#include "db/library.h"
#include "services/tagging/age_results.h"
#include "services/tasks/task_bodies.h"

namespace tessara::services {

inline constexpr std::chrono::seconds kAgeDetectorTimeout{120};

// The values stored from the sidecar's answer object: integer num_faces (else 0), integer
// min_age and max_age (else none), text detected_ages (else empty), and the whole answer.
AgeDetectionResult age_result_from_answer(const core::Json& answer);

// The task body with the task's payload (image_id required; directory_id and image_path optional).
boost::asio::awaitable<void> age_detect(AppStatePtr state, db::LibraryHandle library, core::Json payload,
                                        std::chrono::milliseconds timeout = kAgeDetectorTimeout);

}  // namespace tessara::services

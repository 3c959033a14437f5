#pragma once
// Tests that make network or mount namespaces skip, saying why, on a machine that cannot make them
// (no root, a container that refuses unshare). CI runs as root, where such a failure is a fault of
// the run that a skip would hide: there TESSARA_REQUIRE_NAMESPACES=1 (.ci/run) turns it into a
// failure with the same reason.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace tessara::testing {

// Whether a namespace that cannot be made fails the test rather than skipping it.
inline bool namespaces_required() {
  const char* v = std::getenv("TESSARA_REQUIRE_NAMESPACES");
  return v && *v && std::strcmp(v, "0") != 0;
}

inline ::testing::TestPartResult::Type namespace_unavailable_outcome() {
  return namespaces_required() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip;
}

inline const char* namespace_unavailable_heading() {
  return namespaces_required() ? "Failed: TESSARA_REQUIRE_NAMESPACES is set and a namespace could not be made" : "";
}

// The text a set-up object keeps in its `failure` rather than its `skip` (TESSARA_REQUIRE_SET_UP).
inline std::string& namespace_unavailable_slot(std::string& skip, std::string& failure) {
  return namespaces_required() ? failure : skip;
}

}  // namespace tessara::testing

// Ends the test (from a function returning void) as a skip, or as a failure where namespaces are
// required; the reason is streamed after it, as after GTEST_SKIP().
#define TESSARA_NAMESPACE_UNAVAILABLE()                                                             \
  return GTEST_MESSAGE_AT_(__FILE__, __LINE__, ::tessara::testing::namespace_unavailable_heading(), \
                           ::tessara::testing::namespace_unavailable_outcome())

// The tests that need a namespace end as a skip where none can be made, and as a failure with the
// same reason where the run requires namespaces (TESSARA_REQUIRE_NAMESPACES, set by CI).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/process.h"
#include "support/namespace_required.h"

namespace tessara::platform {
namespace {

constexpr const char* kUnavailableChild = "TESSARA_NAMESPACE_UNAVAILABLE_CHILD";
constexpr const char* kTest = "NamespaceRequirement.SkipsElsewhereAndFailsWhereRequired";

// The test runs itself again as a child whose namespace could not be made, and reads how the child
// ended.
TEST(NamespaceRequirement, SkipsElsewhereAndFailsWhereRequired) {
  if (std::getenv(kUnavailableChild)) {
    TESSARA_NAMESPACE_UNAVAILABLE() << "no namespace for the child: " << 42;
  }
  struct Case {
    std::optional<std::string> required;  // the variable's value, or unset
    bool fails;
  };
  for (const Case& c : {Case{std::nullopt, false}, Case{"", false}, Case{"0", false}, Case{"1", true}}) {
    SCOPED_TRACE(c.required.value_or("(unset)"));
    ProcessOptions o;
    o.argv = {std::filesystem::read_symlink("/proc/self/exe").string(), std::string("--gtest_filter=") + kTest};
    o.env = {{kUnavailableChild, "1"}, {"TESSARA_REQUIRE_NAMESPACES", c.required}};
    o.timeout = std::chrono::minutes(2);
    const ProcessResult r = run_process(o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.success(), !c.fails) << r.stdout_text << r.stderr_text;
    EXPECT_NE(r.stdout_text.find("no namespace for the child: 42"), std::string::npos) << r.stdout_text;
    EXPECT_EQ(r.stdout_text.find(std::string("[  SKIPPED ] ") + kTest) != std::string::npos, !c.fails)
        << r.stdout_text;
    EXPECT_EQ(r.stdout_text.find(std::string("[  FAILED  ] ") + kTest) != std::string::npos, c.fails)
        << r.stdout_text;
  }
}

}  // namespace
}  // namespace tessara::platform

#pragma once
// A change a test program makes to the add-on manager before anything uses it (its package locks,
// where interpreters are looked for, how environments are made). The shipped program makes none.
#include <functional>

namespace tessara::addons {

class AddonManager;
using AddonManagerSetup = std::function<void(AddonManager&)>;

}  // namespace tessara::addons

#pragma once
// What a command body gets besides its arguments: its name, the shell's registry of shared
// objects, the application host and the credential store.
#include <memory>
#include <string_view>

#include <fmt/core.h>

#include "commands/arg_decoder.h"
#include "commands/dispatcher.h"
#include "platform/shell.h"

namespace tessara::commands {

class PairedServerCredentials;

struct CommandContext {
  std::string_view name;
  platform::StateRegistry& registry;
  const CommandHost& host;
  PairedServerCredentials& credentials;
  // Label of the calling window.
  std::string_view window = "main";

  // The shared object of type T; `param` names it in the error of a missing registration.
  template <class T>
  std::shared_ptr<T> shared(std::string_view param, std::string_view type) const {
    auto value = registry.try_get<T>();
    if (!value)
      throw CommandError(fmt::format("state not managed for field `{}` on command `{}`. You must call `.manage()` "
                                     "before using this command ({} is not registered)",
                                     param, name, type));
    return value;
  }
};

}  // namespace tessara::commands

// BrindleHub as the /remote program test runs it: the program's own entry, and once it has started,
// the desktop window's set_remote_proxy command called through the program's command dispatcher with
// the JSON arguments in TESSARA_TEST_SET_REMOTE_PROXY (a headless program has no window whose page
// could call it). The reply is printed as "set_remote_proxy: ok <reply>" or "set_remote_proxy:
// failed <text>". The shipped program reads no such variable.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/entry.h"
#include "commands/dispatcher.h"
#include "core/json.h"
#include "platform/shell.h"

int main(int argc, char** argv) {
  namespace tc = tessara::commands;
  tessara::app::StartedHook started;
  if (const char* args = std::getenv("TESSARA_TEST_SET_REMOTE_PROXY")) {
    started = [text = std::string(args)](tessara::platform::Shell& shell, const boost::asio::any_io_executor& ex) {
      auto dispatcher = std::make_shared<tc::CommandDispatcher>(shell.state(), ex, tc::CommandHost{});
      tc::CommandCall call;
      call.name = "set_remote_proxy";
      call.args = tessara::core::parse_lenient(text);
      // The dispatcher stays until its answer is in.
      call.respond = [dispatcher](tc::CommandReply r) {
        std::printf("set_remote_proxy: %s %s\n", r.ok ? "ok" : "failed", r.value.c_str());
        std::fflush(stdout);
      };
      dispatcher->handle(std::move(call));
    };
  }
  return tessara::app::run(argc, argv, tessara::addons::production_lada_options(), {}, std::move(started));
}

// Runs the HTTP server alone for load tests: `bench_http_serve <port> <data dir>` serves the
// service routes and <data dir>/thumbnails at /thumbnails on 127.0.0.1 until SIGINT or SIGTERM.
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <memory>

#include "core/log.h"
#include "core/runtime.h"
#include "server/listener.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <port> <data dir>\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the io threads start, so they inherit it

  tessara::core::Runtime runtime;
  tessara::server::ServerConfig cfg;
  cfg.port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  cfg.server_ready = std::make_shared<std::atomic<bool>>(false);
  cfg.router.data_dir = argv[2];
  tessara::server::spawn_serve_http(runtime.executor(), std::move(cfg));

  int sig = 0;
  sigwait(&set, &sig);
  runtime.stop();
  return 0;
}

// The scripted board fixture as a process of its own, for tests that drive the program from
// outside (browser tests of the page). Usage:
//   board_fixture SCRIPT.json [REQUEST_LOG.jsonl]
// The script: {"tls": bool, "address": "127.0.0.1", "names": ["board.test"], "routes": {"/path":
// {"status": 200, "headers": {"Name": "value"}, "body": "...", "body_file": "path", "chunked": bool,
// "ranges": bool, "head_delay_ms": n, "piece": n, "piece_delay_ms": n, "stall_after": n}}}.
// Once listening it prints one JSON line {"port","url","ca_file"}; every request is appended to the
// log as a JSON line {"method","target","headers","body"}. It serves until its standard input ends.
// "{base_url}" in an inline body stands for the board's own address, known only once it listens.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "support/board_server.h"

namespace {

using tessara::testing::BoardReply;
using tessara::testing::BoardRequest;
using tessara::testing::BoardServer;

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
}

BoardReply reply_of(const nlohmann::json& r, const std::string& base_url) {
  BoardReply out;
  out.status = r.value("status", 200);
  if (auto h = r.find("headers"); h != r.end())
    for (const auto& [k, v] : h->items()) out.headers.emplace_back(k, v.get<std::string>());
  if (r.contains("body_file")) {
    out.body = read_text(r["body_file"].get<std::string>());
  } else {
    out.body = r.value("body", std::string());
    replace_all(out.body, "{base_url}", base_url);
  }
  out.chunked = r.value("chunked", false);
  out.ranges = r.value("ranges", false);
  out.head_delay = std::chrono::milliseconds(r.value("head_delay_ms", 0));
  out.piece = r.value("piece", std::size_t{0});
  out.piece_delay = std::chrono::milliseconds(r.value("piece_delay_ms", 0));
  if (r.contains("stall_after")) out.stall_after = r["stall_after"].get<std::size_t>();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: board_fixture SCRIPT.json [REQUEST_LOG.jsonl]\n";
    return 2;
  }
  try {
    const auto script = nlohmann::json::parse(read_text(argv[1]));
    std::mutex log_mutex;
    std::ofstream log;
    if (argc > 2) log.open(argv[2], std::ios::app);
    BoardServer::Options options;
    options.tls = script.value("tls", false);
    options.address = script.value("address", std::string("127.0.0.1"));
    options.names = script.value("names", std::vector<std::string>{});
    options.on_request = [&](const BoardRequest& req) {
      if (!log.is_open()) return;
      nlohmann::json line = {{"method", req.method}, {"target", req.target}, {"headers", req.headers},
                             {"body", req.body}};
      std::lock_guard lock(log_mutex);
      log << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n' << std::flush;
    };
    BoardServer server(options);
    const nlohmann::json routes = script.value("routes", nlohmann::json::object());
    for (const auto& [path, r] : routes.items()) server.route(path, reply_of(r, server.url("")));
    std::cout << nlohmann::json({{"port", server.port()}, {"url", server.url("")}, {"ca_file", server.ca_file().string()}})
                     .dump()
              << std::endl;
    // Serve until the parent closes our standard input.
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "board_fixture: " << e.what() << "\n";
    return 1;
  }
}

// GET /api/network/qr-data and POST /api/network/verify-handshake.
#include "routes/network/route_parts.h"

#include <string>

#include "core/runtime.h"
#include "db/library.h"
#include "server/jwt.h"
#include "server/request_readers.h"

namespace tessara::routes::network {

namespace {

namespace net = services::network;

struct HandshakeVerifyBody {
  std::string nonce;
  static constexpr auto schema() {
    return server::record("HandshakeVerifyRequest", server::field("nonce", &HandshakeVerifyBody::nonce));
  }
};

}  // namespace

// The builder works on the nonce store inside the app state, the same one verify_handshake
// consumes from. A nonce therefore has to be checked by the process whose state holds it.
Reply get_qr_data(State state, Options options, server::Request&) {
  auto job = [state, options] {
    return net::build_qr_payload(data_dir(*state), state->port, options->addresses, *state->handshake_nonces,
                                 options->clocks);
  };
  co_return json_answer(co_await core::run_blocking(std::move(job)));
}

Reply verify_handshake(State state, Options options, server::Request& req) {
  const auto body = server::read_json<HandshakeVerifyBody>(req);
  // This must come first. Its return value is not used, so a refusal can arrive only as an
  // exception, which ends the handler before a device is recorded or a token is signed.
  net::consume_handshake_nonce(*state->handshake_nonces, body.nonce, options->clocks.monotonic());
  // The state is a by-value parameter and so lives in the coroutine frame, which keeps the
  // libraries in place for the uses of primary after the await.
  const auto& primary = state->libraries->primary();
  auto job = [pool = primary->pool] { return net::record_handshake_device(pool); };
  const std::string device_id = co_await core::run_blocking(std::move(job));
  // The token carries the id that recording the device returned, so it cannot be issued before
  // that job is done.
  const std::string token =
      server::issue_device_token(device_id, net::kHandshakeDeviceName, state->signing_secret);
  co_return json_answer(core::Json{{"serverId", primary->uuid},
                                   {"serverName", primary->name},
                                   {"success", true},
                                   {"token", token},
                                   {"verified", true}});
}

}  // namespace tessara::routes::network

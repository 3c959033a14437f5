#pragma once
// Limits on what a peer may hold of the server: how long reading a request may take, how many
// connections and open files machines on the network may keep, how much request body an HTTP/2
// connection may buffer. Production defaults; tests shorten the waits.
#include <chrono>
#include <cstddef>
#include <memory>

namespace tessara::server {

// The pool of the open routes: each of their bodies is a few hundred bytes, an HTTP/2 stream of
// theirs about 9 KiB; the share lets a device have a few in flight, and the whole takes 128
// addresses at their share.
inline constexpr std::size_t kOpenRouteReserve = 4 * 1024 * 1024;
inline constexpr std::size_t kOpenRouteReservePerPeer = 32 * 1024;
// Past the full pool: what funds an address that holds nothing of it, or stays within its fair
// share. Fair shares past the whole add up to about the pool times ln(addresses / 128), so the
// same again lasts beyond 340 addresses; the open routes never hold more than 8 MiB in all.
inline constexpr std::size_t kOpenRouteOverflow = kOpenRouteReserve;

// Each open stream holds about 4 KiB until its answer is read. What fair shares let in past the
// whole comes from an overflow of the same size (see StreamBudget), so all of them together never
// exceed twice the whole: about 140 MiB. A browser keeps at most 100 streams open on its one
// connection.
inline constexpr std::size_t kLanStreams = 16 * 1024;
inline constexpr std::size_t kLanStreamsPerPeer = 512;

// Connections that a LAN address always counts as its share of a full cap (a browser holds six
// with HTTP/1.1: an event stream, a video, page loads), however many addresses are present.
inline constexpr std::size_t kLanConnectionFloor = 8;

class BodyBudget;
class DescriptorBudget;
class StreamBudget;
namespace detail {
class PeerConnectionLimiter;
}

struct ConnectionOptions {
  // From the connection's first byte wait (or a keep-alive request's first byte) to the end of the
  // request head.
  std::chrono::milliseconds head_timeout{std::chrono::seconds(30)};
  // Between requests on a kept-alive connection, and an HTTP/2 connection without open streams.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(75)};
  // A request body that makes no progress for this long ends its connection (HTTP/2: its stream).
  std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};
  // A buffered request body must be whole within this long of its first byte wait, however it
  // trickles (HTTP/2: its stream is reset).
  std::chrono::milliseconds body_whole_timeout{std::chrono::seconds(60)};
  // An answer that can send nothing for this long ends: its HTTP/2 stream when the peer keeps the
  // stream's (or the connection's) window shut, its connection when the peer stops reading. About
  // progress, not a deadline for the whole answer: an event stream that goes on sending lives on.
  std::chrono::milliseconds write_stall_timeout{std::chrono::seconds(60)};
  // Open connections per peer address other than loopback; more are closed at accept.
  std::size_t max_connections_per_peer = 64;
  // Open connections of all peers other than loopback together (0: a share of the open-file limit,
  // lan_descriptor_shares). Past it a new connection is closed at accept, unless its address holds
  // less than its fair share (never less than kLanConnectionFloor): then an address that holds more,
  // or more idle connections, gives up one of its own (see PeerConnectionLimiter).
  std::size_t max_lan_connections = 0;
  // What a LAN address always counts as its fair share of that cap.
  std::size_t lan_connection_floor = kLanConnectionFloor;
  // Descriptors that file answers to peers other than loopback keep open, all of them together (0:
  // a share of the open-file limit) and per peer address; past either, the least recently read
  // idle one is closed and its answer opens the file again when it reads next.
  std::size_t lan_file_descriptors = 0;
  std::size_t lan_file_descriptors_per_peer = 32;
  // HTTP/2 streams that peers other than loopback keep open at once, all of them together and per
  // address, whatever the open-file limit; new streams past either are refused (REFUSED_STREAM).
  // An address below its fair share of the whole still gets one, from an overflow as large as the
  // whole (see StreamBudget).
  std::size_t lan_streams = kLanStreams;
  std::size_t lan_streams_per_peer = kLanStreamsPerPeer;
  // How long the listener waits after an accept that failed for want of descriptors (or another
  // passing error) before it accepts again.
  std::chrono::milliseconds accept_error_pause{std::chrono::seconds(1)};
  // Request body bytes one HTTP/2 connection holds before handlers take them; streams beyond it
  // are refused (REFUSED_STREAM).
  std::size_t h2_buffered_body_limit = 4 * 1024 * 1024;
  // Request bytes held at once for callers on other machines without an accepted credential (bodies,
  // HTTP/2 stream heads), all of them together and for each peer address; beyond either a body is
  // answered 503 and a new HTTP/2 stream is refused.
  std::size_t unauthenticated_body_budget = 32 * 1024 * 1024;
  std::size_t unauthenticated_body_per_peer = 2 * 1024 * 1024;
  // The open routes' own pool of that bound (sign-in, token check, pairing exchange), which the
  // other requests cannot take; in total and for each peer address.
  std::size_t open_route_reserve = kOpenRouteReserve;
  std::size_t open_route_reserve_per_peer = kOpenRouteReservePerPeer;
  // ... and what is let in past it, for an address that holds nothing of it or stays within its
  // fair share (see BodyBudget).
  std::size_t open_route_overflow = kOpenRouteOverflow;
  // HTTP/2 header blocks past the head limit (each resets its stream) after which the connection
  // is ended: decoding them costs far more than they cost to send.
  unsigned h2_oversized_heads_per_connection = 4;
  // ... and how long its address (other than loopback) is then refused new connections.
  std::chrono::milliseconds oversized_heads_cool_down{std::chrono::seconds(10)};
  // The shared account of that bound; the listener makes one when none is given.
  std::shared_ptr<BodyBudget> body_budget;
  // The account of those descriptors; the listener makes one when none is given.
  std::shared_ptr<DescriptorBudget> descriptor_budget;
  // The account of those streams; the listener makes one when none is given.
  std::shared_ptr<StreamBudget> stream_budget;
  // The listener's count of connections per peer, which also keeps the peers it refuses for a while.
  std::shared_ptr<detail::PeerConnectionLimiter> peer_limiter;
};

}  // namespace tessara::server

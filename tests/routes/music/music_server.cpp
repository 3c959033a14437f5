/*
 * Supports the music route tests: starts a server with the music routes added, inserts albums and
 * tracks directly into a library's tables, and sends single HTTP requests that keep status,
 * headers and body. The insert helpers return the new row id, which tests put into URLs and later
 * rows.
 */
#include "music_server.h"

#include <atomic>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "routes/music/routes.h"
#include "server/http_types.h"

namespace tessara::routes::music::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;

std::unique_ptr<DirectoryServer> music_server() {
  return std::make_unique<DirectoryServer>(directories::testing::ExtraRoutes{
      "/api/music", [](server::RouteGroup& g, std::shared_ptr<core::AppState> state) {
        register_music_routes(g, std::move(state));
      }});
}

std::int64_t add_album(const db::LibraryContext& library, const AlbumRow& a) {
  auto conn = library.pool.get();
  // Without a given key, title and artist form one, such as "key:Blue:Ann", so albums of the same
  // title by different artists get different keys.
  conn->execute("INSERT INTO music_albums (album_key, title, artist, genre, year, artwork_path) VALUES (?1,?2,?3,?4,?5,?6)",
                a.album_key.value_or("key:" + a.title + ":" + a.artist), a.title, a.artist, a.genre, a.year,
                a.artwork_path);
  // The last row id belongs to the connection, so it must be read from the one that did the
  // insert.
  return conn->last_insert_rowid();
}

std::int64_t add_track(const db::LibraryContext& library, const TrackRow& t) {
  // Shared by all tests of the process, so made-up paths do not repeat. It also advances when a
  // path is given, because the argument of value_or is evaluated either way.
  static std::atomic<int> made{0};
  auto conn = library.pool.get();
  conn->execute(
      "INSERT INTO music_tracks (path, directory_id, album_id, title, artist, genre, year, disc_number, track_number,"
      " duration, artwork_path, is_favorite, is_available) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)",
      t.path.value_or("/music/made-up-" + std::to_string(++made) + ".mp3"), t.directory_id, t.album_id, t.title,
      t.artist, t.genre, t.year, t.disc_number, t.track_number, t.duration, t.artwork_path, t.favorite ? 1 : 0,
      t.available ? 1 : 0);
  return conn->last_insert_rowid();
}

// Ignores case in the name and returns the first match, or nothing when the header is absent.
std::optional<std::string> RawReply::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (server::iequals(k, name)) return v;
  return std::nullopt;
}

RawReply raw_request(std::uint16_t port, const std::string& method, const std::string& target,
                     const std::vector<std::pair<std::string, std::string>>& headers) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
  http::request<http::empty_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "127.0.0.1");
  // set replaces an earlier value, so a repeated name keeps its last one and a test may override
  // Host.
  for (const auto& [k, v] : headers) req.set(k, v);
  http::write(socket, req);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // An answer to HEAD announces a length but sends no body. Without this, set before the read, the
  // parser would wait for bytes that do not come.
  parser.skip(method == "HEAD");
  // Connection and protocol errors throw, which fails the calling test.
  http::read(socket, buffer, parser);
  auto res = parser.release();
  RawReply out;
  out.status = res.result_int();
  for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = res.body();
  return out;
}

}  // namespace tessara::routes::music::testing

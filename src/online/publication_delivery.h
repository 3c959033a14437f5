#pragma once
// Delivery of a stored publication to its waiting board targets, one after the other. The media
// file is checked against the snapshot's digest before anything is sent (a file unchanged since
// this process hashed it is taken as checked), then streamed as the "file" part of each upload and
// hashed again as it goes: an upload whose bytes no longer match stops before its last byte. Every
// attempt's outcome is written to its target row.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/json.h"
#include "online/remote_client.h"
#include "online/remote_fetch.h"

namespace tessara::db {
struct LibraryContext;
}

namespace tessara::online {

inline constexpr std::string_view kMediaChangedText = "Publication media changed after the immutable snapshot was created";
inline constexpr std::string_view kPublicationEndpoint = "/api/client/v1/publications";

// A multipart/form-data body of the snapshot text and the media file, streamed from the file and
// hashed while read (ahead of the transfer, on a thread of its own). Throws BadRequest
// kMediaChangedText before handing out the file's last byte when the bytes do not hash to
// `expected_sha256` (or the file ended early).
class PublicationUploadBody : public RemoteBodySource {
 public:
  // Opens the file and starts reading and hashing it; its size at this moment is the length
  // announced.
  PublicationUploadBody(const std::filesystem::path& media, std::string snapshot_text, std::string expected_sha256);
  ~PublicationUploadBody() override;
  std::uint64_t size() const override;
  std::size_t read(char* buffer, std::size_t n) override;
  void rewind() override;
  // "multipart/form-data; boundary=..."
  std::string content_type() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The file name a media path is uploaded under: its last component, or "publication.bin" when
// that is not UTF-8.
std::string upload_file_name(const std::filesystem::path& media);

struct DeliveryOptions {
  RemoteFetchOptions fetch;  // the client's limits and the resolver
  std::size_t max_answer_bytes = kMaxRemoteJsonBytes;
};

// POST /publications/{id}/deliver's work: {"publication_id","targets":[...]}. `may_see` tells
// whether the caller may see a directory (blocking; run on the pool). Request-level failures throw
// AppError and write nothing.
boost::asio::awaitable<core::Json> deliver_publication(std::filesystem::path data_dir,
                                                       std::shared_ptr<const db::LibraryContext> primary,
                                                       std::string publication_id,
                                                       std::function<bool(std::int64_t)> may_see,
                                                       DeliveryOptions options);

}  // namespace tessara::online

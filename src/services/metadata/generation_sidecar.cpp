/*
 * Reads the JSON record kept beside an image, turns such a record into JSON, and hashes files. A
 * read goes from cheap checks to costly ones: folder, file type and size, strict parse, required
 * fields, schema, and last the hash of the whole image. It ends in one of three ways: nothing set
 * when no sidecar is found, an error text when one cannot be used, or the record once its stored
 * digest equals the image's.
 */
#include "services/metadata/generation_sidecar.h"

#include <cerrno>
#include <memory>

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/text.h"
#include "platform/file_io.h"
#include "platform/safe_open.h"

namespace tessara::services::metadata {
namespace {

using core::Json;

SidecarRead fail(std::string text) { return SidecarRead{std::nullopt, std::move(text)}; }

// The record from parsed JSON; nullopt for a missing required field or a wrong type.
std::optional<GenerationSidecar> sidecar_from_json(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  GenerationSidecar s;
  auto schema = v.find("schema");
  auto sha = v.find("image_sha256");
  auto generation = v.find("generation");
  auto png_text = v.find("png_text");
  if (schema == v.end() || !schema->is_string()) return std::nullopt;
  if (sha == v.end() || !sha->is_string()) return std::nullopt;
  if (generation == v.end() || !generation->is_object()) return std::nullopt;
  if (png_text == v.end() || !png_text->is_object()) return std::nullopt;
  s.schema = schema->get<std::string>();
  s.image_sha256 = sha->get<std::string>();
  std::string error;
  // The text naming the bad field is dropped here; the reader reports the same kSidecarInvalid for
  // every malformed record.
  auto meta = generation_metadata_from_json(*generation, error);
  if (!meta) return std::nullopt;
  s.generation = std::move(*meta);
  // An empty object is fine, but one entry that is not a string rejects the whole sidecar.
  for (const auto& [key, text] : png_text->items()) {
    if (!text.is_string()) return std::nullopt;
    s.png_text[key] = text.get<std::string>();
  }
  // These three may be missing and may hold any JSON type. Null is stored as absent, which matches
  // the null that generation_sidecar_to_json writes for an absent one.
  for (auto [field, out] : {std::pair{"workflow", &s.workflow}, std::pair{"execution_prompt", &s.execution_prompt},
                            std::pair{"execution", &s.execution}}) {
    auto it = v.find(field);
    if (it != v.end() && !it->is_null()) *out = *it;
  }
  return s;
}

}  // namespace

core::OrderedJson generation_sidecar_to_json(const GenerationSidecar& s) {
  auto any = [](const std::optional<Json>& v) {
    return v ? core::OrderedJson(*v) : core::OrderedJson(nullptr);
  };
  core::OrderedJson j = core::OrderedJson::object();
  j["schema"] = s.schema;
  j["image_sha256"] = s.image_sha256;
  j["generation"] = generation_metadata_to_json(s.generation);
  j["workflow"] = any(s.workflow);
  j["execution_prompt"] = any(s.execution_prompt);
  j["execution"] = any(s.execution);
  core::OrderedJson text = core::OrderedJson::object();
  for (const auto& [k, t] : s.png_text) text[k] = t;
  j["png_text"] = std::move(text);
  return j;
}

std::string file_sha256_hex(const std::filesystem::path& path) {
  platform::UniqueFd fd = platform::open_read_only(path);
  return file_sha256_hex(fd.get());
}

std::string file_sha256_hex(int fd) {
  // The caller may already have read from this descriptor, and hashing from its current offset
  // would give the digest of a tail only.
  if (::lseek(fd, 0, SEEK_SET) != 0) throw platform::IoError(errno);
  // Owned by a unique_ptr so the context is freed even when a read throws.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  std::vector<char> buf(256 * 1024);
  for (;;) {
    std::size_t n = platform::read_full(fd, buf.data(), buf.size());
    EVP_DigestUpdate(ctx.get(), buf.data(), n);
    // A short read marks the end of the file. A file of exactly 512 KiB takes three rounds of
    // 262144, 262144 and 0 bytes, and the last one adds nothing to the hash.
    if (n < buf.size()) break;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 sets len to 32, which becomes 64 hex digits.
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return core::lower_hex(std::string_view(reinterpret_cast<const char*>(digest), len));
}

SidecarRead read_generation_sidecar(const std::filesystem::path& image) {
  if (!image.has_filename()) return {};
  const std::filesystem::path folder = image.parent_path() / kSidecarFolderName;
  const std::string file_name = image.filename().string() + ".json";

  // stat follows links, so a missing folder and a dangling link both end here as "no sidecar". The
  // lstat below looks at the name itself and so detects a link whose target exists.
  struct stat followed {};
  if (::stat(folder.c_str(), &followed) != 0) return {};
  int err = 0;
  auto folder_st = platform::lstat_path(folder, err);
  if (!folder_st) return fail(platform::IoError(err).what());
  if (S_ISLNK(folder_st->st_mode)) return fail(kSidecarFolderIsLink);

  try {
    // The folder is opened as the object lstat saw, then the file is looked at and opened
    // relative to it, so neither can be swapped for a link in between.
    auto dir = platform::open_no_follow(folder, *folder_st, /*directory=*/true);
    if (dir.result != platform::NoFollowResult::Opened) return fail(kSidecarFolderIsLink);

    // Only ENOENT means that the image has no sidecar; other failures are reported, so that an
    // unreadable sidecar is not taken for an absent one.
    auto file_st = platform::lstat_at(dir.fd.get(), file_name, err);
    if (!file_st) {
      if (err == ENOENT) return {};
      return fail(platform::IoError(err).what());
    }
    // A file of exactly kSidecarSizeLimit bytes still passes. Type and size are tested again below
    // on the opened file, because this result describes the name before the open.
    if (!S_ISREG(file_st->st_mode) || static_cast<std::uint64_t>(file_st->st_size) > kSidecarSizeLimit)
      return fail(kSidecarInvalidOrOversized);

    auto file = platform::open_at_no_follow(dir.fd.get(), file_name, *file_st);
    if (file.result != platform::NoFollowResult::Opened || !S_ISREG(file.st.st_mode) ||
        static_cast<std::uint64_t>(file.st.st_size) > kSidecarSizeLimit)
      return fail(kSidecarInvalidOrOversized);

    // One byte past the limit, so a file that grew since the checks reads as cut off.
    std::string text = platform::read_up_to(file.fd.get(), kSidecarSizeLimit + 1);
    if (text.size() > kSidecarSizeLimit) return fail(kSidecarInvalid);
    auto parsed = core::parse_strict(text);
    if (!parsed.value) return fail(kSidecarInvalid);
    auto sidecar = sidecar_from_json(*parsed.value);
    if (!sidecar) return fail(kSidecarInvalid);
    if (sidecar->schema != kSidecarSchema) return fail(kSidecarMismatch);

    // Hashing reads the entire image, so it waits until the record has proved well formed. The
    // comparison is exact: a stored digest in upper-case hex does not match. A failure to open or
    // read the image becomes an error result through the catch below.
    std::string digest = file_sha256_hex(image);
    if (digest != sidecar->image_sha256) return fail(kSidecarMismatch);
    return SidecarRead{std::move(sidecar), std::nullopt};
  } catch (const platform::IoError& e) {
    return fail(e.what());
  }
}

}  // namespace tessara::services::metadata

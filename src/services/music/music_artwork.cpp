/*
 * Chooses the picture that stands for a music track and keeps the album rows in step. An embedded
 * picture is hashed, looked up under that hash in the artwork folder and, when absent, decoded and
 * saved there as PNG. The folder search first tries a file named after the album, then a general
 * cover candidate, which must be backed by the folder's name or by a database check that no second
 * album lives there. Picture and file trouble ends as an empty result, while database errors pass
 * to the caller. update_album_artwork works from paths already stored on the tracks, so those must
 * be written first.
 */
#include "services/music/music_artwork.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <set>
#include <system_error>

#include <fmt/core.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>
#include <vips/vips.h>

#include "core/app_error.h"
#include "core/atomic_file.h"
#include "core/text.h"
#include "services/media/image_decode.h"
#include "services/metadata/text_decode.h"

namespace tessara::services::music {
namespace {

namespace fs = std::filesystem;

// The order is the ranking: cover_candidate returns the first name that is present, so "cover.jpg"
// beats "front.png". Entries must stay lower-case, because they are also compared with lower-cased
// file names.
constexpr std::array<std::string_view, 16> kFixedCoverNames = {
    "cover.jpg",  "cover.jpeg", "folder.jpg", "folder.jpeg",  "front.jpg",     "front.jpeg",
    "cover.png",  "folder.png", "front.png",  "cover.webp",   "folder.webp",   "front.webp",
    "albumart.jpg", "albumart.jpeg", "albumart.png", "albumart.webp",
};
// Compared with the whole normalized stem, so "Cover.jpg" is no album name, while a longer stem
// such as "cover story" still takes part in the album match.
constexpr std::array<std::string_view, 4> kGenericCoverWords = {"albumart", "folder", "cover", "front"};
// Looked for anywhere in the lower-cased name, so "cd-back.jpg" and "background.jpg" are both set
// aside.
constexpr std::array<std::string_view, 3> kBackSideWords = {"back", "inside", "booklet"};
// Has to keep the form normalize_match_text gives, without the space and capitals of "Unknown
// Album", or the comparisons below stop matching.
constexpr std::string_view kUnknownAlbumMatch = "unknownalbum";

std::string path_text(const fs::path& p) { return from_utf8_lossy(p.native()); }

// stat follows links, so a link to a regular file counts; a missing or unreachable path gives
// false.
bool music_artwork_regular_file_at(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool music_artwork_path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool music_artwork_contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

template <std::size_t N>
bool contains_any(std::string_view hay, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return music_artwork_contains(hay, w); });
}

std::string lower_file_name(const fs::path& p) { return ascii_lower(p.filename().native()); }

// ---- embedded pictures ----

const TagPicture* front_or_first(const AudioTag& tag) {
  if (tag.pictures.empty()) return nullptr;
  for (const auto& pic : tag.pictures)
    if (pic.type == kPictureFrontCover) return &pic;
  return &tag.pictures.front();
}

// A chosen tag without pictures falls through to the whole list. The result points into `tags` or
// `chosen`, which must outlive its use.
const TagPicture* choose_picture(const std::vector<AudioTag>& tags, const AudioTag* chosen) {
  if (chosen) {
    if (const auto* pic = front_or_first(*chosen)) return pic;
  }
  for (const auto& tag : tags)
    if (const auto* pic = front_or_first(tag)) return pic;
  return nullptr;
}

// Two lower-case digits for each byte, 64 characters in all. The text becomes a file name, so a
// change of form would orphan the pictures already stored.
std::optional<std::string> sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// The picture format by its leading bytes, as the extension the decoder goes by.
std::optional<std::string_view> sniff_picture_extension(std::string_view d) {
  // substr stops at the end of the data, so input shorter than the magic compares unequal instead
  // of being read past its end.
  auto starts = [&](std::string_view magic) { return d.substr(0, magic.size()) == magic; };
  if (starts("\x89PNG\r\n\x1a\n")) return "png";
  if (starts("\xff\xd8\xff")) return "jpg";
  if (starts("GIF87a") || starts("GIF89a")) return "gif";
  // A RIFF file carries its size in bytes 4 to 7, so the type is read at offset 8. The length test
  // comes first because substr throws when its start lies past the end.
  if (d.size() >= 12 && starts("RIFF") && d.substr(8, 4) == "WEBP") return "webp";
  // The explicit length keeps the zero byte inside these marks; without it the view would end
  // there.
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return "tif";
  if (starts("BM")) return "bmp";
  return std::nullopt;
}

// The error_code overload does not throw on a file-system error, so this can run in a destructor
// and on paths that already report another failure.
void music_artwork_remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Decodes the picture bytes through the shared decoder (which goes by file extension and refuses
// oversized pictures), via a private temporary file of the sniffed type.
std::optional<Picture> decode_picture_bytes(std::string_view data) {
  const auto ext = sniff_picture_extension(data);
  if (!ext) return std::nullopt;
  std::error_code ec;
  const fs::path tmp_dir = fs::temp_directory_path(ec);
  if (ec) return std::nullopt;
  // The random part keeps parallel scans from writing to each other's file, and the ending tells
  // the decoder which format to expect.
  const fs::path source = tmp_dir / fmt::format("brindlehub-artwork-{}.{}", core::uuid_v4(), *ext);
  // Declared ahead of the try block, so the temporary file goes on success, on a failed write and
  // on a failed decode alike. It refers to `source`, which is declared earlier and therefore
  // destroyed later.
  struct Cleanup {
    const fs::path& p;
    ~Cleanup() { music_artwork_remove_quietly(p); }
  } cleanup{source};
  try {
    core::write_file_atomic(source, data, 0600);
    return decode_image_file(source);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

struct MusicArtworkGObjectUnref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
using VipsImagePtr = std::unique_ptr<VipsImage, MusicArtworkGObjectUnref>;

bool save_png(const Picture& picture, const fs::path& target) {
  ensure_vips_started();
  // vips wraps the pixel buffer without copying it, so `picture` has to stay alive and unchanged
  // until the save below is done.
  VipsImagePtr mem(vips_image_new_from_memory(picture.pixels.data(), picture.pixels.size(),
                                              static_cast<int>(picture.width), static_cast<int>(picture.height),
                                              picture.channels, VIPS_FORMAT_UCHAR));
  if (!mem) {
    // vips collects error text in a buffer of its own; clearing it keeps this failure from showing
    // up in a later, unrelated message.
    vips_error_clear();
    return false;
  }
  VipsImage* tagged = nullptr;
  // Raw memory carries no colour meaning. One or two channels are taken as grey, the second being
  // alpha, and three or more as sRGB.
  const VipsInterpretation interp = picture.channels <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
  if (vips_copy(mem.get(), &tagged, "interpretation", interp, nullptr) != 0) {
    vips_error_clear();
    return false;
  }
  VipsImagePtr out(tagged);
  // The pixels are pulled through the pipeline only here. The call writes PNG whatever the file is
  // called, which lets the caller pass a ".tmp" name.
  if (vips_pngsave(out.get(), target.c_str(), nullptr) != 0) {
    vips_error_clear();
    return false;
  }
  return true;
}

// ---- folder pictures ----

bool is_picture_extension(const fs::path& p) {
  const auto ext = p.extension().native();  // ".jpg"
  // The extension is empty for a name without a dot and "." for one ending in a dot; neither
  // leaves anything to compare after the dot is cut.
  if (ext.size() < 2) return false;
  const std::string lower = ascii_lower(std::string_view(ext).substr(1));
  return lower == "jpg" || lower == "png" || lower == "jpeg" || lower == "webp";
}

// Directory listings come in no fixed order, so sorting makes repeated scans pick the same file.
// An unreadable folder gives no value, an empty one an empty list.
std::optional<std::vector<fs::path>> sorted_pictures(const fs::path& folder) {
  try {
    auto files = folder_image_files(folder);
    std::sort(files.begin(), files.end());
    return files;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> header_size(const fs::path& p) {
  try {
    auto rows = ImageRows::open(p);
    return std::pair{rows.width(), rows.height()};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The length is in UTF-8 bytes after normalizing: "Help!" becomes "help", 4 bytes, and is too
// short to match on, while "Abbey Road" becomes "abbeyroad", 9 bytes, and is usable.
bool usable_album_match(std::string_view a) { return a.size() > 4 && a != kUnknownAlbumMatch; }

// Step 2: a picture named after the album wins outright.
std::optional<fs::path> album_named_picture(const fs::path& folder, std::string_view album_match) {
  auto files = sorted_pictures(folder);
  if (!files) return std::nullopt;
  for (const auto& file : *files) {
    const std::string stem = file.stem().native();
    // Invalid bytes would be dropped by the normalizing, and the shortened rest could then match
    // an album by accident.
    if (!is_valid_utf8(stem)) continue;
    const std::string s = normalize_match_text(stem);
    // The same lower limit as for the album text, since a stem like "01" would be contained in
    // many titles.
    if (s.size() < 5) continue;
    if (std::find(kGenericCoverWords.begin(), kGenericCoverWords.end(), s) != kGenericCoverWords.end()) continue;
    // Either text may be the longer one: "bluehourscan" contains the album "bluehour", and the
    // album "bluehourremastered2009" contains a file's "bluehour".
    if (music_artwork_contains(s, album_match) || music_artwork_contains(album_match, s)) return file;
  }
  return std::nullopt;
}

// Steps 3 and 4: a candidate that still has to pass the several-albums guard.
std::optional<fs::path> cover_candidate(const fs::path& folder) {
  // Exact names are tried without listing the folder. The second pass over the same names catches
  // other letter cases, such as "Cover.JPG", and still follows the ranking because the names form
  // the outer loop.
  for (std::string_view name : kFixedCoverNames) {
    fs::path p = folder / name;
    if (music_artwork_regular_file_at(p)) return p;
  }
  auto files = sorted_pictures(folder);
  if (!files) return std::nullopt;
  for (std::string_view name : kFixedCoverNames) {
    for (const auto& f : *files)
      if (lower_file_name(f) == name) return f;
  }
  for (const auto& f : *files) {
    const std::string lower = lower_file_name(f);
    if ((music_artwork_contains(lower, "cover") || music_artwork_contains(lower, "front") || music_artwork_contains(lower, "albumart")) &&
        !contains_any(lower, kBackSideWords))
      return f;
  }
  if (files->size() == 1 && excludes_back_art(files->front())) return files->front();
  std::size_t pos = 0;
  // `pos` carries over between the two calls, so the second one looks only behind the first hit.
  // Finding another square picture makes the choice ambiguous, and none is returned.
  auto square = find_square_image(*files, &pos);
  if (square && !find_square_image(*files, &pos)) return square;
  return std::nullopt;
}

// Step 7: the candidate stands only when no other available track directly in the folder belongs
// to a different album.
bool folder_has_one_album(db::Connection& conn, const fs::path& folder, const std::string& own_path,
                          const std::string& album_match) {
  // The track's own album is entered first, so one differing neighbour is enough to fail. If its
  // own album is unknown, the folder may still hold one known album.
  std::set<std::string> albums;
  if (album_match != kUnknownAlbumMatch) albums.insert(album_match);
  std::string prefix = path_text(folder);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  // Tracks below the folder by a byte range on the path ('0' follows '/'): exact, index-driven,
  // and free of LIKE wildcards that '%' or '_' in folder names would otherwise be.
  auto st = conn.prepare_cached(
      "SELECT t.path,a.title FROM music_tracks t JOIN music_albums a ON a.id=t.album_id\n"
      "  WHERE t.is_available=1 AND t.path >= ?1 AND t.path < ?2");
  // For "/m/Blue" the range runs from "/m/Blue/" up to "/m/Blue0": "/m/Blue/01.mp3" is inside,
  // "/m/Blue 2/01.mp3" is not, as a space sorts before the slash.
  st.bind_all(prefix + "/", prefix + "0");
  while (st.step()) {
    std::string path = st.get<std::string>(0);
    if (path == own_path) continue;
    const fs::path p(path);
    // The range also covers subfolders, whose albums say nothing about the pictures lying here.
    if (p.parent_path() != folder) continue;
    // A row may outlive its file, and such a leftover must not block the cover.
    if (!music_artwork_regular_file_at(p)) continue;
    std::string m = normalize_match_text(st.get<std::string>(1));
    // Titles are compared normalized, so "Blue Hour" and "Blue-Hour!" count as one album. Tracks
    // of an unknown album do not count against the folder.
    if (m != kUnknownAlbumMatch) albums.insert(std::move(m));
    if (albums.size() > 1) return false;
  }
  return true;
}

}  // namespace

fs::path artwork_dir(const fs::path& library_root) { return library_root / kArtworkDirName; }

std::string normalize_match_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // U8_NEXT reports an ill-formed sequence as a negative value. The replacement character is
    // neither alphabetic nor numeric, so the filter below drops it.
    if (c < 0) c = 0xFFFD;
    // Each character on its own, so no context (final sigma) shapes the result.
    UChar src[2];
    std::int32_t src_len = 0;
    U16_APPEND_UNSAFE(src, src_len, c);
    UChar lower[8];
    UErrorCode err = U_ZERO_ERROR;
    // The empty locale name selects the root rules, so "I" becomes "i" whatever language the
    // system is set to.
    std::int32_t n = u_strToLower(lower, 8, src, src_len, "", &err);
    if (U_FAILURE(err)) {
      lower[0] = src[0];
      lower[1] = src[1];
      n = src_len;
    }
    // Lower-casing can yield several characters, as "İ" gives "i" and a combining dot, so the
    // result is walked by code point and each one is filtered separately.
    for (std::int32_t j = 0; j < n;) {
      UChar32 lc;
      U16_NEXT(lower, j, n, lc);
      const auto cat = u_charType(lc);
      // Letter-like and other numbers count too, so "Ⅳ" and "²" survive along with plain digits.
      const bool numeric = cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
      if (!numeric && !u_hasBinaryProperty(lc, UCHAR_ALPHABETIC)) continue;
      char buf[4];
      std::int32_t k = 0;
      U8_APPEND_UNSAFE(buf, k, lc);
      out.append(buf, static_cast<std::size_t>(k));
    }
  }
  return out;
}

std::vector<fs::path> folder_image_files(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const fs::path& p = entry.path();
    if (is_picture_extension(p) && music_artwork_regular_file_at(p)) out.push_back(p);
  }
  return out;
}

bool excludes_back_art(const fs::path& path) { return !contains_any(lower_file_name(path), kBackSideWords); }

std::optional<fs::path> find_square_image(const std::vector<fs::path>& paths, std::size_t* pos) {
  while (*pos < paths.size()) {
    // The position moves on before any test, so rejected files are not looked at again by the next
    // call.
    const fs::path& p = paths[(*pos)++];
    if (!excludes_back_art(p)) continue;
    const auto size = header_size(p);
    if (!size || size->second == 0) continue;
    const double ratio = static_cast<double>(size->first) / static_cast<double>(size->second);
    // 500 x 480 gives 1.042 and passes; 500 x 470 gives 1.064 and does not.
    if (std::abs(ratio - 1.0) <= 0.05) return p;
  }
  return std::nullopt;
}

std::optional<std::string> extract_embedded_artwork(const fs::path& library_root, const std::vector<AudioTag>& tags,
                                                    const AudioTag* chosen) {
  const TagPicture* pic = choose_picture(tags, chosen);
  if (!pic) return std::nullopt;
  // The hash covers the embedded bytes, not the PNG made from them, so a stored picture is
  // recognized before any decoding.
  const auto hash = sha256_hex(pic->data);
  if (!hash) return std::nullopt;
  const fs::path dir = artwork_dir(library_root);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::nullopt;
  const fs::path target = dir / fmt::format("{}.png", *hash);
  if (music_artwork_path_exists(target)) return path_text(target);

  const auto picture = decode_picture_bytes(pic->data);
  if (!picture) return std::nullopt;
  // Written beside the target so the rename stays within one file system; a reader sees the
  // finished PNG or none, never a half-written one.
  const fs::path tmp = dir / fmt::format("{}.tmp", core::uuid_v4());
  if (!save_png(*picture, tmp)) {
    music_artwork_remove_quietly(tmp);
    return std::nullopt;
  }
  fs::rename(tmp, target, ec);
  if (ec) {
    music_artwork_remove_quietly(tmp);
    // Another track may have stored the same picture meanwhile.
    if (!music_artwork_path_exists(target)) return std::nullopt;
  }
  return path_text(target);
}

std::optional<std::string> find_folder_artwork(db::Connection& conn, const fs::path& track_path,
                                               std::string_view album_title) {
  const fs::path folder = track_path.parent_path();
  if (folder.empty()) return std::nullopt;
  const std::string album_match = normalize_match_text(album_title);
  // An empty match text would be found in any name, so both name comparisons below depend on this
  // flag.
  const bool usable = usable_album_match(album_match);

  if (usable) {
    if (auto named = album_named_picture(folder, album_match)) return path_text(*named);
  }
  auto candidate = cover_candidate(folder);
  if (!candidate) return std::nullopt;

  if (usable) {
    const std::string name = folder.filename().native();
    // An undecodable folder name becomes empty text, which cannot contain a usable album name, so
    // the decision falls to the database check.
    const std::string folder_match = is_valid_utf8(name) ? normalize_match_text(name) : std::string();
    // A folder "2009 - Blue Hour" normalizes to "2009bluehour", which contains "bluehour"; that is
    // proof enough, and the query is skipped.
    if (music_artwork_contains(folder_match, album_match)) return path_text(*candidate);
  }
  if (!folder_has_one_album(conn, folder, path_text(track_path), album_match)) return std::nullopt;
  return path_text(*candidate);
}

bool is_managed_artwork_path(const fs::path& library_root, std::string_view artwork_path) {
  const fs::path dir = artwork_dir(library_root);
  const fs::path p{std::string(artwork_path)};
  auto pi = p.begin();
  for (auto di = dir.begin(); di != dir.end(); ++di, ++pi) {
    // The end test has to come before the dereference, since the given path may have fewer
    // components than the artwork folder.
    if (pi == p.end() || *pi != *di) return false;
  }
  return true;
}

void update_album_artwork(db::Connection& conn, std::int64_t album_id) {
  struct Row {
    std::int64_t id;
    std::optional<std::string> artwork;
  };
  // The rows are read completely before any update, so the query is no longer stepping through the
  // table while it is being changed.
  std::vector<Row> rows;
  {
    auto st = conn.prepare_cached(
        "SELECT id, artwork_path FROM music_tracks\n"
        "  WHERE album_id=?1 AND is_available=1 ORDER BY disc_number,track_number,id");
    st.bind(1, album_id);
    while (st.step()) rows.push_back({st.get<std::int64_t>(0), st.get<std::optional<std::string>>(1)});
  }
  std::optional<std::string> chosen;
  for (const auto& row : rows) {
    if (!row.artwork) continue;
    if (music_artwork_regular_file_at(fs::path(*row.artwork))) {
      // The loop goes on after the first hit, because later tracks with a vanished file still have
      // to be cleared.
      if (!chosen) chosen = row.artwork;
    } else {
      conn.execute("UPDATE music_tracks SET artwork_path=NULL WHERE id=?1", row.id);
    }
  }
  // Runs even when nothing was chosen, which removes a stale cover from the album.
  conn.execute("UPDATE music_albums SET artwork_path=?1 WHERE id=?2", chosen, album_id);
}

fs::path artwork_version_marker_path(const fs::path& library_root, std::int64_t directory_id) {
  return library_root / fmt::format("music-artwork-v2-{}", directory_id);
}

void write_artwork_version_marker(const fs::path& marker_path) {
  try {
    core::write_file_atomic(marker_path, "2");
  } catch (const std::system_error& e) {
    throw core::app_error_from_io(e.code());
  } catch (const std::exception& e) {
    throw core::app_error_from_io(e.what());
  }
}

}  // namespace tessara::services::music

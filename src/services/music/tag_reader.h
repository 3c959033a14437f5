#pragma once
// Audio tags as the music indexer needs them: every tag of a file in file order, each with the
// few text items the catalogue uses and its embedded pictures, plus the format's primary tag type
// and the duration. The format is chosen by the file name's extension only (content is never
// sniffed); a format we do not know reads as nothing.
#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessara::services::music {

enum class TagType { Id3v2, Ape, Id3v1, VorbisComments, Mp4Ilst, RiffInfo, Asf };

// The items read from a tag. Only text values are kept; for each key the first value.
enum class ItemKey : std::size_t {
  TrackTitle,
  TrackArtist,
  AlbumTitle,
  AlbumArtist,
  Genre,
  Year,
  RecordingDate,
  DiscNumber,
  TrackNumber,
  Count_,
};

// Picture types as ID3v2, FLAC and ASF number them; pictures of formats without a type are Other.
inline constexpr int kPictureOther = 0;
inline constexpr int kPictureFrontCover = 3;

struct TagPicture {
  int type = kPictureOther;
  std::string data;  // the picture file's raw bytes
};

struct AudioTag {
  TagType type = TagType::Id3v2;
  std::array<std::optional<std::string>, static_cast<std::size_t>(ItemKey::Count_)> items;
  std::vector<TagPicture> pictures;

  const std::optional<std::string>& item(ItemKey key) const { return items[static_cast<std::size_t>(key)]; }
};

struct AudioFileRead {
  std::vector<AudioTag> tags;  // in file order
  TagType primary = TagType::Id3v2;
  std::optional<double> duration;  // seconds; only when audio properties were read
};

// Reads a file with tags and, when asked, audio properties. Nothing for an unknown extension or a
// file the format's reader refuses.
std::optional<AudioFileRead> read_audio_file(const std::filesystem::path& path, bool with_properties);

}  // namespace tessara::services::music

/*
 * Reads the tags, pictures and duration of an audio file through TagLib into plain values.
 * read_audio_file chooses the format by extension, open_and_read opens the matching TagLib file
 * class, and the format's own read function collects its tags in file order and names the primary
 * type. Text and picture bytes are copied out, since the TagLib objects end with the file object
 * inside open_and_read.
 */
#include "services/music/tag_reader.h"

#include <string_view>
#include <utility>

#include <taglib/aifffile.h>
#include <taglib/apetag.h>
#include <taglib/asffile.h>
#include <taglib/asfpicture.h>
#include <taglib/asftag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include "services/media/media_kinds.h"
#include "services/metadata/text_decode.h"

namespace tessara::services::music {
namespace {

// TagLib's unified property names for our item keys, in ItemKey order.
constexpr std::string_view kPropertyNames[] = {
    "TITLE", "ARTIST", "ALBUM", "ALBUMARTIST", "GENRE", "YEAR", "DATE", "DISCNUMBER", "TRACKNUMBER",
};
// The names are matched to ItemKey by position. This catches a missing or extra entry but not a
// changed order, so edit both lists together.
static_assert(std::size(kPropertyNames) == static_cast<std::size_t>(ItemKey::Count_));

// Built from pointer and size, because picture data may contain zero bytes.
std::string bytes_of(const TagLib::ByteVector& v) { return std::string(v.data(), v.size()); }

// TagLib 1.13's properties() is not virtual: it must be called on the concrete tag type, or the
// base version flattens every value through the numeric getters (a date becomes its year).
template <class ConcreteTag>
AudioTag tag_items(TagType type, const ConcreteTag& tag) {
  AudioTag out;
  out.type = type;
  const TagLib::PropertyMap props = tag.properties();
  for (std::size_t i = 0; i < std::size(kPropertyNames); ++i) {
    auto it = props.find(TagLib::String(std::string(kPropertyNames[i]), TagLib::String::UTF8));
    // Values are stored as UTF-8. A property that is absent or has an empty list leaves its item
    // unset; with several artists listed only the first is kept.
    if (it != props.end() && !it->second.isEmpty()) out.items[i] = it->second.front().to8Bit(true);
  }
  return out;
}

// Text goes through the shared property lookup, pictures through the APIC frames. The cast skips a
// frame under that id which TagLib did not build as an attached picture.
AudioTag id3v2_tag(TagLib::ID3v2::Tag& tag) {
  AudioTag out = tag_items(TagType::Id3v2, tag);
  for (const auto* frame : tag.frameList("APIC")) {
    if (const auto* pic = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(frame))
      out.pictures.push_back({static_cast<int>(pic->type()), bytes_of(pic->picture())});
  }
  return out;
}

// Appends to whatever pictures the tag already has. The pointers remain TagLib's property; only
// type and bytes are copied.
void add_flac_pictures(AudioTag& tag, const TagLib::List<TagLib::FLAC::Picture*>& pictures) {
  for (const auto* pic : pictures) tag.pictures.push_back({static_cast<int>(pic->type()), bytes_of(pic->data())});
}

AudioTag xiph_tag(TagLib::Ogg::XiphComment& tag) {
  AudioTag out = tag_items(TagType::VorbisComments, tag);
  add_flac_pictures(out, tag.pictureList());
  return out;
}

// The has...() tests matter: TagLib may return a tag object even when the file on disk has no such
// tag, and that would add an empty entry. ID3v2 stands at the front of the file, APE and ID3v1 at
// its end.
AudioFileRead read_mpeg(TagLib::MPEG::File& f) {
  AudioFileRead r;
  r.primary = TagType::Id3v2;
  if (f.hasID3v2Tag()) r.tags.push_back(id3v2_tag(*f.ID3v2Tag()));
  if (f.hasAPETag()) r.tags.push_back(tag_items(TagType::Ape, *f.APETag()));
  if (f.hasID3v1Tag()) r.tags.push_back(tag_items(TagType::Id3v1, *f.ID3v1Tag()));
  return r;
}

AudioFileRead read_flac(TagLib::FLAC::File& f) {
  AudioFileRead r;
  r.primary = TagType::VorbisComments;
  if (f.hasID3v2Tag()) r.tags.push_back(id3v2_tag(*f.ID3v2Tag()));
  // FLAC keeps pictures in blocks of their own; they belong with the Vorbis comments.
  const auto pictures = f.pictureList();
  if (f.hasXiphComment()) {
    r.tags.push_back(xiph_tag(*f.xiphComment()));
    // Block pictures follow any that were embedded in the comment itself. back() is the Vorbis tag
    // only because it was pushed just above, so keep the two lines together.
    add_flac_pictures(r.tags.back(), pictures);
  } else if (!pictures.isEmpty()) {
    // Pictures without a Vorbis comment still get a tag of that type with no text items, so the
    // cover is not lost.
    AudioTag t;
    t.type = TagType::VorbisComments;
    add_flac_pictures(t, pictures);
    r.tags.push_back(std::move(t));
  }
  if (f.hasID3v1Tag()) r.tags.push_back(tag_items(TagType::Id3v1, *f.ID3v1Tag()));
  return r;
}

// Serves both Vorbis and Opus files. A null tag gives a result with an empty tag list, which
// differs from the nothing returned for a file that cannot be read.
AudioFileRead read_ogg(TagLib::Ogg::XiphComment* tag) {
  AudioFileRead r;
  r.primary = TagType::VorbisComments;
  if (tag) r.tags.push_back(xiph_tag(*tag));
  return r;
}

AudioFileRead read_mp4(TagLib::MP4::File& f) {
  AudioFileRead r;
  r.primary = TagType::Mp4Ilst;
  if (f.hasMP4Tag() && f.tag()) {
    AudioTag t = tag_items(TagType::Mp4Ilst, *f.tag());
    if (f.tag()->contains("covr")) {
      // MP4 cover art carries no picture type, so each image is stored as Other, even one meant as
      // the front cover.
      for (const auto& art : f.tag()->item("covr").toCoverArtList()) t.pictures.push_back({kPictureOther, bytes_of(art.data())});
    }
    r.tags.push_back(std::move(t));
  }
  return r;
}

// The primary type is ID3v2 although the INFO tag is pushed first, so the first entry of `tags` is
// not necessarily the primary one.
AudioFileRead read_wav(TagLib::RIFF::WAV::File& f) {
  AudioFileRead r;
  r.primary = TagType::Id3v2;
  // The LIST INFO chunk usually precedes the audio; an "id3 " chunk follows it.
  if (f.hasInfoTag()) r.tags.push_back(tag_items(TagType::RiffInfo, *f.InfoTag()));
  if (f.hasID3v2Tag()) r.tags.push_back(id3v2_tag(*f.ID3v2Tag()));
  return r;
}

AudioFileRead read_aiff(TagLib::RIFF::AIFF::File& f) {
  AudioFileRead r;
  r.primary = TagType::Id3v2;
  // For AIFF, TagLib's tag() is itself the ID3v2 tag, so no separate accessor is needed.
  if (f.hasID3v2Tag()) r.tags.push_back(id3v2_tag(*f.tag()));
  return r;
}

AudioFileRead read_asf(TagLib::ASF::File& f) {
  AudioFileRead r;
  r.primary = TagType::Asf;
  if (auto* tag = f.tag()) {
    AudioTag t = tag_items(TagType::Asf, *tag);
    if (tag->contains("WM/Picture")) {
      for (const auto& attr : tag->attribute("WM/Picture")) {
        const auto pic = attr.toPicture();
        // An attribute that does not parse as a picture is skipped; the others and the text items
        // are kept.
        if (pic.isValid()) t.pictures.push_back({static_cast<int>(pic.type()), bytes_of(pic.picture())});
      }
    }
    r.tags.push_back(std::move(t));
  }
  return r;
}

template <class File, class Read>
std::optional<AudioFileRead> open_and_read(const std::filesystem::path& path, bool with_properties, Read&& read) {
  // Without properties TagLib skips the audio analysis and the duration stays unset.
  File f(path.c_str(), with_properties);
  // A file TagLib refuses gives nothing, while a valid file without tags gives a result with an
  // empty list.
  if (!f.isValid()) return std::nullopt;
  AudioFileRead r = read(f);
  if (with_properties) {
    // Dividing by 1000.0 keeps the fraction: 215500 ms becomes 215.5 seconds.
    if (const auto* props = f.audioProperties()) r.duration = props->lengthInMilliseconds() / 1000.0;
  }
  return r;
}

}  // namespace

std::optional<AudioFileRead> read_audio_file(const std::filesystem::path& path, bool with_properties) {
  const auto ext_view = path_extension(std::string_view(path.native()));
  if (!ext_view) return std::nullopt;
  // Lower-cased so that "Song.MP3" and "song.mp3" take the same branch. A name without an
  // extension has already returned nothing.
  const std::string ext = ascii_lower(*ext_view);
  try {
    if (ext == "mp3" || ext == "aac")
      return open_and_read<TagLib::MPEG::File>(path, with_properties, [](auto& f) { return read_mpeg(f); });
    if (ext == "flac")
      return open_and_read<TagLib::FLAC::File>(path, with_properties, [](auto& f) { return read_flac(f); });
    if (ext == "ogg")
      return open_and_read<TagLib::Ogg::Vorbis::File>(path, with_properties,
                                                      [](auto& f) { return read_ogg(f.tag()); });
    if (ext == "opus")
      return open_and_read<TagLib::Ogg::Opus::File>(path, with_properties, [](auto& f) { return read_ogg(f.tag()); });
    if (ext == "m4a")
      return open_and_read<TagLib::MP4::File>(path, with_properties, [](auto& f) { return read_mp4(f); });
    if (ext == "wav")
      return open_and_read<TagLib::RIFF::WAV::File>(path, with_properties, [](auto& f) { return read_wav(f); });
    if (ext == "aif" || ext == "aiff")
      return open_and_read<TagLib::RIFF::AIFF::File>(path, with_properties, [](auto& f) { return read_aiff(f); });
    if (ext == "wma")
      return open_and_read<TagLib::ASF::File>(path, with_properties, [](auto& f) { return read_asf(f); });
  } catch (const std::exception&) {
    // A damaged file reads as nothing: the track keeps its defaults.
  }
  return std::nullopt;
}

}  // namespace tessara::services::music

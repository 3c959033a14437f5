/*
 * Reads a tar archive front to back from a source that cannot seek, one entry at a time. next()
 * passes over what the caller left of the previous entry, gathers extension records until a real
 * header arrives, and returns that header. read_data() then hands out the entry's bytes. The two
 * share remaining_ and padding_, which tell how far the next header is.
 */
#include "core/tar_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace tessara::core {
namespace {

// With 512-byte blocks, size 1000 needs 24 bytes of padding; the outer modulo turns 512 into 0 for
// size 1024.
constexpr std::uint64_t padding_of(std::uint64_t size) { return (kTarBlock - size % kTarBlock) % kTarBlock; }

// A name may fill its field with no closing NUL, so the length is bounded by the field.
std::string field(const char* h, std::size_t offset, std::size_t len) {
  const char* begin = h + offset;
  return std::string(begin, strnlen(begin, len));
}

// An octal number (spaces and NULs around it allowed) or a base-256 number (first byte 0x80).
std::uint64_t number(const char* h, std::size_t offset, std::size_t len, const char* what) {
  const auto* p = reinterpret_cast<const unsigned char*>(h + offset);
  if (p[0] & 0x80) {
    if (p[0] != 0x80) throw TarReadError(std::string("negative or oversized ") + what + " in tar header");
    std::uint64_t v = 0;
    for (std::size_t i = 1; i < len; ++i) {
      // A set bit in the top byte would be shifted out by the next step.
      if (v >> 56) throw TarReadError(std::string("oversized ") + what + " in tar header");
      v = (v << 8) | p[i];
    }
    return v;
  }
  std::size_t i = 0;
  while (i < len && (p[i] == ' ' || p[i] == 0)) ++i;
  std::uint64_t v = 0;
  bool digits = false;
  for (; i < len && p[i] >= '0' && p[i] <= '7'; ++i) {
    // Multiplying by 8 needs the top three bits clear. As an example, the digits 1750 give 1000.
    if (v >> 61) throw TarReadError(std::string("oversized ") + what + " in tar header");
    v = v * 8 + (p[i] - '0');
    digits = true;
  }
  for (; i < len; ++i)
    if (p[i] != ' ' && p[i] != 0) throw TarReadError(std::string("invalid ") + what + " in tar header");
  // An empty field reads as 0 except for the checksum, so the label passed in changes behaviour
  // and is not just message text.
  if (!digits && std::string_view(what) == "checksum") throw TarReadError("invalid checksum in tar header");
  return v;
}

bool checksum_matches(const char* h) {
  const std::uint64_t stored = number(h, 148, 8, "checksum");
  std::uint64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kTarBlock; ++i) {
    // The sum is defined with the checksum field itself taken as eight spaces.
    const bool in_field = i >= 148 && i < 156;
    unsigned_sum += in_field ? ' ' : static_cast<unsigned char>(h[i]);
    // Some writers add the bytes as signed char, which differs once a byte is 0x80 or more, so
    // either total is accepted.
    signed_sum += in_field ? ' ' : static_cast<signed char>(h[i]);
  }
  return stored == unsigned_sum || static_cast<std::int64_t>(stored) == signed_sum;
}

struct PaxValues {
  std::optional<std::string> path;
  std::optional<std::uint64_t> size;
  bool sparse = false;
};

// Records "<length> <key>=<value>\n"; the length counts the whole record.
void parse_pax(std::string_view data, PaxValues& out) {
  while (!data.empty()) {
    const auto space = data.find(' ');
    if (space == std::string_view::npos || space == 0) throw TarReadError("invalid pax extended header");
    std::uint64_t len = 0;
    for (char c : data.substr(0, space)) {
      // Checking len before each multiplication stops a long run of digits from overflowing it.
      if (c < '0' || c > '9' || len > data.size()) throw TarReadError("invalid pax extended header");
      len = len * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // The first test also keeps len - space - 2 below from wrapping. In "11 path=ab\n" space is 2
    // and len is 11, so the record is the 7 characters "path=ab".
    if (len <= space + 1 || len > data.size() || data[len - 1] != '\n')
      throw TarReadError("invalid pax extended header");
    const std::string_view record = data.substr(space + 1, len - space - 2);
    const auto eq = record.find('=');
    if (eq == std::string_view::npos) throw TarReadError("invalid pax extended header");
    const std::string_view key = record.substr(0, eq);
    const std::string_view value = record.substr(eq + 1);
    if (key == "path") {
      out.path = std::string(value);
    } else if (key == "size") {
      std::uint64_t v = 0;
      if (value.empty()) throw TarReadError("invalid pax size");
      for (char c : value) {
        if (c < '0' || c > '9') throw TarReadError("invalid pax size");
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests whether v * 10 + digit still fits, before computing it.
        if (v > (UINT64_MAX - digit) / 10) throw TarReadError("invalid pax size");
        v = v * 10 + digit;
      }
      out.size = v;
    } else if (key.substr(0, 11) == "GNU.sparse.") {
      // The sparse layout is not interpreted; next() only reports such an entry as type 'S'.
      out.sparse = true;
    }
    data.remove_prefix(len);
  }
}

}  // namespace

void TarReader::read_exact(char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const std::size_t r = source_.read(buf + got, n - got);
    if (r == 0) throw TarReadError("unexpected end of tar archive");
    got += r;
  }
}

void TarReader::skip(std::uint64_t n) {
  std::array<char, 8192> scratch;
  while (n > 0) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(n, scratch.size()));
    read_exact(scratch.data(), piece);
    n -= piece;
  }
}

std::string TarReader::read_record(std::uint64_t size) {
  // The size comes from the archive, so it is checked before memory is allocated for it.
  if (size > kTarMaxExtendedRecord) throw TarReadError("tar extended header is larger than 1 MiB");
  std::string data(static_cast<std::size_t>(size), '\0');
  read_exact(data.data(), data.size());
  skip(padding_of(size));
  return data;
}

std::optional<TarEntryHeader> TarReader::next() {
  if (ended_) return std::nullopt;
  skip(remaining_ + padding_);
  remaining_ = padding_ = 0;

  // These live outside the loop because several extension records may precede one entry.
  PaxValues pax;
  std::optional<std::string> long_name;
  bool extended = false;  // an extension record waits for its entry
  std::array<char, kTarBlock> block;
  for (;;) {
    // The stream may end cleanly only where a header would start, before any extension record.
    std::size_t got = source_.read(block.data(), block.size());
    if (got == 0 && !extended) {
      ended_ = true;
      return std::nullopt;
    }
    // Tops up a short read. If nothing was read while an extension record is pending, this throws
    // as soon as the source again yields nothing.
    if (got < block.size()) read_exact(block.data() + got, block.size() - got);
    const char* h = block.data();
    if (std::all_of(block.begin(), block.end(), [](char c) { return c == 0; })) {
      if (extended) throw TarReadError("tar extended header without an entry");
      ended_ = true;
      return std::nullopt;
    }
    if (!checksum_matches(h)) throw TarReadError("tar header checksum mismatch");

    // Old archives mark a regular file with a NUL type.
    const char type = h[156] == 0 ? '0' : h[156];
    const std::uint64_t size = number(h, 124, 12, "size");
    extended = type == 'x' || type == 'L' || type == 'K';
    if (type == 'x') {
      parse_pax(read_record(size), pax);
      continue;
    }
    if (type == 'L') {
      std::string name = read_record(size);
      name.resize(strnlen(name.data(), name.size()));
      long_name = std::move(name);
      continue;
    }
    if (type == 'K') {  // a long link target: links are refused by type, the target is not needed
      // The record is still read, since the next header starts right after it.
      read_record(size);
      continue;
    }

    TarEntryHeader e;
    e.type = pax.sparse ? 'S' : type;
    e.mode = static_cast<std::uint32_t>(number(h, 100, 8, "mode") & 07777);
    // A pax size overrides the header's, whose octal field is too short for very large files.
    e.size = pax.size.value_or(size);
    // GNU headers have a space after "ustar" and use the prefix area for other fields, so the
    // prefix is read only with the POSIX magic.
    const bool posix_ustar = std::memcmp(h + 257, "ustar\0", 6) == 0;
    // A pax path wins over a GNU long name, and both win over the header's own fields.
    if (pax.path) {
      e.path = *pax.path;
    } else if (long_name) {
      e.path = *long_name;
    } else {
      std::string prefix = posix_ustar ? field(h, 345, 155) : std::string();
      e.path = prefix.empty() ? field(h, 0, 100) : prefix + "/" + field(h, 0, 100);
    }
    // Links, devices, FIFOs and folders carry no data whatever their size field says.
    if (type == '1' || type == '2' || type == '3' || type == '4' || type == '5' || type == '6') e.size = 0;
    remaining_ = e.size;
    padding_ = padding_of(e.size);
    return e;
  }
}

std::size_t TarReader::read_data(char* buf, std::size_t n) {
  // Capping at remaining_ keeps the caller out of the padding and the next header. The result is 0
  // at the end of the entry and may otherwise be less than n.
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, remaining_));
  if (want == 0) return 0;
  const std::size_t got = source_.read(buf, want);
  if (got == 0) throw TarReadError("unexpected end of tar archive");
  remaining_ -= got;
  return got;
}

}  // namespace tessara::core

"""Splitting a fragmented MP4 byte stream into its initialization part and one part per fragment,
and reading what the producer needs of them: the video track and each fragment's decode time."""

import struct
from dataclasses import dataclass

MAX_BOX_SIZE = 256 * 1024 * 1024


class Fmp4Error(Exception):
    pass


@dataclass
class Fmp4Part:
    kind: str  # "init" or "media"
    data: bytes


@dataclass
class VideoTrack:
    track_id: int
    timescale: int
    codec: str


def _read_exact(stream, size):
    chunks = []
    remaining = size
    while remaining > 0:
        chunk = stream.read(remaining)
        if not chunk:
            break
        chunks.append(chunk)
        remaining -= len(chunk)
    return b"".join(chunks)


def _read_box(stream):
    """(type, whole box bytes) or None at the end of the input."""
    header = _read_exact(stream, 8)
    if not header:
        return None
    if len(header) < 8:
        raise Fmp4Error("truncated MP4 box header")
    size, = struct.unpack(">I", header[:4])
    box_type = header[4:8].decode("latin-1")
    header_length = 8
    if size == 1:
        extended = _read_exact(stream, 8)
        if len(extended) < 8:
            raise Fmp4Error("truncated extended MP4 box header")
        size, = struct.unpack(">Q", extended)
        header += extended
        header_length = 16
    if size == 0:
        return box_type, header + stream.read()
    if size < header_length or size > MAX_BOX_SIZE:
        raise Fmp4Error(f"invalid MP4 box size: {size}")
    body = _read_exact(stream, size - header_length)
    if len(body) < size - header_length:
        raise Fmp4Error(f"truncated MP4 {box_type} box")
    return box_type, header + body


def iter_fragmented_mp4(stream):
    """Yields the initialization part, then one media part per "moof" with the boxes after it."""
    init = []
    current = None
    seen_fragment = False
    while True:
        box = _read_box(stream)
        if box is None:
            break
        box_type, data = box
        if box_type == "moof":
            if not seen_fragment:
                if not init:
                    raise Fmp4Error("fragmented MP4 has no initialization segment")
                yield Fmp4Part("init", b"".join(init))
                seen_fragment = True
            elif current is not None:
                yield Fmp4Part("media", b"".join(current))
            current = [data]
        elif box_type == "mfra" and seen_fragment:
            break
        elif seen_fragment:
            current.append(data)
        else:
            init.append(data)
    if current is not None:
        yield Fmp4Part("media", b"".join(current))
    elif init:
        yield Fmp4Part("init", b"".join(init))


def _children(data):
    """(type, payload) of each box in `data`, which holds whole boxes."""
    offset = 0
    while offset + 8 <= len(data):
        size, = struct.unpack(">I", data[offset:offset + 4])
        box_type = data[offset + 4:offset + 8].decode("latin-1")
        header = 8
        if size == 1:
            if offset + 16 > len(data):
                break
            size, = struct.unpack(">Q", data[offset + 8:offset + 16])
            header = 16
        elif size == 0:
            size = len(data) - offset
        if size < header or offset + size > len(data):
            break
        yield box_type, data[offset + header:offset + size]
        offset += size


def _child(data, box_type):
    return next((payload for kind, payload in _children(data) if kind == box_type), None)


def _versioned_u32(payload, v1_offset, v0_offset):
    offset = v1_offset if payload[0] == 1 else v0_offset
    return struct.unpack(">I", payload[offset:offset + 4])[0]


def read_video_track(init_data):
    moov = _child(init_data, "moov")
    if moov is None:
        raise Fmp4Error("initialization segment has no moov box")
    for kind, trak in _children(moov):
        if kind != "trak":
            continue
        mdia = _child(trak, "mdia")
        hdlr = _child(mdia, "hdlr") if mdia is not None else None
        if hdlr is None:
            raise Fmp4Error("media track has no handler")
        if hdlr[8:12] != b"vide":
            continue
        tkhd = _child(trak, "tkhd")
        if tkhd is None:
            raise Fmp4Error("track has no tkhd box")
        track_id = _versioned_u32(tkhd, 20, 12)
        mdhd = _child(mdia, "mdhd")
        if mdhd is None:
            raise Fmp4Error("media track has no mdhd box")
        timescale = _versioned_u32(mdhd, 20, 12)
        if timescale <= 0:
            raise Fmp4Error("video track has an invalid timescale")
        at = trak.find(b"avcC")
        if at < 0 or at + 8 > len(trak):
            raise Fmp4Error("initialization segment has no AVC configuration")
        codec = "avc1." + trak[at + 5:at + 8].hex()
        return VideoTrack(track_id, timescale, codec)
    raise Fmp4Error("initialization segment has no video track")


def fragment_decode_time(media_data, track_id):
    moof = _child(media_data, "moof")
    if moof is not None:
        for kind, traf in _children(moof):
            if kind != "traf":
                continue
            tfhd = _child(traf, "tfhd")
            if tfhd is None or struct.unpack(">I", tfhd[4:8])[0] != track_id:
                continue
            tfdt = _child(traf, "tfdt")
            if tfdt is None:
                break
            if tfdt[0] == 1:
                return struct.unpack(">Q", tfdt[4:12])[0]
            return struct.unpack(">I", tfdt[4:8])[0]
    raise Fmp4Error("fragment has no decode time for the video track")

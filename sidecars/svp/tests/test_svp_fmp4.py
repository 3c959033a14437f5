"""The fragmented-MP4 splitter and reader on crafted bytes, and the Manager graph checks in process."""

import hashlib
import io
import os
import struct
import sys
import tempfile
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "test_support"))
sys.path.insert(0, str(HERE))

from sidecar_testing import load_app  # noqa: E402
from svp_fixture import Tools, make_clip  # noqa: E402

sys.path.insert(0, str(HERE.parent))
import fmp4_stream as fs  # noqa: E402
from processing_session import ProcessingSession, write_segment_file  # noqa: E402
from session_protocol import InitSegmentDescriptor, OpenSessionRequest, SessionMetadata, SessionProtocolError  # noqa: E402,E501


def box(kind, payload=b""):
    return struct.pack(">I", 8 + len(payload)) + kind.encode("latin-1") + payload


def tkhd(track_id, version=0):
    if version == 1:
        return box("tkhd", b"\x01\0\0\0" + bytes(16) + struct.pack(">I", track_id) + bytes(8))
    return box("tkhd", bytes(12) + struct.pack(">I", track_id) + bytes(8))


def mdhd(timescale, version=0):
    if version == 1:
        return box("mdhd", b"\x01\0\0\0" + bytes(16) + struct.pack(">I", timescale) + bytes(12))
    return box("mdhd", bytes(12) + struct.pack(">I", timescale) + bytes(8))


def hdlr(handler):
    return box("hdlr", bytes(8) + handler + bytes(12))


AVCC = box("stsd", box("avc1", bytes(8) + box("avcC", b"\x01\x64\x00\x34\xff")))


def trak(track_id=1, timescale=12288, handler=b"vide", version=0, parts=("tkhd", "hdlr", "mdhd", "avcC")):
    mdia = b""
    if "hdlr" in parts:
        mdia += hdlr(handler)
    if "mdhd" in parts:
        mdia += mdhd(timescale, version)
    if "avcC" in parts:
        mdia += box("minf", box("stbl", AVCC))
    return box("trak", (tkhd(track_id, version) if "tkhd" in parts else b"") + box("mdia", mdia))


def init(*traks):
    return box("ftyp", b"isom") + box("moov", b"".join(traks or (trak(),)))


def fragment(decode_time, track_id=1, version=0, with_tfdt=True):
    tfhd = box("tfhd", b"\0\0\0\0" + struct.pack(">I", track_id))
    tfdt = box("tfdt", b"\x01\0\0\0" + struct.pack(">Q", decode_time) if version == 1 else
               b"\0\0\0\0" + struct.pack(">I", decode_time))
    return box("moof", box("traf", tfhd + (tfdt if with_tfdt else b""))) + box("mdat", b"frame")


def split(data):
    return [(p.kind, p.data) for p in fs.iter_fragmented_mp4(io.BytesIO(data))]


def test_splitting_into_parts():
    head, first, second = init(), fragment(0), fragment(512)
    assert split(head + first + second) == [("init", head), ("media", first), ("media", second)]
    # An extended size, and a last box that runs to the end.
    extended = struct.pack(">I", 1) + b"free" + struct.pack(">Q", 20) + b"abcd"
    to_end = struct.pack(">I", 0) + b"mdat" + b"rest of the input"
    assert split(head + extended + first + to_end) == [("init", head + extended), ("media", first + to_end)]
    # "mfra" after the first fragment ends the input, whatever follows.
    assert split(head + first + box("mfra", b"x") + b"\0\0") == [("init", head), ("media", first)]


@pytest.mark.parametrize("data, message", [
    (struct.pack(">I", 7) + b"free", "invalid MP4 box size: 7"),
    (struct.pack(">I", 256 * 1024 * 1024 + 1) + b"mdat", "invalid MP4 box size: 268435457"),
    (struct.pack(">I", 1) + b"mdat" + struct.pack(">Q", 15), "invalid MP4 box size: 15"),
    (b"\0\0\0", "truncated MP4 box header"),
    (struct.pack(">I", 1) + b"mdat" + b"\0\0\0", "truncated extended MP4 box header"),
    (struct.pack(">I", 20) + b"moov" + b"\0\0", "truncated MP4 moov box"),
    (fragment(0), "fragmented MP4 has no initialization segment"),
])
def test_split_errors(data, message):
    with pytest.raises(fs.Fmp4Error) as error:
        split(data)
    assert str(error.value) == message


@pytest.mark.parametrize("head, message", [
    (box("ftyp"), "initialization segment has no moov box"),
    (init(trak(parts=("hdlr", "mdhd", "avcC"))), "track has no tkhd box"),
    (init(trak(parts=("tkhd", "mdhd", "avcC"))), "media track has no handler"),
    (init(trak(parts=("tkhd", "hdlr", "avcC"))), "media track has no mdhd box"),
    (init(trak(timescale=0)), "video track has an invalid timescale"),
    (init(trak(parts=("tkhd", "hdlr", "mdhd"))), "initialization segment has no AVC configuration"),
    (init(trak(handler=b"soun")), "initialization segment has no video track"),
])
def test_video_track_errors(head, message):
    with pytest.raises(fs.Fmp4Error) as error:
        fs.read_video_track(head)
    assert str(error.value) == message


def test_video_track_and_decode_times():
    # The sound track first: the first track whose handler is "vide" counts.
    track = fs.read_video_track(init(trak(track_id=2, handler=b"soun"), trak(track_id=3, timescale=90000)))
    assert (track.track_id, track.timescale, track.codec) == (3, 90000, "avc1.640034")
    assert fs.read_video_track(init(trak(track_id=7, timescale=600, version=1))).track_id == 7
    assert fs.read_video_track(init(trak(track_id=7, timescale=600, version=1))).timescale == 600
    assert fs.fragment_decode_time(fragment(1234), 1) == 1234
    assert fs.fragment_decode_time(fragment(2 ** 40, version=1), 1) == 2 ** 40
    for part in (fragment(5, track_id=2), fragment(5, with_tfdt=False)):
        with pytest.raises(fs.Fmp4Error, match="fragment has no decode time for the video track"):
            fs.fragment_decode_time(part, 1)


# ---------------------------------------------------------------------------------------------
# The Manager graph checks

PASS_THROUGH = b"video_in.set_output()\n"


@pytest.fixture()
def graphs(tmp_path, monkeypatch):
    tools = Tools(tmp_path / "tools")
    for name, value in tools.env().items():
        monkeypatch.setenv(name, value)
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    root = tmp_path / "snapshots"
    root.mkdir(mode=0o700)
    root.chmod(0o700)
    monkeypatch.setenv("TESSARA_SVP_SNAPSHOT_ROOT", str(root))
    app = load_app("svp")
    clip = make_clip(tmp_path / "clip.mp4", seconds=1, size="64x48")

    def open_with(contents=PASS_THROUGH, name="graph.vpy", digest=None, path=None):
        target = root / name
        if contents is not None:
            target.write_bytes(contents)
        request = OpenSessionRequest(protocol_version=1, generation=1, file_path=str(clip), graph={
            "kind": "manager_snapshot", "revision": 1, "snapshot_path": str(path or target),
            "snapshot_sha256": digest or hashlib.sha256(contents or b"").hexdigest()})
        return app.processing_session_metadata(request)

    return app, root, open_with, tmp_path


def refusal(call):
    with pytest.raises(SessionProtocolError) as error:
        call()
    assert error.value.code == "processor_unavailable" and error.value.status == 503
    return error.value.message


def test_graph_metadata_and_refusals(graphs, monkeypatch):
    app, root, open_with, tmp = graphs
    metadata = open_with()
    assert (metadata.width, metadata.height, metadata.output_fps, metadata.source_fps) == (64, 48, 24.0, 24.0)
    assert metadata.mime_type == 'video/mp4; codecs="avc1.640034"' and metadata.max_av_drift_ms == 50
    assert open_with(b"core.std.Interleave([video_in, video_in]).set_output()\n", "double.vpy").output_fps == 48.0

    # The graph's output.
    assert refusal(lambda: open_with(b"core.std.BlankClip(format=vs.RGB24, width=64, height=48).set_output()\n",
                                     "rgb.vpy")) == "Manager graph output must be constant YUV420P8"
    assert refusal(lambda: open_with(b"core.std.BlankClip(width=0, height=48).set_output()\n",
                                     "narrow.vpy")) == "Manager graph output metadata is invalid"
    assert refusal(lambda: open_with(b"core.std.BlankClip(fpsnum=0).set_output()\n",
                                     "variable.vpy")) == "Manager graph did not report a constant frame rate"
    assert "boom" in refusal(lambda: open_with(b"raise RuntimeError('boom')\n", "raises.vpy"))

    # The snapshot.
    big = b"#" * (8 * 1024 * 1024 + 1)
    assert refusal(lambda: open_with(big, "big.vpy")) == "SVP Manager snapshot is too large"
    assert refusal(lambda: open_with(digest="0" * 64)) == "SVP Manager snapshot hash does not match"
    outside = tmp / "outside.vpy"
    outside.write_bytes(PASS_THROUGH)
    assert refusal(lambda: open_with(None, path=outside)) == "SVP Manager snapshot is outside the trusted root"
    (root / "link.vpy").symlink_to(root / "graph.vpy")
    assert refusal(lambda: open_with(None, path=root / "link.vpy", digest=hashlib.sha256(PASS_THROUGH).hexdigest())
                   ) == "SVP Manager snapshot is not a regular file"
    assert refusal(lambda: open_with(None, path=root / "gone" / "x.vpy")) == "SVP Manager snapshot is unavailable"

    # The root.
    def root_refusal(value):
        if value is None:
            monkeypatch.delenv("TESSARA_SVP_SNAPSHOT_ROOT", raising=False)
        else:
            monkeypatch.setenv("TESSARA_SVP_SNAPSHOT_ROOT", str(value))
        return refusal(lambda: open_with(None, path=root / "graph.vpy",
                                         digest=hashlib.sha256(PASS_THROUGH).hexdigest()))

    (tmp / "root-link").symlink_to(root)
    (tmp / "root-file").write_text("")
    assert root_refusal(None) == "SVP Manager snapshot root is not configured"
    assert root_refusal("relative/root") == "SVP Manager snapshot root is invalid"
    assert root_refusal(tmp / "root-link") == "SVP Manager snapshot root is invalid"
    assert root_refusal(tmp / "missing") == "SVP Manager snapshot root is unavailable"
    assert root_refusal(tmp / "root-file") == "SVP Manager snapshot root is not a directory"
    root.chmod(0o750)
    assert root_refusal(root) == "SVP Manager snapshot root is not private"
    root.chmod(0o700)
    if os.geteuid() == 0:
        os.chown(root, 65534, -1)
        assert root_refusal(root) == "SVP Manager snapshot root is not private"
        os.chown(root, 0, -1)


def test_a_segment_written_while_the_session_stopped_leaves_no_folder(tmp_path):
    metadata = SessionMetadata(source_duration=10.0, width=64, height=48, source_fps=24.0, output_fps=24.0,
                               mime_type="video/mp4", initial_source_position=0.0)
    session = ProcessingSession(tmp_path, "clip.mp4", None, metadata, 1, 0.0, 1 << 20, 10.0)
    session.stop()
    # The producer's write landed while the stop removed the folder: the folder stayed, holding it.
    session.folder.mkdir()
    write_segment_file(session.folder, "1-init.mp4", b"init")
    with pytest.raises(SessionProtocolError):
        session.publish_init(InitSegmentDescriptor(generation=1, byte_length=4, filename="1-init.mp4"))
    assert not session.folder.exists()


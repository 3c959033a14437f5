"""The SVP Manager's graph as captured by the desktop bridge: the trusted snapshot root, loading one
snapshot with its checks, and the script that runs it over raw frames from standard input."""

import base64
import hashlib
import hmac
import json
import os
import stat
from dataclasses import dataclass

from session_protocol import processor_unavailable

MAX_MANAGER_GRAPH_BYTES = 8 * 1024 * 1024
SNAPSHOT_ROOT_ENV = "TESSARA_SVP_SNAPSHOT_ROOT"


@dataclass
class CapturedManagerGraph:
    revision: int
    path: str
    sha256: str
    contents: bytes


def trusted_snapshot_root():
    configured = os.environ.get(SNAPSHOT_ROOT_ENV)
    if not configured:
        raise processor_unavailable("SVP Manager snapshot root is not configured")
    if not os.path.isabs(configured) or os.path.islink(configured):
        raise processor_unavailable("SVP Manager snapshot root is invalid")
    try:
        root = os.path.realpath(configured, strict=True)
        info = os.stat(root)
    except (OSError, ValueError):
        raise processor_unavailable("SVP Manager snapshot root is unavailable")
    if not stat.S_ISDIR(info.st_mode):
        raise processor_unavailable("SVP Manager snapshot root is not a directory")
    if info.st_uid != os.geteuid() or info.st_mode & 0o077:
        raise processor_unavailable("SVP Manager snapshot root is not private")
    return root


def load_manager_snapshot(graph):
    """The snapshot `graph` names, checked against the trusted root and its digest."""
    root = trusted_snapshot_root()
    path = graph.snapshot_path
    try:
        folder = os.path.realpath(os.path.dirname(path), strict=True)
    except (OSError, ValueError):
        raise processor_unavailable("SVP Manager snapshot is unavailable")
    if folder != root or not os.path.isabs(path):
        raise processor_unavailable("SVP Manager snapshot is outside the trusted root")
    try:
        info = os.lstat(path)
    except OSError:
        info = None
    if info is None or not stat.S_ISREG(info.st_mode):
        raise processor_unavailable("SVP Manager snapshot is not a regular file")
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK)
    except OSError:
        raise processor_unavailable("SVP Manager snapshot could not be opened")
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise processor_unavailable("SVP Manager snapshot is not a regular file")
        chunks = []
        remaining = MAX_MANAGER_GRAPH_BYTES + 1
        while remaining > 0:
            chunk = os.read(fd, min(remaining, 1 << 20))
            if not chunk:
                break
            chunks.append(chunk)
            remaining -= len(chunk)
    finally:
        os.close(fd)
    contents = b"".join(chunks)
    if len(contents) > MAX_MANAGER_GRAPH_BYTES:
        raise processor_unavailable("SVP Manager snapshot is too large")
    digest = hashlib.sha256(contents).hexdigest()
    if not hmac.compare_digest(digest, graph.snapshot_sha256):
        raise processor_unavailable("SVP Manager snapshot hash does not match")
    return CapturedManagerGraph(graph.revision, path, digest, contents)


# Fills the declared blank clip with the raw yuv420p frames FFmpeg writes to standard input, in
# order: a request for a frame already passed gets the last frame, a short read at the end repeats
# the last frame (or pads with zero bytes when there is none). Expects WIDTH, HEIGHT, FPS_NUM,
# FPS_DEN and NUM_FRAMES to be defined before it.
_RAW_FRAME_READER = '''
import ctypes
import sys
import vapoursynth as vs

core = vs.core
FRAME_SIZE = WIDTH * HEIGHT * 3 // 2
CHROMA_WIDTH = WIDTH // 2
CHROMA_HEIGHT = HEIGHT // 2
_PLANES = ((WIDTH, HEIGHT), (CHROMA_WIDTH, CHROMA_HEIGHT), (CHROMA_WIDTH, CHROMA_HEIGHT))
_stdin = sys.stdin.buffer
_buffer = bytearray(FRAME_SIZE)
_state = {"next": 0, "last": None}


def _read_exact():
    """The next frame's bytes, read into one reused buffer; shorter only at the end of input."""
    view = memoryview(_buffer)
    filled = 0
    while filled < FRAME_SIZE:
        count = _stdin.readinto(view[filled:])
        if not count:
            break
        filled += count
    return view[:filled]


def _plane_view(address, stride, plane_width, plane_height):
    span = stride * (plane_height - 1) + plane_width
    return memoryview((ctypes.c_ubyte * span).from_address(address)).cast("B")


def _fill(frame, data):
    offset = 0
    for plane, (plane_width, plane_height) in enumerate(_PLANES):
        stride = frame.get_stride(plane)
        pointer = frame.get_write_ptr(plane)
        address = pointer.value if hasattr(pointer, "value") else int(pointer)
        target = _plane_view(address, stride, plane_width, plane_height)
        size = plane_width * plane_height
        if stride == plane_width and WHOLE_PLANES:
            target[:size] = data[offset:offset + size]
        else:
            for row in range(plane_height):
                start = offset + row * plane_width
                target[row * stride:row * stride + plane_width] = data[start:start + plane_width]
        offset += size


def _read_frame(n, f):
    if n < _state["next"] and _state["last"] is not None:
        return _state["last"]
    data = b""
    while _state["next"] <= n:
        data = _read_exact()
        _state["next"] += 1
        if len(data) < FRAME_SIZE:
            break
    if len(data) < FRAME_SIZE:
        if _state["last"] is not None:
            return _state["last"]
        data = bytes(data) + bytes(FRAME_SIZE - len(data))
    out = f.copy()
    _fill(out, data)
    _state["last"] = out
    return out


CLIP = core.std.BlankClip(format=vs.YUV420P8, width=WIDTH, height=HEIGHT, length=max(NUM_FRAMES, 1),
                          fpsnum=FPS_NUM, fpsden=FPS_DEN)
CLIP = core.std.ModifyFrame(clip=CLIP, clips=CLIP, selector=_read_frame)
'''


def raw_frame_reader(clip_name, whole_planes):
    """The reader's text with the clip under `clip_name`; `whole_planes` copies a plane in one call
    when its stride allows, else row by row."""
    return f"WHOLE_PLANES = {bool(whole_planes)}\n" + _RAW_FRAME_READER.replace("CLIP", clip_name)


_MANAGER_GLOBALS = '''
import base64

video_in_dw = WIDTH
video_in_dh = HEIGHT
container_fps = FPS_NUM / FPS_DEN
display_fps = 0.0
display_res = [WIDTH, HEIGHT]
user_data = ""
'''


def generate_manager_snapshot_stdin_script(snapshot, width, height, fps_num, fps_den, num_frames):
    """The Manager's graph embedded as Base64 and run in the script's own namespace under its own path,
    so no byte of it is ever spliced into code."""
    encoded = base64.b64encode(snapshot.contents).decode("ascii")
    return "\n".join([
        "# Generated by the SVP sidecar",
        f"WIDTH = {int(width)}",
        f"HEIGHT = {int(height)}",
        f"FPS_NUM = {int(fps_num)}",
        f"FPS_DEN = {int(fps_den)}",
        f"NUM_FRAMES = {int(num_frames)}",
        raw_frame_reader("video_in", whole_planes=False),
        _MANAGER_GLOBALS,
        f"__file__ = {json.dumps(snapshot.path)}",
        f"_GRAPH = base64.b64decode({encoded!r})",
        "exec(compile(_GRAPH, __file__, 'exec'), globals())",
        "",
    ])

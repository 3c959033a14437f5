"""Stand-in for VapourSynth with what the sidecar's scripts call, for tests only: clips are lazy
frame sources, the SVP calls pass frames through and SmoothFps repeats source frames up to the rate
its parameter text asks for. Every call is appended to the JSON-lines file $VS_STANDIN_RECORD.

Modes (environment): VS_STANDIN_NO_NVOF=1 leaves SmoothFps_NVOF out of svp2; VS_STANDIN_GPU_FAIL=1
makes an Analyse text asking for the GPU, and SmoothFps_NVOF, fail as the real renderer does;
VS_STANDIN_SMOOTH_FAIL=<text> makes every SmoothFps call fail with that text; VS_STANDIN_STRIDE_PAD=<n>
pads every plane row with n bytes."""

import ctypes
import json
import math
import os
import re

YUV420P8 = "YUV420P8"
RGB24 = "RGB24"


class Error(Exception):
    pass


def _record(call, **values):
    path = os.environ.get("VS_STANDIN_RECORD")
    if path:
        with open(path, "a", encoding="utf-8") as out:
            out.write(json.dumps({"call": call, **values}) + "\n")


class VideoFormat:
    def __init__(self, name):
        self.name = name


class Frame:
    """Planes with rows `VS_STANDIN_STRIDE_PAD` bytes longer than the picture (0 unless set), as the
    real library aligns them."""

    def __init__(self, width, height, planes=None):
        self.width = width
        self.height = height
        pad = int(os.environ.get("VS_STANDIN_STRIDE_PAD") or 0)
        self._sizes = ((width, height), (width // 2, height // 2), (width // 2, height // 2))
        self._strides = tuple(plane_width + pad for plane_width, _ in self._sizes)
        self._planes = planes or [(ctypes.c_ubyte * (stride * plane_height))()
                                  for stride, (_, plane_height) in zip(self._strides, self._sizes)]

    def copy(self):
        planes = []
        for plane in self._planes:
            clone = (ctypes.c_ubyte * len(plane))()
            ctypes.memmove(clone, plane, len(plane))
            planes.append(clone)
        return Frame(self.width, self.height, planes)

    def get_stride(self, plane):
        return self._strides[plane]

    def get_write_ptr(self, plane):
        return ctypes.c_void_p(ctypes.addressof(self._planes[plane]))

    def plane_bytes(self, plane):
        data = bytes(self._planes[plane])
        (plane_width, plane_height), stride = self._sizes[plane], self._strides[plane]
        if stride == plane_width:
            return data
        return b"".join(data[row * stride:row * stride + plane_width] for row in range(plane_height))


class VideoNode:
    def __init__(self, width, height, num_frames, fps_num, fps_den, frame_fn, fmt=YUV420P8):
        self.width = width
        self.height = height
        self.num_frames = num_frames
        self.fps_num = fps_num
        self.fps_den = fps_den
        self.format = VideoFormat(fmt)
        self._frame_fn = frame_fn

    def get_frame(self, n):
        return self._frame_fn(n)

    def set_output(self, index=0):
        global _OUTPUT
        _OUTPUT = self


_OUTPUT = None


def get_output():
    return _OUTPUT


class _Std:
    def BlankClip(self, format=YUV420P8, width=640, height=480, length=240, fpsnum=24, fpsden=1, **_):
        _record("BlankClip", width=width, height=height, length=length, fpsnum=fpsnum, fpsden=fpsden)
        return VideoNode(width, height, length, fpsnum, fpsden, lambda n: Frame(width, height), format)

    def ModifyFrame(self, clip, clips, selector):
        return VideoNode(clip.width, clip.height, clip.num_frames, clip.fps_num, clip.fps_den,
                         lambda n: selector(n, clip.get_frame(n)), clip.format.name)

    def Interleave(self, clips):
        count = len(clips)
        first = clips[0]
        return VideoNode(first.width, first.height, first.num_frames * count, first.fps_num * count, first.fps_den,
                         lambda n: clips[n % count].get_frame(n // count), first.format.name)

    def LoadPlugin(self, path):
        _record("LoadPlugin", path=path)


def _rate(text):
    match = re.search(r"rate:\{num:(\d+),den:(\d+)", text)
    return (int(match.group(1)), int(match.group(2))) if match else None


def _repeat(clip, smooth_text):
    rate = _rate(smooth_text) or (clip.fps_num, clip.fps_den)
    source_fps = clip.fps_num / clip.fps_den
    target_fps = rate[0] / rate[1]
    count = max(1, math.ceil(clip.num_frames * target_fps / source_fps))
    return VideoNode(clip.width, clip.height, count, rate[0], rate[1],
                     lambda n: clip.get_frame(min(clip.num_frames - 1, int(n * source_fps / target_fps))))


class _Svp1:
    def Super(self, clip, params):
        _record("Super", params=params)
        return {"clip": clip, "data": "super-data"}

    def Analyse(self, super_clip, super_data, clip, params):
        _record("Analyse", params=params)
        if os.environ.get("VS_STANDIN_GPU_FAIL") and "gpu:1" in params:
            raise Error("SVAnalyse: unable to init GPU-based renderer")
        return {"clip": clip, "data": "vector-data"}


class _Svp2:
    def __init__(self):
        if os.environ.get("VS_STANDIN_NO_NVOF"):
            return
        self.SmoothFps_NVOF = self._smooth_nvof

    def SmoothFps(self, clip, super_clip, super_data, vectors, vector_data, params, src=None, fps=None):
        _record("SmoothFps", params=params, fps=fps)
        failure = os.environ.get("VS_STANDIN_SMOOTH_FAIL")
        if failure:
            raise Error(failure)
        return _repeat(clip, params)

    def _smooth_nvof(self, clip, params, nvof_src=None, src=None, fps=None):
        _record("SmoothFps_NVOF", params=params, fps=fps, vector_width=nvof_src.width,
                vector_height=nvof_src.height)
        if os.environ.get("VS_STANDIN_GPU_FAIL"):
            raise Error("SVSmoothFps: unable to init NVOF")
        return _repeat(clip, params)


class _Resize:
    def Bicubic(self, clip, width, height, src_width=None, src_height=None, **_):
        _record("Bicubic", width=width, height=height, src_width=src_width, src_height=src_height)
        return VideoNode(width, height, clip.num_frames, clip.fps_num, clip.fps_den,
                         lambda n: Frame(width, height))


class _Core:
    def __init__(self):
        self.std = _Std()
        self.svp1 = _Svp1()
        self.svp2 = _Svp2()
        self.resize = _Resize()


core = _Core()

"""The generated VapourSynth script run through the stand-in VapourSynth, the child environment and
the audio attenuation, without the HTTP layer."""

import os
import subprocess
import sys
import tempfile
from pathlib import Path
from types import SimpleNamespace

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "test_support"))
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent))

from sidecar_testing import load_app  # noqa: E402
from svp_fixture import Tools, make_clip  # noqa: E402
import svp_tools  # noqa: E402

BALANCED_SMOOTH_60 = "{rate:{num:60,den:1,abs:true},gpuid:0,algo:23,mask:{area:100},scene:{}}"


@pytest.fixture()
def svp(tmp_path, monkeypatch):
    tools = Tools(tmp_path)
    for name, value in tools.env().items():
        monkeypatch.setenv(name, value)
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))  # the session root made at import
    module = load_app("svp")
    module.tools = tools
    return module


def run_script(svp, tmp_path, script, *args, stdin=b""):
    path = tmp_path / "script.vpy"
    path.write_text(script)
    return subprocess.run([str(svp.tools.vspipe), *args, str(path), "-"], input=stdin, capture_output=True,
                          timeout=120)


def info(svp, tmp_path, **kwargs):
    params = dict(width=320, height=240, fps_num=24, fps_den=1, num_frames=48, target_fps=60)
    params.update(kwargs)
    result = run_script(svp, tmp_path, svp_tools.generate_vspipe_stdin_script(**params), "--info")
    assert result.returncode == 0, result.stderr.decode()
    return result.stdout.decode()


def test_processing_paths_and_parameter_texts(svp, tmp_path):
    tools = svp.tools
    # NVOF path: only the vector source is scaled, to the block grid of 4.
    assert "Width: 320" in info(svp, tmp_path)
    nvof = tools.calls("SmoothFps_NVOF")[0]
    assert nvof["params"] == BALANCED_SMOOTH_60 and nvof["fps"] == 24
    assert tools.calls("Bicubic")[0] == {"call": "Bicubic", "width": 80, "height": 60, "src_width": 320,
                                         "src_height": 240}
    assert [c["path"] for c in tools.calls("LoadPlugin")] == [
        f"{tools.plugins}/libsvpflow1.so", f"{tools.plugins}/libsvpflow2.so"]
    assert not tools.calls("Analyse")
    tools.clear()

    # A side smaller than the block is kept whole.
    info(svp, tmp_path, width=40, height=24, preset="fast")
    assert tools.calls("Bicubic")[0] == {"call": "Bicubic", "width": 4, "height": 24, "src_width": 32,
                                         "src_height": 24}
    tools.clear()

    # Everything on the CPU.
    info(svp, tmp_path, preset="fast", use_nvof=False)
    assert tools.calls("Super")[0]["params"] == "{gpu:0,pel:1,scale:{up:0,down:4}}"
    analyse = tools.calls("Analyse")[0]["params"]
    assert analyse.startswith("{gpu:0,block:{w:32") and "nvof" not in analyse
    assert tools.calls("SmoothFps")[0]["params"] == "{rate:{num:60,den:1,abs:true},algo:23,mask:{area:100},scene:{}}"
    tools.clear()

    # Any custom text takes the classic path; the preset's Analyse text asks for NVOF.
    info(svp, tmp_path, custom_smooth="{algo:2}")
    assert tools.calls("SmoothFps")[0]["params"] == "{rate:{num:60,den:1,abs:true},algo:2}"
    assert tools.calls("Analyse")[0]["params"].startswith("{gpu:1,nvof:1,block:{w:16")
    assert not tools.calls("SmoothFps_NVOF")
    tools.clear()

    # A custom Analyse text is kept as sent on the GPU, and only moved to the CPU without NVOF.
    info(svp, tmp_path, custom_analyse="{gpu:1,nvof:1,block:{w:8}}", custom_smooth="{rate:{num:50,den:1}}")
    assert tools.calls("Analyse")[0]["params"] == "{gpu:1,nvof:1,block:{w:8}}"
    assert tools.calls("SmoothFps")[0]["params"] == "{rate:{num:50,den:1}}"
    tools.clear()
    info(svp, tmp_path, custom_analyse="{gpu:1,nvof:1,block:{w:8}}", use_nvof=False, preset="no-such")
    assert tools.calls("Analyse")[0]["params"] == "{gpu:0,block:{w:8}}"
    assert tools.calls("Super")[0]["params"] == "{gpu:0,pel:2,scale:{up:0,down:2}}"  # balanced
    tools.clear()

    # A graph text replaces the processing: no plug-in is loaded.
    assert "FPS: 24/1" in info(svp, tmp_path, graph_text="smooth = clip")
    assert not tools.calls("LoadPlugin")


def test_parameter_texts_are_data_never_code(svp, tmp_path):
    marker = tmp_path / "ran"
    hostile = f"a\"b'c\\\"\n__import__('os').system('touch {marker}')\n'''"
    info(svp, tmp_path, custom_smooth=hostile, custom_super=hostile + "{gpu:1}", use_nvof=False)
    assert svp.tools.calls("SmoothFps")[0]["params"] == hostile
    assert svp.tools.calls("Super")[0]["params"] == hostile + "{gpu:0}"
    assert not marker.exists()


@pytest.mark.parametrize("script_kind, stride_pad", [("legacy", 0), ("legacy", 3), ("manager", 0), ("manager", 3)])
def test_frame_reader_order_short_input_and_padding(svp, tmp_path, script_kind, stride_pad):
    width, height = 4, 2
    frame_size = width * height * 3 // 2
    if stride_pad:
        svp.tools.set_mode(VS_STANDIN_STRIDE_PAD=str(stride_pad))
    graph = SimpleNamespace(path=str(tmp_path / "graph.vpy"), contents=b"video_in.set_output()\n")

    def run(num_frames, stdin):
        if script_kind == "legacy":
            script = svp_tools.generate_vspipe_stdin_script(width, height, 24, 1, num_frames, 24,
                                                      graph_text="smooth = clip")
        else:
            script = svp.generate_manager_snapshot_stdin_script(graph, width, height, 24, 1, num_frames)
        result = run_script(svp, tmp_path, script, "--requests", "1", "-c", "y4m", stdin=stdin)
        assert result.returncode == 0, result.stderr.decode()
        header, body = result.stdout.split(b"\n", 1)
        assert header.startswith(b"YUV4MPEG2 W4 H2 F24:1")
        frames = body.split(b"FRAME\n")[1:]
        return [f for f in frames]

    first, second = bytes(range(1, frame_size + 1)), bytes(range(101, 101 + frame_size))
    # Three frames declared, two and a half supplied: the short read repeats the last whole frame.
    assert run(3, first + second + b"\x09" * 5) == [first, second, second]
    # Nothing supplied: one frame of zero bytes.
    assert run(1, b"") == [bytes(frame_size)]


def test_child_environment(svp, monkeypatch):
    for name in ("LD_PRELOAD", "PKG_CONFIG_PATH", "USER", "DISPLAY", "XDG_RUNTIME_DIR", "TESSARA_VS_PYTHON"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("PATH", "/opt/venv/bin::/usr/bin:/opt/tools")
    monkeypatch.setenv("HOME", "/home/someone")
    monkeypatch.setenv("LD_LIBRARY_PATH", "/opt/lib")
    monkeypatch.setenv("TESSARA_VS_PLUGIN_PATH", "")
    monkeypatch.setenv("VIRTUAL_ENV", "/opt/venv")
    env = svp.get_clean_env()
    assert env["PATH"] == "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin:/opt/venv/bin:/opt/tools"
    assert env["HOME"] == "/home/someone" and env["USER"] == "user" and env["DISPLAY"] == ":0"
    assert env["LD_LIBRARY_PATH"] == "/opt/lib" and "LD_PRELOAD" not in env
    import os
    assert env["XDG_RUNTIME_DIR"] == f"/run/user/{os.getuid()}"
    assert env["TESSARA_VSPIPE"] == str(svp.tools.vspipe)
    assert "TESSARA_VS_PLUGIN_PATH" not in env and "VIRTUAL_ENV" not in env


@pytest.mark.parametrize("peak, gain", [(0.944, -1.5), (0.316, 0.0), (1.0, -2.0)])
def test_audio_gain(svp, tmp_path, peak, gain):
    clip = make_clip(tmp_path / "tone.mkv", seconds=1, size="64x48", peak=peak)
    assert svp_tools.detect_audio_gain(clip) == pytest.approx(gain, abs=0.15)


def test_vspipe_check_is_remembered_per_program_file(svp, tmp_path, monkeypatch):
    runs = tmp_path / "vspipe-runs"
    program = tmp_path / "counting-vspipe"

    def install(exit_code=None):
        last = f"exit {exit_code}" if exit_code is not None else f"exec '{svp.tools.vspipe}' \"$@\""
        staged = tmp_path / ".staged"
        staged.write_text(f"#!/bin/sh\necho run >> '{runs}'\n{last}\n")
        staged.chmod(0o755)
        os.replace(staged, program)

    def count():
        return len(runs.read_text().splitlines()) if runs.exists() else 0

    monkeypatch.setenv("TESSARA_VSPIPE", str(program))
    install()
    assert [svp.check_vspipe(), svp.check_vspipe(), count()] == [True, True, 1]
    install()  # a new program file at the same path is asked again
    assert [svp.check_vspipe(), svp.check_vspipe(), count()] == [True, True, 2]
    monkeypatch.setenv("LD_LIBRARY_PATH", str(tmp_path))  # so is one under another child environment
    assert [svp.check_vspipe(), count()] == [True, 3]
    install(exit_code=1)  # a failure is never remembered
    assert [svp.check_vspipe(), svp.check_vspipe(), count()] == [False, False, 5]


def test_session_start_takes_the_open_source_reading_while_the_file_is_unchanged(svp, tmp_path, monkeypatch):
    clip = make_clip(tmp_path / "clip.mkv", seconds=1, size="64x48")
    probes = []
    real_probe = svp.get_video_info
    monkeypatch.setattr(svp, "get_video_info", lambda path: probes.append(path) or real_probe(path))
    monkeypatch.setattr(svp, "load_manager_snapshot", lambda graph: graph)
    monkeypatch.setattr(svp, "_probe_manager_graph", lambda snapshot, info, vspipe: (64, 48, (24, 1)))
    monkeypatch.setattr(svp, "Fmp4SessionProcessor",
                        lambda session, build, ffmpeg, vspipe, env: SimpleNamespace(start=lambda: session))
    request = SimpleNamespace(graph=SimpleNamespace(path=str(tmp_path / "g.vpy"), contents=b""),
                              file_path=str(clip), start_position=0.0)

    def start(metadata):
        probes.clear()
        svp.start_processing_session(SimpleNamespace(graph=request.graph, file_path=str(clip), metadata=metadata))
        return len(probes)

    def open_session():
        probes.clear()
        metadata = svp.processing_session_metadata(request)
        assert metadata.source_fps == 24 and len(probes) == 1
        return metadata

    metadata = open_session()
    assert start(metadata) == 0  # the open's own start
    assert start(metadata) == 1  # a later start (a seek) reads the source again

    metadata = open_session()
    info = os.stat(clip)
    os.utime(clip, ns=(info.st_atime_ns, info.st_mtime_ns + 1_000_000))
    assert start(metadata) == 1  # the file changed after the open

    other = open_session()
    open_session()
    assert start(other) == 1  # another open's reading is never taken

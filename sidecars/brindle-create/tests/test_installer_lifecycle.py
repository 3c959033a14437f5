"""Set-up lifecycle with stand-in commands: states, refusals, reuse, cancellation and locks."""

import json
import os
import platform
import subprocess
import sys
import time
from pathlib import Path

import pytest

from installer_fixture import (CORE_NODES, STANDIN_COMFYUI, STANDIN_TORCH, FakeRunner, Addon, addon_with_server,
                               finish, make_installer, node_pack, sha, write_files)
import installer
import setup_environment
import setup_files

BASE = [1, 2, 3, 7, 8, 9]


@pytest.fixture
def env(tmp_path):
    addon, server = addon_with_server(tmp_path)
    yield addon, server, tmp_path / "state"
    server.close()


def run_setup(addon, state, runner=None, **options):
    runner = runner or FakeRunner()
    inst = make_installer(addon, state, runner=runner)
    inst.start(dict({"runtime": "cpu", "profile": "base"}, **options))
    return inst, finish(inst), runner


def test_setup_ends_ready_and_a_second_start_fetches_nothing(env, monkeypatch, capfd):
    addon, server, state = env
    monkeypatch.setenv("HF_TOKEN", "from-the-environment")
    inst, status, runner = run_setup(addon, state, hf_token="hf-typed-secret", civitai_api_key="cv-typed-secret")
    assert (status["state"], status["phase"], status["progress"], status["error"]) == ("ready", "ready", 1, None)
    assert status["ready"] is True and status["running"] is False
    total = sum(len(addon.models[r]) for r in BASE)
    assert (status["downloaded_bytes"], status["total_bytes"], status["completed_files"], status["total_files"]) == \
        (total, total, 6, 6)

    receipt = json.loads((state / "ready.json").read_text())
    assert receipt["manifest"] == sha((addon.folder / "runtime.json").read_bytes())
    assert (receipt["runtime"], receipt["profile"], receipt["capability_check"]) == ("cpu", "base", True)
    assert sorted(receipt["models"]) == sorted(addon.key(r) for r in BASE)
    for row in BASE:
        place = inst.backend_root / "models" / addon.key(row)
        assert place.read_bytes() == addon.models[row]
        assert receipt["models"][addon.key(row)]["path"] == str(place)
    # Verified model partials became the models; source archives stay for reuse.
    assert sorted(p.name for p in (state / "downloads").iterdir()) == \
        sorted(f"{addon.manifest['comfyui']['sha256']}.part" if i == 0 else
               f"{addon.manifest['node_packs'][i - 1]['sha256']}.part" for i in range(9))
    assert (state / "workflow.json").read_text() == '{"graph": "base"}\n'
    assert not (inst.backend_root / "extra_model_paths.yaml").exists()
    assert json.loads((inst.venv_dir / ".brindle-create-env.json").read_text()) == {"runtime": "cpu"}
    assert (inst.backend_dir / "constraints.txt").read_text() == \
        "torch==2.9.1\ntorchvision==0.24.1\ntorchaudio==2.9.1\ncomfyui-frontend-package==1.53.6\n"

    # Without a bundled lock the plain commands run after the warning line.
    assert "[Addon] No pinned package lock for addon 'brindle-create'; installing unpinned packages" in capfd.readouterr().err
    pips = [c[c.index("pip") + 1:] for c in runner.calls if "pip" in c]
    assert pips[0][:2] == ["install", "--upgrade"] and pips[0][-3:] == ["pip", "setuptools", "wheel"]
    assert pips[1][-3:] == ["torch==2.9.1", "torchvision==0.24.1", "torchaudio==2.9.1"]
    assert pips[-1] == ["check"]
    assert all("--only-binary=:all:" in p for p in pips if p[0] == "install")

    # No credential reaches a command, a child environment or the stored status.
    for text in [json.dumps(runner.calls), json.dumps(runner.envs), (state / "setup.json").read_text()]:
        assert "typed-secret" not in text and "from-the-environment" not in text

    requests = len(server.requests)
    inst.start({"runtime": "cpu", "profile": "base"})
    assert finish(inst)["state"] == "ready"
    assert len(server.requests) == requests

    # One changed byte of the manifest breaks the receipt; a new controller sees an error.
    manifest = addon.folder / "runtime.json"
    manifest.write_bytes(manifest.read_bytes().replace(b'"version": 1', b'"version": 2', 1))
    assert make_installer(addon, state, runner=runner).ready() is False
    reopened = make_installer(addon, state, runner=runner).status()
    assert (reopened["state"], reopened["phase"], reopened["error"]) == ("error", "verify", installer.CHANGED)


def test_status_file_is_replaced_through_tmp_in_the_documented_format(env, monkeypatch):
    addon, _, state = env
    moves = []
    real_replace = os.replace
    monkeypatch.setattr(installer.os, "replace", lambda a, b: (moves.append((str(a), str(b))), real_replace(a, b)))
    inst, status, _ = run_setup(addon, state)
    assert (str(state / "setup.json.tmp"), str(state / "setup.json")) in moves
    text = (state / "setup.json").read_text()
    stored = json.loads(text)
    assert text == json.dumps(stored, indent=2) + "\n"
    assert list(stored)[:3] == ["state", "phase", "runtime"] and stored["disk"]["required_bytes"] > 0
    assert not list(state.glob("*.tmp"))


def test_start_while_running_starts_nothing(env):
    addon, _, state = env
    runner = FakeRunner(hold_on="venv")
    inst = make_installer(addon, state, runner=runner)
    first = inst.start({"runtime": "cpu", "profile": "base"})
    assert first["running"] is True and first["state"] == "installing"
    assert runner.holding.wait(60)
    thread = inst._thread
    again = inst.start({"runtime": "cuda", "profile": "all"})
    assert inst._thread is thread and (again["runtime"], again["profile"]) == ("cpu", "base")
    runner.hold.set()
    assert finish(inst)["state"] == "ready"


@pytest.mark.skipif(platform.system() != "Linux" or platform.machine() != "x86_64", reason="x86-64 Linux")
@pytest.mark.parametrize("options, message", [
    ({"runtime": "mps"}, "This runtime is unavailable on this OS and architecture. Select one of: cuda, cpu"),
    ({"profile": "fast"}, "Unknown model profile. Select base, workflow, or all."),
    ({"model_root": "/nonexistent/models"}, "The model folder does not exist. Choose the existing ComfyUI models folder."),
])
def test_option_refusals(env, options, message):
    addon, _, state = env
    inst = make_installer(addon, state, runner=FakeRunner())
    with pytest.raises(installer.SetupError) as refused:
        inst.start(options)
    assert (str(refused.value), refused.value.status_code) == (message, 400)
    assert inst.status()["state"] == "idle" and inst._thread is None


@pytest.mark.parametrize("stored", ["installing", "cancelling"])
def test_interrupted_setup_is_cancelled_at_construction(env, stored):
    addon, _, state = env
    installer.write_json(state / "setup.json", {"state": stored, "phase": "models", "profile": "all"})
    status = make_installer(addon, state).status()
    assert (status["state"], status["phase"], status["error"]) == ("cancelled", "interrupted", installer.INTERRUPTED)
    assert (status["profile"], status["runtime"], status["progress"]) == ("all", "cpu", 0)


def alive(pid):
    try:
        return Path(f"/proc/{pid}/stat").read_text().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def test_cancel_during_a_command_stops_its_whole_tree_and_keeps_partials(env, tmp_path):
    addon, _, state = env
    pids = tmp_path / "pids"
    standin = tmp_path / "slow-python"
    standin.write_text(f"#!/bin/sh\nsleep 300 &\necho $$ $! > {pids}.tmp\nmv {pids}.tmp {pids}\nsleep 300\n")
    standin.chmod(0o755)
    partial = state / "downloads" / f"{addon.model(1)['sha256']}.part"
    partial.parent.mkdir(parents=True)
    partial.write_bytes(addon.models[1][:1000])

    inst = make_installer(addon, state, python_candidates=[[str(standin)]])
    inst.start({"runtime": "cpu", "profile": "base"})
    deadline = time.monotonic() + 60
    while not pids.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    tree = [int(p) for p in pids.read_text().split()]
    assert all(alive(p) for p in tree)
    assert inst.cancel()["state"] == "cancelling"
    status = finish(inst)
    assert (status["state"], status["error"]) == ("cancelled", setup_files.CANCELLED)
    assert not any(alive(p) for p in tree)
    assert partial.read_bytes() == addon.models[1][:1000]


def test_existing_models_are_reused_or_preserved(env):
    addon, server, state = env
    inst, status, _ = run_setup(addon, state)
    assert status["state"] == "ready"
    # With every record gone, files in place are checked and kept, never fetched again.
    (state / "ready.json").unlink()
    (state / "verified-models.json").unlink()
    for row in BASE:
        del server.files[f"/models/{row}/{addon.model(row)['filename'].rsplit('/', 1)[-1]}"]
    inst, status, _ = run_setup(addon, state)
    assert status["state"] == "ready", status["error"]
    assert sorted(json.loads((state / "verified-models.json").read_text())) == sorted(addon.key(r) for r in BASE)

    place = inst.backend_root / "models" / addon.key(2)
    place.write_bytes(b"the user's own file")
    inst, status, _ = run_setup(addon, state)
    assert (status["state"], status["error"]) == ("error", (
        f"A conflicting existing model was preserved: {addon.key(2)}. Move the file aside before Retry "
        "or choose a different models folder."))
    assert place.read_bytes() == b"the user's own file"
    assert inst.ready() is False


def test_model_root_is_used_in_place_and_named_only_while_selected(env, tmp_path):
    addon, server, state = env
    root = tmp_path / "my models"
    write_files(root, {addon.key(r): addon.models[r] for r in BASE})
    inst, status, _ = run_setup(addon, state, model_root=str(root))
    assert status["state"] == "ready" and status["model_root"] == str(root)
    assert not any(p.startswith("/models/") for p, _ in server.requests)
    extra = json.loads((inst.backend_root / "extra_model_paths.yaml").read_text())
    folders = sorted({addon.model(r)["folder"] for r in BASE})
    assert extra == {"brindle_create_reuse": dict({"base_path": str(root)}, **{f: f for f in folders})}
    receipt = json.loads((state / "ready.json").read_text())
    assert receipt["models"][addon.key(1)]["path"] == str(root / addon.key(1))

    inst, status, _ = run_setup(addon, state)
    assert status["state"] == "ready" and status["model_root"] is None
    assert not (inst.backend_root / "extra_model_paths.yaml").exists()
    assert (inst.backend_root / "models" / addon.key(1)).read_bytes() == addon.models[1]


def test_differing_model_in_model_root_found_late_is_preserved(env, tmp_path):
    addon, _, state = env
    root = tmp_path / "models"
    root.mkdir()
    inst = make_installer(addon, state, runner=FakeRunner())
    inst._status["model_root"] = str(root)
    write_files(root, {addon.key(3): b"different"})
    with pytest.raises(installer.SetupError) as refused:
        inst._install_model(addon.model(3), 0, 1)
    assert str(refused.value) == (f"The selected existing model differs from the catalog: {addon.key(3)}. It was "
                                  "preserved. Choose another folder or move it aside before Retry.")
    assert (root / addon.key(3)).read_bytes() == b"different"


def test_too_little_space_names_both_numbers(env):
    addon, server, state = env
    inst = make_installer(addon, state, runner=FakeRunner(), disk_free=lambda path: 1234)
    inst.start({"runtime": "cpu", "profile": "base"})
    status = finish(inst)
    required = 17179869184 + sum(len(addon.models[r]) for r in BASE)
    assert status["error"] == (f"Insufficient free disk space: setup requires {required} bytes including the "
                               "environment reserve; 1234 bytes are available.")
    assert status["disk"] == {"required_bytes": required, "available_bytes": 1234}
    assert server.requests == []


PIP_OUTPUT = "x" * 7000 + " token=abc123 hf-typed-secret tail"


@pytest.mark.parametrize("runner, message", [
    (FakeRunner(fail_on="torch==2.9.1", fail_output=PIP_OUTPUT),
     "Runtime setup failed:\n" + "x" * (6000 - len(" token=abc123 hf-typed-secret tail")) + " [redacted] [redacted] tail"),
    (FakeRunner(missing=["SeedNode", "BlehSetSamplerPreset"]),
     "Required node types are missing: BlehSetSamplerPreset, SeedNode"),
], ids=["pip output tail", "missing nodes"])
def test_command_failures(env, runner, message):
    addon, _, state = env
    inst, status, _ = run_setup(addon, state, runner=runner, hf_token="hf-typed-secret")
    assert (status["state"], status["error"]) == ("error", message)
    if "missing" in message:
        assert status["missing_nodes"] == ["BlehSetSamplerPreset", "SeedNode"] and status["phase"] == "verify"


LOCK = """# Hash-pinned packages of the managed runtime
# [tools]
pip==23.0.1 --hash=sha256:{h}
# [runtime]
torch==2.9.1 --hash=sha256:{h}
torchvision==0.24.1 --hash=sha256:{h}
torchaudio==2.9.1 --hash=sha256:{h}
# [requirements]
numpy==2.0.0 --hash=sha256:{h}
""".format(h="a" * 64)


def test_locked_installs_and_sam2(tmp_path):
    sam2 = {"setup.py": b"# stand-in\n"}
    addon, server = addon_with_server(tmp_path, pack_files={"brindlenodes": {
        "requirements.txt": b"# packs\nnumpy>=1.26\n\ngit+https://github.com/owner/sam2\nNumPy>=1.26\n"}})
    try:
        data = __import__("installer_fixture").source_tree("sam2-x", sam2)
        server.files["/sam2.tar.gz"] = data
        addon.manifest["sam2"].update(repo="owner/sam2", url=server.url("/sam2.tar.gz"), sha256=sha(data),
                                      size=len(data))
        addon.write()
        (addon.folder / "locks").mkdir()
        (addon.folder / "locks" / "cpu-base.lock").write_text(LOCK)
        inst, status, runner = run_setup(addon, tmp_path / "state")
        assert status["state"] == "ready", status["error"]
        pips = [c[c.index("pip") + 1:] for c in runner.calls if "pip" in c]
        installs = [p for p in pips if p[0] == "install"]
        assert all("--upgrade" not in p for p in installs)
        assert [p[-1].rsplit("/", 1)[-1] for p in installs[:3]] == \
            ["locked-tools.txt", "locked-runtime.txt", "locked-requirements.txt"]
        assert all("--require-hashes" in p for p in installs[:3])
        assert installs[3][:3] == ["install", "--no-deps", "--no-build-isolation"]
        assert installs[3][-1] == str(inst.backend_dir / "sam2")
        assert (inst.backend_dir / "requirements.txt").read_text() == "numpy>=1.26\nNumPy>=1.26\n"
        assert (inst.backend_dir / "locked-requirements.txt").read_text().startswith("numpy==2.0.0 --hash=")

        (addon.folder / "locks" / "cpu-base.lock").write_text(LOCK.replace("numpy", "scipy"))
        inst, status, _ = run_setup(addon, tmp_path / "state2")
        assert status["error"] == "An upstream requirement is unpinned or unsafe: numpy>=1.26"
    finally:
        server.close()


@pytest.mark.parametrize("line", ["git+https://example.invalid/pkg", "-e .", "--index-url http://x", "http://x/p.whl"])
def test_unsafe_requirement_lines(tmp_path, line):
    addon = Addon(tmp_path / "addon")
    inst = make_installer(addon, tmp_path / "state")
    write_files(tmp_path / "tree", {"requirements.txt": f"ok==1\n{line}\n".encode()})
    with pytest.raises(installer.SetupError, match="An upstream requirement is unpinned or unsafe: "):
        inst._collect_requirements([(None, tmp_path / "tree", "x")])


def run_script(script, tmp_path, *args, cwd=None):
    env = dict(os.environ, PYTHONPATH=str(tmp_path / "site"))
    done = subprocess.run([sys.executable, "-c", script, *args], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=120)
    return done.returncode, done.stdout + done.stderr


def frontend_distribution(site, script_text):
    info = "comfyui_frontend_package-1.53.6.dist-info"
    asset = "comfyui_frontend_package/static/assets/api-1a2b.js"
    write_files(site, {asset: script_text.encode(),
                       f"{info}/METADATA": b"Metadata-Version: 2.1\nName: comfyui-frontend-package\nVersion: 1.53.6\n",
                       f"{info}/RECORD": f"{asset},,\n{info}/METADATA,,\n".encode()})


def test_frontend_and_capability_scripts_against_stand_ins(tmp_path):
    site = tmp_path / "site"
    write_files(site, STANDIN_TORCH)
    frontend_distribution(site, "const u = api_base + '/api';")
    assert run_script(setup_environment.FRONTEND_CHECK, tmp_path) == (0, "")
    (site / "comfyui_frontend_package/static/assets/api-1a2b.js").write_text("const u = '/api';")
    code, output = run_script(setup_environment.FRONTEND_CHECK, tmp_path)
    assert code != 0 and "The installed ComfyUI frontend lacks scoped API base support." in output

    backend = tmp_path / "ComfyUI"
    write_files(backend, STANDIN_COMFYUI)
    write_files(backend / "custom_nodes" / "pack", node_pack(["SeedNode"]))
    required = json.dumps(["SeedNode", "VAELoader", "Absent"])
    code, output = run_script(setup_environment.CAPABILITY_CHECK, tmp_path, "cpu", required, cwd=backend)
    line = [l for l in output.splitlines() if l.startswith(setup_environment.CAPABILITY_PREFIX)]
    assert code == 0 and json.loads(line[-1][len(setup_environment.CAPABILITY_PREFIX):]) == \
        {"nodes": ["SeedNode", "VAELoader"], "missing": ["Absent"]}
    assert "VAELoader" in CORE_NODES
    code, output = run_script(setup_environment.CAPABILITY_CHECK, tmp_path, "cuda", required, cwd=backend)
    assert code != 0 and "CUDA is unavailable. Check your NVIDIA driver or select CPU." in output


def test_command_past_its_limit_is_stopped(env, tmp_path):
    addon, _, state = env
    standin = tmp_path / "hung-python"
    standin.write_text("#!/bin/sh\nsleep 300\n")
    standin.chmod(0o755)
    inst = make_installer(addon, state, python_candidates=[[str(standin)]], check_limit=0.5)
    inst.start({"runtime": "cpu", "profile": "base"})
    status = finish(inst)
    assert (status["state"], status["error"]) == ("error", "A runtime setup command timed out. Retry after checking "
                                                            "available disk space and network access.")

#!/usr/bin/env python3
"""Studio set-up: the installer's verified model download and source unpacking beside the tools.

1. A model of MODEL_MIB MiB served over loopback HTTPS (a separate server process, CA made here):
   the installer's `download` (stream to disk, SHA-256, flush and sync) in a child process whose
   resident growth is measured, against `curl` then `sha256sum` of the same file in the same run.
2. A gzip-compressed tar archive of ARCHIVE_FILES files: the installer's `unpack_archive` against
   `tar -xzf`.

Usage: /usr/bin/python3 bench/studio_setup.py [model MiB, default 512] [archive files, default 5000]
"""

import hashlib
import http.server
import io
import json
import os
import resource
import statistics
import shutil
import ssl
import subprocess
import sys
import tarfile
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROUNDS = 3
ADDON = HERE.parent / "sidecars" / "brindle-create"
sys.path.insert(0, str(ADDON / "tests"))
sys.path.insert(0, str(ADDON))


def serve(folder, cert, key, port_file):
    """The file server: streams files of `folder` over TLS until killed."""

    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=folder, **kwargs)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    Path(port_file + ".tmp").write_text(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


def measure_download(state, url, digest, size, ca):
    """Runs in a child: one installer download; prints seconds and resident growth in bytes."""
    import installer

    addon = Path(state) / "addon"
    addon.mkdir(parents=True, exist_ok=True)
    for name in ("runtime.json", "model_sources.json"):
        shutil.copy(ADDON / name, addon / name)
    inst = installer.Installer(Path(state) / "state", addon_root=addon, extra_ca_file=ca)
    before = rss_bytes()
    started = time.monotonic()
    inst.download({"filename": "model.bin", "url": url, "sha256": digest, "size": int(size)})
    elapsed = time.monotonic() - started
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"seconds": elapsed, "growth": peak - before}))


def rss_bytes():
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    return 0


def timed(argv, **kwargs):
    started = time.monotonic()
    subprocess.run(argv, check=True, **kwargs)
    return time.monotonic() - started


def main():
    model_mib = int(sys.argv[1]) if len(sys.argv) > 1 else 512
    archive_files = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
    from installer_fixture import certificates
    import installer

    with tempfile.TemporaryDirectory(prefix="studio-setup-bench-") as tmp:
        tmp = Path(tmp)
        ca, cert, key = certificates(tmp / "certs")
        served = tmp / "served"
        served.mkdir()
        model = served / "model.bin"
        digest = hashlib.sha256()
        with open(model, "wb") as out:
            block = os.urandom(1 << 20)
            for i in range(model_mib):
                piece = block[:-4] + i.to_bytes(4, "big")
                out.write(piece)
                digest.update(piece)
        digest = digest.hexdigest()
        size = model.stat().st_size

        port_file = str(tmp / "port")
        server = subprocess.Popen([sys.executable, __file__, "--serve", str(served), cert, key, port_file])
        try:
            while not os.path.exists(port_file):
                time.sleep(0.05)
            url = f"https://127.0.0.1:{Path(port_file).read_text()}/model.bin"

            # Interleaved rounds; the medians are compared, since the machine's load moves between runs.
            rounds = {"curl": [], "sha": [], "sync": [], "ours": [], "growth": []}
            for _ in range(ROUNDS):
                curl_out = tmp / "curl.bin"
                rounds["curl"].append(timed(["curl", "-s", "--cacert", ca, "-o", str(curl_out), url]))
                rounds["sha"].append(timed(["sha256sum", str(curl_out)], stdout=subprocess.DEVNULL))
                rounds["sync"].append(timed(["sync", str(curl_out)]))
                curl_out.unlink()
                child = subprocess.run([sys.executable, __file__, "--download", str(tmp / "dl"), url, digest,
                                        str(size), ca], check=True, capture_output=True, text=True)
                result = json.loads(child.stdout)
                rounds["ours"].append(result["seconds"])
                rounds["growth"].append(result["growth"])
                shutil.rmtree(tmp / "dl", ignore_errors=True)
        finally:
            server.terminate()
            server.wait()
        model.unlink()

        archive = tmp / "source.tar.gz"
        with tarfile.open(archive, "w:gz") as tar:
            for i in range(archive_files):
                data = (f"# file {i}\n" * (1 + i % 40)).encode()
                info = tarfile.TarInfo(f"src-0123abc/pkg{i // 100}/mod{i}.py")
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
        tar_dir = tmp / "tar"
        tar_dir.mkdir()
        tar_seconds = timed(["tar", "-xzf", str(archive), "-C", str(tar_dir)])
        ours_dir = tmp / "ours"
        ours_dir.mkdir()
        started = time.monotonic()
        installer.unpack_archive(archive, ours_dir)
        unpack_seconds = time.monotonic() - started

    mib = size / (1 << 20)
    curl, sha, sync, ours = (statistics.median(rounds[k]) for k in ("curl", "sha", "sync", "ours"))
    tools = curl + sha
    print(f"load average {os.getloadavg()[0]:.1f}, {os.cpu_count()} cores, medians of {ROUNDS} interleaved rounds")
    print(f"download {mib:.0f} MiB: installer {ours:.2f} s ({mib / ours:.0f} MiB/s), "
          f"curl {curl:.2f} s + sha256sum {sha:.2f} s = {tools:.2f} s (sync afterwards {sync:.2f} s); "
          f"ratio {ours / tools:.2f} (target 1.5), counting the sync the installer does {ours / (tools + sync):.2f}; "
          f"resident growth at most {max(rounds['growth']) / (1 << 20):.1f} MiB (target 64)")
    print(f"unpack {archive_files} files: installer {unpack_seconds:.2f} s, tar -xzf {tar_seconds:.2f} s; "
          f"ratio {unpack_seconds / tar_seconds:.2f} (target 3)")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--serve":
        serve(*sys.argv[2:6])
    elif len(sys.argv) > 1 and sys.argv[1] == "--download":
        measure_download(*sys.argv[2:7])
    else:
        main()

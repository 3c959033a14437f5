"""Resumable, verified downloads against a loopback HTTPS server, and credential handling."""

import pytest

from installer_fixture import Addon, HttpsServer, make_installer, sha
import installer

DATA = bytes(range(256)) * 40  # 10,240 bytes
NAME = "model.safetensors"


@pytest.fixture
def env(tmp_path):
    server = HttpsServer(tmp_path / "certs")
    addon = Addon(tmp_path / "addon", server.url())
    inst = make_installer(addon, tmp_path / "state", hub_host=f"127.0.0.1:{server.port}",
                          civitai_host="civitai.invalid")
    yield server, inst
    server.close()


def item(server, path="/m", data=DATA, **extra):
    entry = {"filename": NAME, "url": server.url(path), "sha256": sha(data), "size": len(data)}
    entry.update(extra)
    return entry


def partial_of(inst, data=DATA):
    inst.downloads_dir.mkdir(parents=True, exist_ok=True)
    return inst.downloads_dir / f"{sha(data)}.part"


def fails(inst, entry, message):
    with pytest.raises(installer.SetupError) as failure:
        inst.download(entry)
    assert str(failure.value) == message
    return failure.value


def test_fresh_and_resumed_downloads(env):
    server, inst = env
    server.files["/m"] = DATA
    assert inst.download(item(server)).read_bytes() == DATA
    assert "Range" not in server.requests[-1][1]

    partial = partial_of(inst)
    partial.write_bytes(DATA[:4000])
    assert inst.download(item(server)).read_bytes() == DATA
    assert server.requests[-1][1]["Range"] == "bytes=4000-"
    assert server.requests[-1][1]["User-Agent"] == "BrindleCreate/1"


def test_complete_partial_is_used_or_removed_without_a_request(env):
    server, inst = env
    partial = partial_of(inst)
    partial.write_bytes(DATA)
    assert inst.download(item(server)) == partial
    partial.write_bytes(DATA[:-1] + b"x")
    fails(inst, item(server),
          f"Checksum mismatch for {NAME}. The invalid partial was removed; Retry downloads it again.")
    assert not partial.exists()
    assert server.requests == []


def test_served_body_with_a_wrong_digest_is_removed(env):
    server, inst = env
    server.files["/m"] = DATA[:-1] + b"x"
    fails(inst, item(server), f"Checksum mismatch for {NAME}. The invalid partial was removed; Retry downloads it again.")
    assert not partial_of(inst).exists()


def test_range_ignored_restarts_from_zero(env):
    server, inst = env
    server.routes["/m"] = lambda h: h.reply(200, DATA)
    partial_of(inst).write_bytes(b"garbage!" * 100)
    assert inst.download(item(server)).read_bytes() == DATA


@pytest.mark.parametrize("content_range", [f"bytes 10-{len(DATA) - 1}/{len(DATA)}",
                                           f"bytes 100-{len(DATA) - 1}/{len(DATA) + 5}",
                                           "bytes 100-200"])
def test_bad_resume_range(env, content_range):
    server, inst = env
    server.routes["/m"] = lambda h: h.reply(206, DATA[100:], {"Content-Range": content_range})
    partial_of(inst).write_bytes(DATA[:100])
    fails(inst, item(server), f"The provider returned an invalid resume range for {NAME}.")
    assert partial_of(inst).read_bytes() == DATA[:100]


def test_body_beyond_the_catalogue_size_is_removed(env):
    server, inst = env
    server.files["/m"] = DATA + b"more"
    fails(inst, item(server), f"Download exceeds the catalog size for {NAME}.")
    assert not partial_of(inst).exists()


def test_short_bodies_keep_the_partial(env):
    server, inst = env

    def short(handler):
        handler.send_response(200)
        handler.send_header("Content-Length", str(len(DATA)))
        handler.end_headers()
        handler.wfile.write(DATA[:3000])
        handler.close_connection = True

    server.routes["/m"] = short
    with pytest.raises(installer.SetupError) as failure:
        inst.download(item(server))
    text = str(failure.value)
    assert text.startswith(f"Download failed for {NAME}: ") and text.endswith(". Partial bytes remain for Retry.")
    assert len([r for r in server.requests if r[0] == "/m"]) == 3
    assert partial_of(inst).stat().st_size == 3000


@pytest.mark.parametrize("status, requests, message", [
    (503, 3, f"The provider repeatedly refused {NAME}. Partial bytes remain for Retry."),
    (429, 3, f"The provider repeatedly refused {NAME}. Partial bytes remain for Retry."),
    (404, 1, f"Download failed for {NAME} (HTTP 404). Retry after the provider is available."),
    (401, 1, f"Access denied for {NAME}. Check the Hugging Face token and your account's model permissions, then Retry."),
    (204, 1, f"Unexpected download response for {NAME}."),
])
def test_http_statuses(env, status, requests, message):
    server, inst = env
    server.routes["/m"] = lambda h: h.reply(status, b"" if status == 204 else b"no")
    waits = []
    inst._cancel.wait = lambda seconds: waits.append(seconds)
    inst.retry_waits = (1.0, 2.0)
    fails(inst, item(server), message)
    assert len(server.requests) == requests
    assert waits == [1.0, 2.0][:requests - 1]


def test_access_denied_elsewhere_names_civitai(env):
    server, inst = env
    server.routes["/m"] = lambda h: h.reply(403, b"no")
    fails(inst, item(server) | {"url": server.url("/m", host="localhost")},
          f"Access denied for {NAME}. Check the Civitai token and your account's model permissions, then Retry.")


def test_redirects_and_credentials(env, tmp_path):
    server, inst = env
    other = HttpsServer(tmp_path / "certs")
    plain = HttpsServer(tmp_path / "certs", tls=False)
    try:
        other.files["/m"] = DATA
        plain.files["/m"] = DATA
        server.files["/same"] = DATA
        inst._credentials = {"hf_token": "hf-secret-1", "civitai_api_key": "cv-secret-2"}

        def redirect(to):
            return lambda h: h.reply(302, b"", {"Location": to})

        server.routes["/to-same"] = redirect("/same")
        server.routes["/to-host"] = redirect(server.url("/same", host="localhost"))
        server.routes["/to-port"] = redirect(other.url("/m"))
        server.routes["/to-http"] = redirect(plain.url("/m"))

        inst.download(item(server, "/to-same"))
        assert [h.get("Authorization") for _, h in server.requests] == ["Bearer hf-secret-1"] * 2
        for path, seen in (("/to-host", server), ("/to-port", other)):
            partial_of(inst).unlink()
            inst.download(item(server, path))
            assert seen.requests[-1][1].get("Authorization") is None
        partial_of(inst).unlink()
        fails(inst, item(server, "/to-http"), "The download provider returned an unsafe redirect.")
        assert plain.requests == []
        # Hosts other than the two providers never see a credential.
        inst.download(item(other, "/m"))
        assert other.requests[-1][1].get("Authorization") is None
    finally:
        other.close()
        plain.close()


@pytest.mark.parametrize("text, secrets_, expected", [
    ("GET https://h/x?token=abc123&x=1 failed", (), "GET https://h/x?[redacted]&x=1 failed"),
    ("Authorization: Bearer abc.def ok", (), "Authorization: [redacted] ok"),
    ("api_key=1 API-KEY=2 apikey=3", (), "[redacted] [redacted] [redacted]"),
    ("the key s3cr3t leaked", ("s3cr3t",), "the key [redacted] leaked"),
    ("nothing here", ("",), "nothing here"),
])
def test_redaction(text, secrets_, expected):
    assert installer.redact(text, secrets_) == expected


def test_child_environment_drops_secrets_and_pip_settings(env, monkeypatch):
    _, inst = env
    for name, value in {"HF_TOKEN": "t", "My_Api_Key": "k", "DB_PASSWORD": "p", "CLIENT_SECRET": "s",
                        "PIP_INDEX_URL": "http://elsewhere", "PYTHONPATH": "/x", "PYTHONHOME": "/y",
                        "KEEP_ME": "1"}.items():
        monkeypatch.setenv(name, value)
    child = inst.child_environment()
    for gone in ("HF_TOKEN", "My_Api_Key", "DB_PASSWORD", "CLIENT_SECRET", "PIP_INDEX_URL", "PYTHONPATH", "PYTHONHOME"):
        assert gone not in child
    assert child["KEEP_ME"] == "1"
    assert child["PYTHONNOUSERSITE"] == "1" and child["SAM2_BUILD_CUDA"] == "0"
    assert child["PIP_NO_INPUT"] == "1" and child["PIP_DISABLE_PIP_VERSION_CHECK"] == "1"
    assert child["PIP_CACHE_DIR"] == str(inst.backend_dir / "cache" / "pip")
    assert child["HF_HOME"] == str(inst.backend_dir / "cache" / "huggingface")

"""The studio gateway under real uvicorn beside the fake backend: routes and prefixes, local answers,
forwarding with its narrowing and uploads, and the post-processing of the backend's replies."""

import json
import re

import httpx
import pytest

from studio_fixture import SIMPLE_PROMPT, backend, connected, run, served, studio  # noqa: F401
from sidecar_testing import request  # noqa: E402  (on the path once studio_fixture is loaded)
from studio_gateway import STREAM_GROUP, address_cuts, comfy_api_wait, rewrite_asset, spliced, SCRIPT_ADDRESS

OTHER = "B" * 43


@pytest.fixture
def gate(connected, backend, served):
    session = connected.new_session()
    connected.installer.required_nodes = ["KSampler", "SaveImage", "PreviewImage"]
    base = f"/studio/{session['id']}/"
    client = httpx.Client(base_url=served.url + base, timeout=120)
    yield connected, backend, served, session, client
    client.close()


def call(served, method, path, headers=None, body=None):
    return request(served.port, method, path, body=body, headers=headers)


def test_routes_and_prefixes(gate, tmp_path):
    studio, backend, served, session, _ = gate
    sid = session["id"]
    other = studio.new_session()["id"]
    (tmp_path / "assets").mkdir()
    (tmp_path / "assets" / "brindle-create.css").write_text(".x{}")
    outside = (403, {"detail": "This route is outside the studio."})
    bad_prefix = (400, {"detail": "Invalid studio prefix."})
    refused = (403, {"detail": "This backend route is outside the creation studio."})
    cases = [
        ("GET", "scripts/%2e%2e/secret.js", None, outside),
        ("GET", "scripts/%252e.js", None, outside),
        ("GET", "system_stats", {"x-bhz-studio-prefix": f"/remote/abc/api/create/studio/{sid}/"}, 200),
        ("GET", "system_stats", {"x-bhz-studio-prefix": f"//evil/studio/{sid}/"}, bad_prefix),
        ("GET", "system_stats", {"x-bhz-studio-prefix": f"/a/../studio/{sid}/"}, bad_prefix),
        ("GET", "system_stats", {"x-bhz-studio-prefix": f"/api/create/studio/{other}/"}, bad_prefix),
        ("GET", f"api/create/studio/{sid}/api/create/studio/{sid}/scripts/app.js", None, 200),
        ("GET", f"api/create/studio/{other}/scripts/app.js", None, refused),
        ("GET", "api/prompt", None, 200),
        ("GET", "api/jobs", None, 200),
        ("PATCH", "settings/x", None, refused),
        ("OPTIONS", "system_stats", None, refused),
        ("POST", "view", None, refused),
        ("GET", "extensions/unknown-pack/a/b.js", None, refused),
        ("GET", "brindle-create.js", None,
         (503, {"detail": "The bundled studio assets are unavailable. Reinstall Brindle Create."})),
    ]
    for method, route, headers, expected in cases:
        status, body = call(served, method, f"/studio/{sid}/{route}", headers)
        if isinstance(expected, int):
            assert status == expected, (route, body)
        else:
            assert (status, body) == expected, route
    assert call(served, "GET", f"/studio/{OTHER}/system_stats")[0] == 404
    studio.installer.assets_root = tmp_path / "assets"
    reply = httpx.get(f"{served.url}/studio/{sid}/brindle-create.css")
    assert (reply.text, reply.headers["cache-control"]) == (".x{}", "private, no-store")
    # "api/prompt" is the gateway's own answer, not the backend's prompt route.
    assert call(served, "GET", f"/studio/{sid}/api/prompt")[1] == {"exec_info": {"queue_remaining": 0}}


def test_the_modded_utility_pack_serves_its_web_files(gate):
    studio, backend, served, session, _ = gate
    refused = (403, {"detail": "This backend route is outside the creation studio."})
    pack = "ComfyUI_Modded_Utility_Nodes"  # the folder runtime.json installs the pack into
    assert call(served, "GET", f"/studio/{session['id']}/extensions/{pack}/js/nodes.js")[0] != 403
    assert call(served, "GET", f"/studio/{session['id']}/extensions/{pack}.x/js/nodes.js") == refused


def test_local_answers(gate):
    studio, backend, served, session, client = gate
    assert client.get("bhz/workflow").json() == {"revision": 0, "workflow": None}
    session["latest_run_revision"], session["latest_run_workflow"] = 3, {"nodes": []}
    assert client.get("bhz/workflow", params={"revision_only": "1"}).json() == {"revision": 3}
    reply = client.get("bhz/workflow", params={"rev": "1"})
    assert (reply.status_code, reply.json()) == (400, {"detail": "Invalid workflow query."})
    reply = client.get("experiment/models")
    assert (reply.status_code, reply.json()) == (404, [])
    assert client.post("settings", json={"a": 1, "b": 2}).json() == {}
    assert client.post("settings/c", json=[3]).json() == {}
    assert client.delete("settings/a").json() == {}
    assert client.get("settings").json() == {"b": 2, "c": [3]}
    assert client.get("settings/b").json() == 2
    assert client.post("settings", content=b"{").status_code == 400
    assert client.post("userdata/workflows%2Fone.json", content=b'{"x": 1}').json() == {}
    reply = client.get("userdata/workflows%2Fone.json")
    assert (reply.text, reply.headers["content-type"]) == ('{"x": 1}', "application/json")
    assert client.get("userdata").json() == ["workflows/one.json"]
    reply = client.post("userdata/bad.json", content=b"\xff\xfe")
    assert (reply.status_code, reply.json()["detail"]) == (400, "Studio documents must contain UTF-8 text.")
    for name in ("a%2F%2E%2E%2Fb", "a%252F..%252Fb"):
        status, body = call(served, "POST", f"/studio/{session['id']}/userdata/{name}")
        assert (status, body["detail"]) == (403, "This route is outside the studio."), name
    for index in range(127):
        assert client.post(f"userdata/d{index}", content=b"x").status_code == 200
    for name in ("d128", "d0"):  # the 129th, and an update once 128 exist
        reply = client.post(f"userdata/{name}", content=b"x")
        assert (reply.status_code, reply.json()["detail"]) == (413, "Studio document storage limit reached.")
    assert studio.make_controller(studio.controller.backend_port).sessions[session["id"]]["settings"] == {"b": 2, "c": [3]}


def png_form(name="photo.png", field="image", data=b"\x89PNG\r\n\x1a\nfake", **fields):
    return {"files": {field: (name, data, "image/png")}, "data": fields}


def test_forwarding_narrows_to_the_session(gate):
    studio, backend, served, session, client = gate
    assert client.get("system_stats", params={"secret": "1"}).status_code == 200
    assert backend.calls("GET", "/system_stats") == [{}]
    for digest in ("a" * 9, "a" * 65):
        reply = client.get("brindle/loras/preview", params={"hash": digest})
        assert (reply.status_code, reply.json()["detail"]) == (403, "Invalid model preview identifier.")
    # An upload arrives renamed, as an input without subfolder, and joins the session's uploads.
    reply = client.post("upload/image", **png_form(extra="dropped"))
    assert reply.status_code == 200, reply.text
    name = reply.json()["name"]
    assert "path" not in reply.json()
    assert re.fullmatch(r"brindle-create-" + re.escape(session["id"][:16]) + r"-[0-9a-f]{16}\.png", name)
    [sent] = backend.calls("POST", "/upload/image")
    assert {k: v for k, v in sent.items() if k != "image"} == {"type": "input", "subfolder": "", "overwrite": "false"}
    assert session["uploads"] == [name]
    assert client.get("view", params={"filename": name, "type": "input"}).content.startswith(b"\x89PNG")
    other = studio.new_session()
    other["uploads"].append("theirs.png")
    backend.files[("input", "", "theirs.png")] = b"x"
    reply = client.get("view", params={"filename": "theirs.png", "type": "input"})
    assert (reply.status_code, reply.json()["detail"]) == (404, "This image is outside the studio.")
    for form, text in [
        ({"content": b"x", "headers": {"content-type": "text/plain"}}, "Upload an image using multipart form data."),
        (png_form(name="notes.txt"), "Choose a supported image format."),
        (png_form(field="picture"), "Choose an input image."),
        ({"content": b'--b\r\nContent-Disposition: form-data; name="image"; filename="a.png"\r\n\r\nx\r\n'
                     b'--b\r\nContent-Disposition: form-data; name="image"; filename="b.png"\r\n\r\ny\r\n--b--\r\n',
          "headers": {"content-type": "multipart/form-data; boundary=b"}}, "Invalid image upload fields."),
    ]:
        reply = client.post("upload/image", **form)
        assert (reply.status_code, reply.json()["detail"]) == (400, text)
    backend.faults["upload_reply"] = {"name": "x.png", "subfolder": "nested", "type": "input"}
    reply = client.post("upload/image", **png_form())
    assert (reply.status_code, reply.json()["detail"]) == (502, "ComfyUI returned an invalid studio upload.")
    # References and masks: their ids join the session; a mask needs one of its references.
    reference = client.post("brindle/edit-studio/reference", **png_form()).json()
    assert set(reference) == {"reference"} and session["references"] == [reference["reference"]]
    digest = reference["reference"].split(":")[1]
    assert client.get(f"brindle/edit-studio/reference/{digest}").status_code == 200
    reply = client.get(f"brindle/edit-studio/reference/{'c' * 64}")
    assert (reply.status_code, reply.json()["detail"]) == (404, "Studio reference not found.")
    reply = client.post("brindle/edit-studio/subject-mask",
                        **png_form(field="mask", reference="brindleref:" + "d" * 64))
    assert (reply.status_code, reply.json()["detail"]) == (403, "Upload a mask for a reference in this studio.")
    mask = client.post("brindle/edit-studio/subject-mask", **png_form(field="mask", reference=reference["reference"]))
    assert set(mask.json()) == {"version", "image", "source", "mask", "width", "height"}
    assert session["masks"] == [mask.json()["mask"]]


def test_view_serves_only_completed_outputs(gate):
    studio, backend, served, session, client = gate
    pid = studio.submit(backend, session, SIMPLE_PROMPT)
    backend.run(pid)
    outputs = studio.get(f"/create/sessions/{session['id']}").json()["outputs"]
    [output] = outputs
    session["jobs"][pid]["status"] = "running"
    session["jobs"][pid]["history_reconciled"] = True
    params = {"filename": output["filename"], "type": "output"}
    reply = client.get("view", params=params)
    assert (reply.status_code, reply.json()["detail"]) == (404, "Completed studio output not found.")
    session["jobs"][pid]["status"] = "completed"
    reply = client.get("view", params=params)
    assert reply.status_code == 200 and reply.content.startswith(b"\x89PNG")
    reply_bytes = reply.content
    assert (reply.headers["cache-control"], reply.headers["x-content-type-options"]) == ("private, no-store", "nosniff")
    # A settled output's bytes are asked for while the queue is read: a failed read still answers, and
    # the bytes already asked for are given up without spoiling a kept connection.
    backend.faults["queue"] = "500"
    for _ in range(3):
        reply = client.get("view", params=params)
        assert (reply.status_code, reply.json()["detail"]) == (502, "ComfyUI did not return queue data.")
    del backend.faults["queue"]
    assert client.get("view", params=params).content == reply_bytes
    [preview] = studio.get(f"/create/sessions/{session['id']}").json()["previews"]
    reply = client.get("view", params={"filename": preview["filename"], "type": "temp"})
    assert reply.status_code == 200


def test_post_processing(gate):
    studio, backend, served, session, client = gate
    prefix = f"/api/create/studio/{session['id']}/"
    backend.nodes = ["KSampler", "SaveImage", "ShellCommand", "BrindleLoRAStack"]
    reply = client.get("object_info")
    assert sorted(reply.json()) == ["BrindleLoRAStack", "KSampler", "SaveImage"]
    assert client.get("object_info/KSampler").status_code == 200
    reply = client.get("object_info/ShellCommand")
    assert (reply.status_code, reply.json()["detail"]) == (403, "This node is outside the studio workflow.")
    assert client.get("extensions").json() == [prefix + "extensions/core/clipspace.js",
                                               prefix + "extensions/brindlenodes/panel.js",
                                               prefix + "extensions/rgthree-comfy/a.css"]
    stats = client.get("system_stats")
    assert stats.json() == {"system": {"os": "posix", "python_version": "3.12", "argv": ["main.py"]},
                            "devices": [{"name": "cpu", "type": "cpu", "extra": {"vram": 0}}]}
    assert (stats.headers["cache-control"], stats.headers["x-content-type-options"]) == ("private, no-store", "nosniff")
    backend.faults["system_stats"] = "500"
    reply = client.get("system_stats")
    assert (reply.status_code, reply.json()) == (500, {"error": "stats failed", "path": "/srv/comfy"})
    assert client.head("system_stats").content == b""
    # The index: one base (the prefix) and the bootstrap right after the first head tag.
    page = client.get("").text
    assert page.count("<base") == 1
    head = page.index("<HEAD lang=\"en\">") + len("<HEAD lang=\"en\">")
    assert page[head:].startswith(f'<base href="{prefix}"><script>')
    assert json.dumps(session["id"]) in page and f'href="{prefix}brindle-create.css"' in page
    assert f'src="{prefix}assets/index.js"' in page and f"url('{prefix}assets/bg.png')" in page
    assert f'src = "{prefix}assets/logo.png"' in page and 'href="https://example.invalid/x"' in page
    backend.index_html = "<p>no head</p><HEAD>"
    assert client.get("index.html").text.startswith(f'<p>no head</p><HEAD><base href="{prefix}"><script>')
    backend.index_html = "<p>no head</p>"
    assert client.get("index.html").text.startswith(f'<base href="{prefix}"><script>')
    script = client.get("scripts/app.js").text
    assert 'const names = ["app"];' in script and f'from "{prefix}scripts/api.js"' in script
    assert f'new URL("{prefix}assets/worker.js"' in script and f'import("{prefix}extensions/core/lazy.js")' in script
    assert 'const text = "/not/an/import"' in script


@pytest.mark.parametrize("text, media_type, expected", [
    ('import x from "/a.js";', "text/javascript", 'import x from "/P/a.js";'),
    ("import('/a.js')", "application/javascript", "import('/P/a.js')"),
    ("fetch(`/api/x`)", "text/javascript", "fetch(`/api/x`)"),
    ('import "/P/a.js"', "text/javascript", 'import "/P/a.js"'),
    ('<link href = "/a.css">', "text/html", '<link href = "/P/a.css">'),
    ('<a href="//cdn/x">', "text/html", '<a href="//cdn/x">'),
    ("b{background:url(/i.png)} c{mask:url(\"/m.svg\")}", "text/css",
     'b{background:url(/P/i.png)} c{mask:url("/P/m.svg")}'),
    ('import x from "/a.js";', "text/css", 'import x from "/a.js";'),
    ('import\x1c"/a.js" from\x1c"/P/b.js"', "text/javascript", 'import\x1c"/P/a.js" from\x1c"/P/b.js"'),
    ('import "/P"; import "/P//x"', "text/javascript", 'import "/P/P"; import "/P//x"'),
    ('reimport "/a.js"; $from "/b.js"', "text/javascript", 'reimport "/a.js"; $from "/P/b.js"'),
    ('<img data-src="/a.png" xsrc="/b.png" src="/c.png">', "text/html",
     '<img data-src="/P/a.png" xsrc="/b.png" src="/P/c.png">'),
])
def test_rewrite_asset(text, media_type, expected):
    assert rewrite_asset(text, "/P/", media_type) == expected
    # ASCII bodies are rewritten as bytes, with the same result.
    assert rewrite_asset(text.encode(), "/P/", media_type) == expected.encode()


@pytest.mark.parametrize("text, names", [
    ("a = window.comfyAPI.zeta.x; b = window.comfyAPI.alpha; c = window.comfyAPI.zeta;", ["alpha", "zeta"]),
    ("window.comfyAPI.zeta_2 + window.comfyAPI.zeta + window.comfyAPI.$z", ["$z", "zeta", "zeta_2"]),
    # A use that starts inside another counts as one scan of the text counts it: not at all.
    ("window.comfyAPI.xwindow; window.comfyAPI.xwindow.comfyAPI.y", ["xwindow"]),
    ("".join(f"window.comfyAPI.n{i:03};" for i in range(200, 0, -1)), [f"n{i:03}" for i in range(1, 201)]),
])
def test_api_wait_lists_names_once_sorted(text, names):
    waited = comfy_api_wait(text)
    assert f"const names = {json.dumps(names)};" in waited and waited.endswith(text)
    assert comfy_api_wait(text.encode()) == waited.encode()
    assert comfy_api_wait("plain()") == "plain()"


def test_streamed_rewrite_matches_the_whole_text_rewrite():
    async def joined(data, cuts, insert, lead):
        return b"".join([part async for part in spliced(data, cuts, insert, lead)])

    for shift in range(0, 24, 3):  # addresses on both sides of, and across, a write's end
        text = ("x" * (STREAM_GROUP - shift) + 'import "/a.js"; from "/b.js"' * 3 + "y" * STREAM_GROUP).encode()
        cuts = address_cuts(text, SCRIPT_ADDRESS, "P/")
        expected = rewrite_asset(text, "/P/", "text/javascript")
        assert run(joined(text, cuts, b"/P/", b"lead;")) == b"lead;" + expected, shift


def test_scripts_are_rewritten_as_they_are_sent(gate):
    studio, backend, served, session, client = gate
    prefix = f"/api/create/studio/{session['id']}/"
    line = 'import { x } from "/scripts/api.js"; const a = window.comfyAPI.app.app;\n'
    backend.scripts["app.js"] = line * (3 * STREAM_GROUP // len(line))
    backend.scripts["other.js"] = backend.scripts["app.js"]
    for name in ("app.js", "other.js"):
        reply = client.get("scripts/" + name)
        expected = rewrite_asset(backend.scripts[name], prefix, "text/javascript")
        expected = comfy_api_wait(expected) if name == "app.js" else expected
        assert reply.text == expected and reply.headers["content-length"] == str(len(expected))
        assert (reply.headers["cache-control"], reply.headers["x-content-type-options"]) == ("private, no-store",
                                                                                             "nosniff")
    assert client.head("scripts/app.js").content == b""


def test_prompt_through_the_gateway(gate):
    studio, backend, served, session, client = gate
    reply = client.post("prompt", json={"prompt": {"3": {"class_type": "KSampler", "inputs": {}}}})
    assert reply.status_code == 200, reply.text
    [sent] = backend.calls("POST", "/prompt")
    assert sent["client_id"] == "brindle-create-" + session["id"] and reply.json()["prompt_id"] == sent["prompt_id"]
    reply = client.post("prompt", content=b"[1]")
    assert (reply.status_code, reply.json()["detail"]) == (400, "Invalid workflow JSON.")
    reply = client.post("queue", json={"delete": ["someone-else"]})
    assert (reply.status_code, reply.json()["detail"]) == (403, "The prompt is outside this studio.")
    assert client.post("queue", json={"clear": True}).status_code == 403
    assert client.get(f"api/jobs/{sent['prompt_id']}").json() == {"id": sent["prompt_id"], "status": "pending"}
    reply = client.get("api/jobs/unknown")
    assert (reply.status_code, reply.json()["detail"]) == (404, "Studio prompt not found.")
    assert client.post("interrupt").json()["cancelled"] == [sent["prompt_id"]]


def test_wildcards_preview_checks_its_text(gate):
    studio, backend, served, session, client = gate
    reply = client.post("brindle/wildcards/preview", json={"text": "a {red|blue} cat", "seed": 3})
    assert (reply.status_code, reply.json()) == (200, {"text": "a red cat"})  # the backend's path is scrubbed
    assert backend.calls("POST", "/brindle/wildcards/preview") == [{"text": "a {red|blue} cat", "seed": 3}]
    for body, expected in [
        (b"{", (400, "Invalid prompt preview.")),
        (b'["a"]', (400, "Provide prompt text for the preview.")),
        (b'{"text": 5}', (400, "Provide prompt text for the preview.")),
        (b'{"text": "__colours__"}', (403, "File and graph text macros are unavailable through studio links.")),
        (b'{"text": "{red|blue}_eyes"}', (403, "Prompt choices must not construct file wildcard tokens.")),
    ]:
        reply = client.post("brindle/wildcards/preview", content=body)
        assert (reply.status_code, reply.json()["detail"]) == expected, body
    assert len(backend.calls("POST", "/brindle/wildcards/preview")) == 1  # refusals never reach the backend


def test_job_cancellation_routes(gate):
    studio, backend, served, session, client = gate
    running = studio.submit(backend, session, SIMPLE_PROMPT)
    pending = studio.submit(backend, session, SIMPLE_PROMPT)
    backend.begin(running)
    theirs = studio.submit(backend, studio.new_session(), SIMPLE_PROMPT)
    for route, body, expected in [
        ("api/jobs/cancel", b"{", (400, "Invalid job cancellation request.")),
        ("api/jobs/cancel", b'{"job_ids": "x"}', (400, "Invalid job cancellation request.")),
        ("api/jobs/cancel", b"[]", (400, "Invalid job cancellation request.")),
        ("api/jobs/cancel", json.dumps({"job_ids": [running, theirs]}).encode(),
         (403, "The prompt is outside this studio.")),
        ("api/jobs/cancel", b'{"job_ids": [1]}', (403, "The prompt is outside this studio.")),
        (f"api/jobs/{theirs}/cancel", b"", (403, "The prompt is outside this studio.")),
    ]:
        reply = client.post(route, content=body)
        assert (reply.status_code, reply.json()["detail"]) == expected, (route, body)
    assert backend.running == [running] and backend.pending == [pending, theirs]
    # The running job through the backend's job cancel, the queued one removed from the queue.
    reply = client.post("api/jobs/cancel", json={"job_ids": [running]})
    assert reply.json() == {"cancelled": True, "errors": []}
    assert backend.calls("POST", f"/api/jobs/{running}/cancel") == [{}]
    assert client.post(f"api/jobs/{pending}/cancel").json() == {"cancelled": True, "errors": []}
    assert backend.pending == [theirs]
    assert {p: session["jobs"][p]["status"] for p in (running, pending)} == {running: "cancelled", pending: "cancelled"}
    # Nothing left to cancel: not an error, nothing cancelled.
    assert client.post("api/jobs/cancel", json={"job_ids": [pending]}).json() == {"cancelled": False, "errors": []}


def test_history_routes_read_only_the_sessions_jobs(gate):
    studio, backend, served, session, client = gate
    done = studio.submit(backend, session, SIMPLE_PROMPT)
    waiting = studio.submit(backend, session, SIMPLE_PROMPT)
    theirs = studio.submit(backend, studio.new_session(), SIMPLE_PROMPT)
    backend.run(done)
    backend.run(theirs)
    # Recorded as the backend reports it, then the gateway's own reply: keyed by id, only this session's.
    history = client.get("api/history", params={"max_items": "1"}).json()
    assert list(history) == [done] and history[done]["status"]["status_str"] == "success"
    assert history[done]["outputs"]["9"]["images"][0]["type"] == "output"
    assert client.get(f"history/{done}").json() == history
    assert client.get(f"history/{waiting}").json() == {}
    for pid in (theirs, "unknown"):
        reply = client.get(f"history/{pid}")
        assert (reply.status_code, reply.json()["detail"]) == (404, "Studio prompt not found."), pid
    # The read completed the job in the ledger, and the change was persisted.
    stored = studio.make_controller(studio.controller.backend_port).sessions[session["id"]]
    assert (stored["jobs"][done]["status"], stored["jobs"][done]["history_reconciled"]) == ("completed", True)
    assert [o["prompt_id"] for o in stored["outputs"].values()] == [done]
    assert stored["jobs"][waiting]["status"] == "queued"

"""Studio sessions: look-up, creation options, readiness, workspaces and what survives a restart."""

import json

import pytest

from studio_fixture import SIMPLE_PROMPT, backend, connected, studio  # noqa: F401
from studio_controller import Controller


def test_lookup_of_malformed_unknown_and_expired_ids(connected):
    session = connected.new_session()
    sid = session["id"]
    assert len(sid) == 43
    for wrong in (sid[:42], sid + "A", "A" * 43, sid[:42] + "."):
        reply = connected.get(f"/create/sessions/{wrong}")
        assert (reply.status_code, reply.json()) == (404, {"detail": "Studio session not found."}), wrong
    public = connected.get(f"/create/sessions/{sid}").json()
    assert public["studio_path"] == f"/api/create/studio/{sid}/" and public["workspace"] is False
    assert public["expires_at"] == connected.clock() + 86400 and public["latest_run_revision"] == 0
    connected.clock.advance(86400)
    reply = connected.get(f"/create/sessions/{sid}")
    assert (reply.status_code, reply.json()["detail"]) == (410, "Studio session expired. Open a new studio.")


@pytest.mark.parametrize("body, status, detail", [
    (json.dumps({"workspace": False, "pad": "x" * 1000}).encode(), 413, "Studio request is too large."),
    (b"x", 400, "Invalid studio options."),
    (b'{"workspace": 1}', 400, "Choose a valid studio workspace."),
    (b'{"workspace": true, "other": 1}', 400, "Choose a valid studio workspace."),
    (b"[true]", 400, "Choose a valid studio workspace."),
])
def test_creation_options_refused(connected, body, status, detail):
    if status == 413:
        body = body[:1025].ljust(1025, b" ")
        assert len(body) == 1025
    reply = connected.post("/create/sessions", content=body)
    assert (reply.status_code, reply.json()["detail"]) == (status, detail)


def test_a_body_of_exactly_the_limit_and_an_empty_body_are_accepted(connected):
    body = b'{"workspace": false}'.ljust(1024, b" ")
    assert connected.post("/create/sessions", content=body).status_code == 200
    assert connected.post("/create/sessions", content=b"").json()["workspace"] is False


def test_creation_needs_a_ready_backend(studio, backend):
    studio.existing(backend.url)
    studio.installer.required_nodes = ["Missing"]
    reply = studio.post("/create/sessions", {})
    assert (reply.status_code, reply.json()["detail"]) == (
        409, "The backend is missing required workflow nodes or models.")
    studio.existing("http://127.0.0.1:1")
    reply = studio.post("/create/sessions", {})
    assert (reply.status_code, reply.json()["detail"]) == (409, "ComfyUI is unavailable. Check the backend and retry.")


def test_workspace_reuse_extension_and_replacement(connected, backend):
    first = connected.new_session(workspace=True)
    sid = first["id"]
    connected.clock.advance(1000)
    again = connected.new_session(workspace=True)
    assert again["id"] == sid and again["expires_at"] == connected.clock() + 86400
    assert connected.new_session()["id"] != sid  # a private session is never the workspace

    # The gateway keeps the workspace record up to date; a replacement carries it forward.
    record = connected.controller.workspaces[connected.controller.backend_key()]
    mask = "brindlemask:" + "a" * 64
    record.update({"uploads": ["in.png"], "references": ["brindleref:" + "b" * 64], "masks": [mask],
                   "revision": 7, "workflow": {"nodes": [{"id": 1}]}})
    session = connected.controller.sessions[sid]
    for n in range(256):
        session["jobs"][f"p{n}"] = {"id": f"p{n}", "status": "completed", "history_reconciled": True}
    session["jobs"]["p255"]["status"] = "running"
    session["jobs"]["p255"].pop("history_reconciled")
    backend.enqueue({}, prompt_id="p255")
    backend.begin("p255")
    assert connected.new_session(workspace=True)["id"] == sid  # full, but one job still runs
    backend.run("p255")
    session["jobs"]["p255"] = {"id": "p255", "status": "completed", "history_reconciled": True}
    replaced = connected.new_session(workspace=True)
    assert replaced["id"] != sid
    assert (replaced["uploads"], replaced["references"], replaced["masks"]) == (
        ["in.png"], ["brindleref:" + "b" * 64], [mask])
    assert replaced["latest_run_revision"] == 7 and replaced["latest_run_workflow"] == {"nodes": [{"id": 1}]}
    assert connected.controller.workspaces[connected.controller.backend_key()]["session_id"] == replaced["id"]
    assert connected.get(f"/create/sessions/{replaced['id']}").json()["latest_run_revision"] == 7


def test_workspace_read_extends_only_in_its_second_half(connected):
    workspace = connected.new_session(workspace=True)
    private = connected.new_session()
    created = connected.clock()
    connected.clock.advance(43000)
    assert connected.get(f"/create/sessions/{workspace['id']}").json()["expires_at"] == created + 86400
    connected.clock.advance(300)
    assert connected.get(f"/create/sessions/{workspace['id']}").json()["expires_at"] == connected.clock() + 86400
    assert connected.get(f"/create/sessions/{private['id']}").json()["expires_at"] == created + 86400


def test_sessions_survive_a_restart_but_expired_ones_are_not_loaded(connected):
    old = connected.new_session()["id"]
    connected.clock.advance(80000)
    young = connected.new_session(workspace=True)["id"]
    connected.clock.advance(10000)
    state = connected.root / "state"
    raw = json.loads((state / "sessions.json").read_text())
    raw["not-a-capability"] = dict(raw[young], id="not-a-capability")
    (state / "sessions.json").write_text(json.dumps(raw))
    restarted = Controller(state_dir=state, installer=connected.installer, clock=connected.clock)
    assert set(restarted.sessions) == {young}
    assert restarted.workspaces[restarted.backend_key()]["session_id"] == young
    for name in ("sessions.json", "workspaces.json"):
        assert (state / name).stat().st_mode & 0o777 == 0o600
    assert old not in restarted.sessions

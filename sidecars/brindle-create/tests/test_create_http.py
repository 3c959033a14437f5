"""The add-on under Debian's uvicorn on a free loopback port, launched the way the platform launches
it (access log on): sessions work over HTTP and no session id reaches the log."""

import json
import textwrap

from studio_fixture import ADDON, HERE, backend  # noqa: F401
from sidecar_testing import UvicornApp, assert_loopback_hosts_only


def launcher(folder, root):
    """An `app` module that builds the add-on's app with the stand-in installer."""
    (folder / "app.py").write_text(textwrap.dedent(f"""
        import importlib.util
        import sys
        sys.path[:0] = [{str(ADDON)!r}, {str(HERE)!r}]
        spec = importlib.util.spec_from_file_location("brindle_create_app", {str(ADDON / "app.py")!r})
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        from studio_fixture import FakeInstaller
        from studio_controller import Controller
        app = module.create_app(controller_factory=lambda: Controller(installer=FakeInstaller({str(root)!r})))
    """))


def test_sessions_over_http_leave_no_session_id_in_the_log(tmp_path, backend):
    launcher(tmp_path, tmp_path)
    env = {"TESSARA_CREATE_STATE_DIR": str(tmp_path / "state")}
    with UvicornApp("brindle-create", env, tmp_path / "sidecar.log", cwd=tmp_path) as app:
        assert app.wait_healthy(), app.log()
        assert app.request("GET", "/health") == (200, {"status": "ok", "addon": "brindle-create"})
        assert_loopback_hosts_only(app)
        status, body = app.request("POST", "/create/config", {"mode": "existing", "backend_url": backend.url})
        assert status == 200 and body["backend"]["ready"] is True, body
        status, session = app.request("POST", "/create/sessions", {"workspace": True})
        assert status == 200, session
        sid = session["id"]
        assert app.request("GET", f"/create/sessions/{sid}")[1]["id"] == sid
        assert app.request("GET", f"/create/sessions/{sid}/outputs/{'0' * 32}")[0] == 404
        assert app.request("POST", f"/create/sessions/{sid}/cancel")[1]["cancelled"] == []
        assert app.request("GET", f"/create/sessions/{sid[:-1]}x")[0] == 404
    log = (tmp_path / "sidecar.log").read_text()
    assert "Uvicorn running" in log or "Application startup complete" in log, log
    assert sid not in log and sid[:-1] not in log
    assert "GET /health" not in log and "/create/sessions" not in log
    stored = json.loads((tmp_path / "state" / "sessions.json").read_text())
    assert list(stored) == [sid]


def test_log_records_are_scrubbed_of_session_ids():
    import logging

    from sidecar_testing import LogLines
    from studio_fixture import app_module

    app_module()  # loading it installs the filters

    sid = "A" * 21 + "-" + "b" * 21
    logger = logging.getLogger("uvicorn.error")
    level = logger.level
    logger.setLevel(logging.INFO)
    with LogLines(logger) as lines:
        logger.info('%s - "WebSocket %s" [accepted]', "127.0.0.1:5", f"/studio/{sid}/ws")
    logger.setLevel(level)
    assert lines.texts() == ['127.0.0.1:5 - "WebSocket /studio/[session]/ws" [accepted]']
    assert logging.getLogger("uvicorn.access").disabled

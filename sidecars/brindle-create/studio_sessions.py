"""Studio sessions: short-lived capabilities for one backend, shared workspaces, and their files."""

import base64
import hashlib
import json
import re
import secrets

from studio_common import CAPABILITY, http_error, private_json, read_json

MAX_OPTIONS = 1024
MAX_JOBS = 256
WORKSPACE_KEY = re.compile(r"^[0-9a-f]{32}$")
ACTIVE_STATUSES = ("queued", "running")

SESSION_NOT_FOUND = "Studio session not found."
SESSION_EXPIRED = "Studio session expired. Open a new studio."
OPTIONS_TOO_LARGE = "Studio request is too large."
INVALID_OPTIONS = "Invalid studio options."
INVALID_WORKSPACE = "Choose a valid studio workspace."
NOT_READY = "ComfyUI is not ready for this workflow."

# Fields a shared workspace keeps from every device: its page never needs another device's graphs.
WORKSPACE_HIDDEN_JOB = ("prompt", "workflow")
WORKSPACE_HIDDEN_OUTPUT = ("workflow", "prompt", "execution", "metadata")


def new_session_id():
    return base64.urlsafe_b64encode(secrets.token_bytes(32)).rstrip(b"=").decode("ascii")


class SessionsMixin:
    """Session records of the controller: `sessions` (id -> record) and `workspaces` (key -> record)."""

    def load_sessions(self):
        now = self.clock()
        stored = read_json(self.state_dir / "sessions.json", {})
        sessions = {}
        if isinstance(stored, dict):
            for sid, record in stored.items():
                expires = record.get("expires_at") if isinstance(record, dict) else None
                if (CAPABILITY.fullmatch(sid) and isinstance(expires, (int, float)) and not isinstance(expires, bool)
                        and expires > now):
                    sessions[sid] = record
        stored = read_json(self.state_dir / "workspaces.json", {})
        workspaces = {}
        if isinstance(stored, dict):
            workspaces = {k: v for k, v in stored.items() if WORKSPACE_KEY.fullmatch(k) and isinstance(v, dict)}
        return sessions, workspaces

    def persist(self):
        private_json(self.state_dir / "sessions.json", self.sessions)
        private_json(self.state_dir / "workspaces.json", self.workspaces)

    def backend_key(self):
        text = json.dumps([self.instance_id, self.mode, self.backend_url], separators=(",", ":"))
        return hashlib.sha256(text.encode("utf-8")).hexdigest()[:32]

    def session(self, sid):
        """The live session `sid`: 404 when malformed or unknown, 410 when expired."""
        record = self.sessions.get(sid) if isinstance(sid, str) and CAPABILITY.fullmatch(sid) else None
        if record is None:
            raise http_error(404, SESSION_NOT_FOUND)
        if not record["expires_at"] > self.clock():
            raise http_error(410, SESSION_EXPIRED)
        return record

    def public_session(self, record):
        shared = bool(record.get("workspace"))
        jobs = []
        for job in record.get("jobs", {}).values():
            jobs.append({k: v for k, v in job.items()
                         if k != "history_reconciled" and not (shared and k in WORKSPACE_HIDDEN_JOB)})
        outputs = [{k: v for k, v in output.items() if not (shared and k in WORKSPACE_HIDDEN_OUTPUT)}
                   for output in record.get("outputs", {}).values()]
        return {
            "id": record["id"],
            "backend_url": record["backend_url"],
            "studio_path": f"/api/create/studio/{record['id']}/",
            "expires_at": record["expires_at"],
            "workspace": shared,
            "latest_run_revision": record.get("latest_run_revision", 0),
            "jobs": jobs,
            "outputs": outputs,
            "previews": list(record.get("previews", {}).values()),
        }

    @staticmethod
    def session_options(body):
        """The creation options of a request body (bytes, already limited to MAX_OPTIONS + 1)."""
        if len(body) > MAX_OPTIONS:
            raise http_error(413, OPTIONS_TOO_LARGE)
        if not body:
            return {}
        try:
            options = json.loads(body)
        except ValueError:
            raise http_error(400, INVALID_OPTIONS) from None
        if (not isinstance(options, dict) or set(options) - {"workspace"}
                or ("workspace" in options and not isinstance(options["workspace"], bool))):
            raise http_error(400, INVALID_WORKSPACE)
        return options

    async def create_session(self, body):
        options = self.session_options(body)
        readiness = await self.readiness()
        if not readiness["ready"]:
            raise http_error(409, readiness["error"] or NOT_READY)
        key = self.backend_key()
        now = self.clock()
        shared = bool(options.get("workspace", False))
        record = self.workspaces.get(key) if shared else None
        if shared and isinstance(record, dict):
            old = self.sessions.get(record.get("session_id"))
            if (isinstance(old, dict) and old.get("workspace") and old.get("backend_key") == key
                    and old["expires_at"] > now
                    and (len(old["jobs"]) < MAX_JOBS
                         or any(j.get("status") in ACTIVE_STATUSES for j in old["jobs"].values()))):
                old["expires_at"] = now + self.session_ttl
                self.persist()
                return self.public_session(old)
        sid = new_session_id()
        profile = (self.installer.status() or {}).get("profile") or "base"
        session = {
            "id": sid, "backend_url": self.backend_url, "backend_key": key, "workspace": shared, "profile": profile,
            "created_at": now, "expires_at": now + self.session_ttl, "jobs": {}, "outputs": {}, "previews": {},
            "uploads": [], "references": [], "masks": [], "settings": {}, "userdata": {},
            "latest_run_revision": 0, "latest_run_workflow": None,
        }
        if shared:
            previous = record if isinstance(record, dict) else {}
            for name in ("uploads", "references", "masks"):
                if isinstance(previous.get(name), list):
                    session[name] = list(previous[name])
            session["latest_run_revision"] = previous.get("revision", 0)
            session["latest_run_workflow"] = previous.get("workflow")
            self.workspaces[key] = {**previous, "session_id": sid}
        self.sessions[sid] = session
        self.persist()
        return self.public_session(session)

    async def read_session(self, sid):
        session = self.session(sid)
        await self.reconcile(session)
        now = self.clock()
        if session.get("workspace") and session["expires_at"] - now < self.session_ttl / 2:
            session["expires_at"] = now + self.session_ttl
            self.persist()
        return self.public_session(session)

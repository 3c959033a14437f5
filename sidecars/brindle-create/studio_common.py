"""Constants and small helpers shared by the controller, the session ledger and the relay."""

import json
import os
import re
from pathlib import Path

from fastapi import HTTPException

SESSION_TTL = 86400
MAX_BODY = 33554432
MAX_PROMPT = 4194304
CAPABILITY = re.compile(r"^[A-Za-z0-9_-]{43}$")
PROMPT_ID = re.compile(r"^[A-Za-z0-9_-]{1,128}$")
CLIENT_PREFIX = "brindle-create-"


def http_error(status, detail):
    return HTTPException(status_code=status, detail=detail)


def private_json(path, value):
    """Compact JSON through a 0600 sibling moved over the target."""
    path = Path(path)
    staged = path.with_name(path.name + ".tmp")
    text = json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    fd = os.open(staged, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        os.fchmod(fd, 0o600)
        view = memoryview(text)
        while view:
            view = view[os.write(fd, view):]
    finally:
        os.close(fd)
    os.replace(staged, path)
    os.chmod(path, 0o600)


def read_json(path, default):
    """The parsed file, or `default` when it is missing or not JSON; other failures are raised."""
    try:
        with open(path, "rb") as f:
            return json.loads(f.read())
    except FileNotFoundError:
        return default
    except ValueError:
        return default

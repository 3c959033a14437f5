"""The set-up's file work: JSON records, checksums, pins and lock files, and unpacking source
archives safely; and the error the set-up reports to the user."""

import hashlib
import json
import os
import platform
import re
import secrets
import shutil
import tarfile
from pathlib import Path

READ_CHUNK = 1 << 20
HASH_CHUNK = 4 << 20

CATALOG_INVALID = "The model catalog has an invalid size or checksum."
CATALOG_UNSAFE = "The model catalog contains an unsafe destination."
CANCELLED = "Setup cancelled. Retry resumes partial downloads and reuses verified files."
UNSAFE_ENTRY = "The source archive contains an unsafe entry."
UNSAFE_LINK = "The source archive contains an unsafe link."
UNRESOLVED_LINK = "The source archive contains an unresolved link."

_REDACT_PATTERN = re.compile(r"(?i)(?:bearer\s+|(?:token|api[_-]?key)=)[^\s&]+")
_SHA256_PATTERN = re.compile(r"[0-9a-f]{64}")
_REQUIREMENT_NAME = re.compile(r"\s*([A-Za-z0-9][A-Za-z0-9._-]*)")

class SetupError(Exception):
    """A set-up failure with a message for the user. `status_code` is the HTTP status the
    controller answers a refusal of `start` with: 400 for options, 409 for the catalogue."""

    def __init__(self, message, status_code=400):
        super().__init__(message)
        self.message = message
        self.status_code = status_code

    def __str__(self):
        return self.message


class SetupCancelled(SetupError):
    def __init__(self, message=CANCELLED):
        super().__init__(message)


def read_json(path):
    """The parsed file, or None when it is missing or unparsable."""
    try:
        with open(path, "rb") as f:
            return json.loads(f.read().decode("utf-8"))
    except (OSError, ValueError):
        return None


def write_json(path, value):
    """Replaces `path` by way of a ".tmp" sibling: two-space indent, final newline, synced."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_name(path.name + ".tmp")
    with open(tmp, "wb") as f:
        f.write((json.dumps(value, indent=2) + "\n").encode("utf-8"))
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


def sha256_file(path, cancelled=None):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            if cancelled is not None:
                cancelled()
            block = f.read(HASH_CHUNK)
            if not block:
                return digest.hexdigest()
            digest.update(block)


def fingerprint(path):
    st = os.stat(path)
    return {"size": st.st_size, "mtime_ns": st.st_mtime_ns}


def safe_relative(text):
    """The catalogue path with "/" separators, or SetupError when it could leave its folder."""
    if not isinstance(text, str):
        raise SetupError(CATALOG_UNSAFE, 409)
    text = text.replace("\\", "/")
    parts = text.split("/")
    if (not text or text.startswith("/") or ":" in text or "\0" in text
            or any(p in ("", ".", "..") for p in parts)):
        raise SetupError(CATALOG_UNSAFE, 409)
    return text


def model_key(model):
    return f"{model.get('folder')}/{model.get('filename')}"


def valid_pin(item):
    sha = item.get("sha256")
    size = item.get("size")
    return (isinstance(sha, str) and _SHA256_PATTERN.fullmatch(sha) is not None
            and isinstance(size, int) and not isinstance(size, bool) and size > 0)


def redact(text, secrets_=()):
    text = str(text)
    for value in secrets_:
        if value:
            text = text.replace(value, "[redacted]")
    return _REDACT_PATTERN.sub("[redacted]", text)


def normalise_name(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def requirement_name(line):
    match = _REQUIREMENT_NAME.match(line)
    return normalise_name(match.group(1)) if match else None


def read_lock(path):
    """{part: [requirement lines]} of a lock whose parts start with "# [part]" lines."""
    parts = {}
    current = None
    for raw in Path(path).read_text(encoding="utf-8").splitlines():
        line = raw.strip()
        header = re.fullmatch(r"#\s*\[([a-z]+)\]", line)
        if header:
            current = parts.setdefault(header.group(1), [])
            continue
        if not line or line.startswith("#") or current is None:
            continue
        current.append(line)
    return parts


def locked_pins(lines):
    """{normalised name: "name==version" text} of hashed, exactly pinned lock lines."""
    pins = {}
    for line in lines:
        spec = line.split(" --hash", 1)[0].split("\\", 1)[0].strip()
        if "--hash=sha256:" not in line or "==" not in spec:
            continue
        pins[requirement_name(spec)] = spec.replace(" ", "")
    return pins


def system_name():
    return platform.system()


def machine_name():
    return platform.machine()


def link_or_copy(source, place):
    """Makes `place` the same file as `source` without replacing anything at `place`."""
    try:
        os.link(source, place)
        return
    except FileExistsError:
        raise
    except OSError:
        pass  # another file system, or links not allowed: copy instead
    temp = place.with_name(f".{place.name}.{secrets.token_hex(6)}.tmp")
    try:
        with open(source, "rb") as src, open(temp, "xb") as out:
            shutil.copyfileobj(src, out, HASH_CHUNK)
            out.flush()
            os.fsync(out.fileno())
        os.link(temp, place)
    finally:
        try:
            os.unlink(temp)
        except OSError:
            pass


def unpack_archive(archive, root, cancelled=None):
    """Unpacks a gzip-compressed tar archive of one top folder into `root`, that folder dropped.

    Only folders, regular files and in-tree relative links are accepted; links become copies of
    the files they name."""
    root = Path(root)
    links = []
    made = {root}  # folders known to exist: one mkdir each, not one per file
    try:
        tar = tarfile.open(archive, "r:gz")
    except (OSError, tarfile.TarError) as exc:
        raise SetupError(f"The source archive could not be read: {exc}") from None
    with tar:
        prefix = None
        try:
            for member in tar:
                if cancelled is not None:
                    cancelled()
                name = member.name
                parts = [p for p in name.rstrip("/").split("/")] if name else []
                if prefix is None:
                    prefix = parts[0] if parts else ""
                if (not name or name.startswith("/") or ":" in name or not parts or parts[0] != prefix or not prefix
                        or any(p in ("", ".", "..") for p in parts) or member.islnk()
                        or not (member.isdir() or member.isfile() or member.issym())):
                    raise SetupError(UNSAFE_ENTRY)
                relative = parts[1:]
                if not relative:
                    if not member.isdir():
                        raise SetupError(UNSAFE_ENTRY)
                    continue
                path = root.joinpath(*relative)
                if member.isdir():
                    path.mkdir(parents=True, exist_ok=True)
                    made.add(path)
                elif member.issym():
                    target = member.linkname
                    resolved = os.path.normpath(os.path.join(*relative[:-1], target)) if relative[:-1] \
                        else os.path.normpath(target)
                    if (not target or target.startswith("/") or ":" in target or resolved in (".", "")
                            or resolved == ".." or resolved.startswith("../")):
                        raise SetupError(UNSAFE_LINK)
                    links.append((path, root / resolved))
                else:
                    if path.parent not in made:
                        path.parent.mkdir(parents=True, exist_ok=True)
                        made.add(path.parent)
                    source = tar.extractfile(member)
                    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0),
                                 member.mode & 0o755)
                    with open(fd, "wb") as out:
                        shutil.copyfileobj(source, out, READ_CHUNK)
        except FileExistsError:
            raise SetupError(UNSAFE_ENTRY) from None
        except (tarfile.TarError, EOFError, OSError) as exc:
            raise SetupError(f"The source archive could not be read: {exc}") from None
        if prefix is None:
            raise SetupError("The source archive is empty.")
    for path, target in links:
        if os.path.lexists(path) or target.is_symlink() or not target.is_file():
            raise SetupError(UNRESOLVED_LINK)
        path.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(target, path)

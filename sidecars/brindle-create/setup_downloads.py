"""Resumable, checksum-verified downloads of pinned files, with provider credentials sent only to
their own hosts."""

import hashlib
import http.client
import os
import queue
import re
import ssl
import threading
from urllib.parse import urljoin, urlsplit

from setup_files import CATALOG_INVALID, HASH_CHUNK, READ_CHUNK, SetupError, redact, sha256_file, valid_pin
from setup_processes import POLL_SECONDS

REQUEST_TIMEOUT = 20.0
MAX_REDIRECTS = 10
RETRIED_STATUSES = (408, 429, 500, 502, 503, 504)
REDIRECT_STATUSES = (301, 302, 303, 307, 308)

_RANGE_PATTERN = re.compile(r"bytes (\d+)-(\d+)/(\d+)")

class _Sink:
    """Writes blocks to `out` and adds them to `digest` on its own thread, so disk writes and
    hashing overlap the network (both release the interpreter lock); at most a few blocks wait."""

    def __init__(self, out, digest):
        self._out = out
        self._digest = digest
        self._error = None
        self._queue = queue.Queue(maxsize=4)
        self._thread = threading.Thread(target=self._run, name="brindle-create-download", daemon=True)
        self._thread.start()

    def _run(self):
        while True:
            block = self._queue.get()
            if block is None:
                return
            if self._error is None:
                try:
                    self._out.write(block)
                    self._digest.update(block)
                except Exception as exc:  # handed to the reading thread
                    self._error = exc

    def write(self, block):
        if self._error is not None:
            raise self._error
        self._queue.put(block)

    def close(self):
        """Waits until every block is written; raises what writing raised."""
        if self._thread.is_alive():
            self._queue.put(None)
            self._thread.join()
        if self._error is not None:
            raise self._error


class _NetworkError(Exception):
    """A failed attempt that the download loop retries."""


class _RetriedStatus(Exception):
    pass


class Downloads:
    """The download half of the installer (mixed into it): it uses the installer's hosts, credentials,
    retry waits, cancel event and downloads folder."""

    def _context(self):
        if self._opener_context is None:
            context = ssl.create_default_context()
            bundles = [self.extra_ca_file] if self.extra_ca_file else []
            for site in self.venv_dir.glob("lib/python*/site-packages/certifi/cacert.pem"):
                bundles.append(site)
            for bundle in bundles:
                context.load_verify_locations(cafile=str(bundle))
            self._opener_context = context
        return self._opener_context

    @staticmethod
    def _is_host(parts, host):
        """A provider host is a name, or a name and port (loopback tests)."""
        return host in (parts.hostname, parts.netloc)

    def _credential_for(self, parts):
        if self._is_host(parts, self.hub_host):
            return self._credentials.get("hf_token") or ""
        if self._is_host(parts, self.civitai_host):
            return self._credentials.get("civitai_api_key") or ""
        return ""

    def _request(self, url, offset):
        """The response to a GET of `url` after redirects, with its connection."""
        parts = urlsplit(url)
        headers = {"User-Agent": "BrindleCreate/1"}
        credential = self._credential_for(parts)
        if credential:
            headers["Authorization"] = "Bearer " + credential
        if offset > 0:
            headers["Range"] = f"bytes={offset}-"
        for _ in range(MAX_REDIRECTS + 1):
            if parts.scheme == "https":
                conn = http.client.HTTPSConnection(parts.hostname, parts.port, timeout=REQUEST_TIMEOUT,
                                                   context=self._context())
            elif parts.scheme == "http":
                conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=REQUEST_TIMEOUT)
            else:
                raise SetupError("The download provider returned an unsafe redirect.")
            target = (parts.path or "/") + (f"?{parts.query}" if parts.query else "")
            try:
                conn.request("GET", target, headers=headers)
                response = conn.getresponse()
            except BaseException:
                conn.close()
                raise
            if response.status not in REDIRECT_STATUSES or not response.getheader("Location"):
                return response, conn
            location = urljoin(parts.geturl(), response.getheader("Location"))
            conn.close()
            following = urlsplit(location)
            if following.scheme not in ("http", "https") or (parts.scheme == "https" and following.scheme != "https"):
                raise SetupError("The download provider returned an unsafe redirect.")
            if (following.scheme, following.hostname, following.port) != (parts.scheme, parts.hostname, parts.port):
                headers.pop("Authorization", None)
            parts = following
        raise _NetworkError("too many redirects")

    def download(self, item, progress=None):
        """The verified partial file of `item` (S/downloads/<sha256>.part), resuming what exists."""
        if not valid_pin(item) or not item.get("url"):
            raise SetupError(CATALOG_INVALID, 409)
        size, expected = item["size"], item["sha256"]
        name = item.get("filename") or item.get("directory") or "source archive"
        self.downloads_dir.mkdir(parents=True, exist_ok=True)
        partial = self.downloads_dir / f"{expected}.part"
        if partial.exists() and partial.stat().st_size > size:
            partial.unlink()
        checksum = (f"Checksum mismatch for {name}. The invalid partial was removed; Retry downloads it again.")
        failure = None
        for attempt in range(3):
            if attempt:
                self._cancel.wait(self.retry_waits[attempt - 1])
            self._check_cancel()
            offset = partial.stat().st_size if partial.exists() else 0
            if offset == size:
                if sha256_file(partial, self._check_cancel) == expected:
                    return partial
                partial.unlink()
                raise SetupError(checksum)
            try:
                digest = self._fetch(item, name, partial, offset, progress)
            except _NetworkError as exc:
                failure = ("network", str(exc))
                continue
            except _RetriedStatus:
                failure = ("status", None)
                continue
            except (OSError, http.client.HTTPException) as exc:
                failure = ("network", str(exc) or type(exc).__name__)
                continue
            if digest is None:
                failure = ("network", "The download ended before the expected byte count.")
                continue
            if digest == expected:
                return partial
            partial.unlink()
            raise SetupError(checksum)
        if failure and failure[0] == "network":
            raise SetupError(f"Download failed for {name}: {redact(failure[1], self._secrets())}. "
                             "Partial bytes remain for Retry.")
        raise SetupError(f"The provider repeatedly refused {name}. Partial bytes remain for Retry.")

    def _fetch(self, item, name, partial, offset, progress):
        """One attempt: appends to the partial; its digest when complete, else None."""
        size = item["size"]
        response, conn = self._request(item["url"], offset)
        try:
            status = response.status
            if status == 206:
                match = _RANGE_PATTERN.fullmatch(response.getheader("Content-Range") or "")
                if not match or int(match.group(1)) != offset or int(match.group(3)) != size:
                    raise SetupError(f"The provider returned an invalid resume range for {name}.")
            elif status == 200:
                offset = 0
            elif status in (401, 403):
                hub = self._is_host(urlsplit(item["url"]), self.hub_host)
                provider = "Hugging Face" if hub else "Civitai"
                raise SetupError(f"Access denied for {name}. Check the {provider} token and your account's "
                                 "model permissions, then Retry.")
            elif status in RETRIED_STATUSES:
                raise _RetriedStatus()
            elif status >= 400:
                raise SetupError(f"Download failed for {name} (HTTP {status}). Retry after the provider is available.")
            else:
                raise SetupError(f"Unexpected download response for {name}.")
            return self._stream(response, name, partial, offset, size, progress)
        finally:
            conn.close()

    def _stream(self, response, name, partial, offset, size, progress):
        """Appends the body to the partial (from `offset`); its digest when complete, else None."""
        digest = hashlib.sha256()
        if offset:
            with open(partial, "rb") as f:
                while True:
                    self._check_cancel()
                    block = f.read(HASH_CHUNK)
                    if not block:
                        break
                    digest.update(block)
        last_report = None
        with open(partial, "ab" if offset else "wb") as out:
            sink = _Sink(out, digest)
            try:
                while True:
                    self._check_cancel()
                    block = response.read(READ_CHUNK)
                    if not block:
                        break
                    if offset + len(block) > size:
                        sink.close()
                        out.close()
                        partial.unlink()
                        raise SetupError(f"Download exceeds the catalog size for {name}.")
                    sink.write(block)
                    offset += len(block)
                    if progress is not None:
                        now = self._clock()
                        if last_report is None or now - last_report >= POLL_SECONDS:
                            last_report = now
                            progress(offset)
            finally:
                sink.close()
            out.flush()
            os.fsync(out.fileno())
        if progress is not None:
            progress(offset)
        return digest.hexdigest() if offset == size else None

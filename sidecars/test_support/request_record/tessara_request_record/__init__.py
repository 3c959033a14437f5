"""Test-only recorder of the HTTP requests a sidecar receives, installed into an add-on's environment
as a wheel (never carried by the program). When $TESSARA_TEST_REQUEST_RECORD names a file, every HTTP
request a Starlette application serves in this interpreter is appended to it as one JSON line
{"method", "path", "body"} before the application sees it, so a test can check the exact body the
real sidecar got.

The .pth file beside this package imports it at interpreter start, when the system's packages may
not be on the import path yet: the patch waits until starlette.applications is imported."""

import importlib.abc
import importlib.util
import json
import os
import sys


def _patch(starlette_class, path):
    original = starlette_class.__call__

    async def recorded(self, scope, receive, send):
        if scope.get("type") != "http":
            return await original(self, scope, receive, send)
        messages, body = [], b""
        while True:
            message = await receive()
            messages.append(message)
            if message.get("type") != "http.request":
                break
            body += message.get("body", b"")
            if not message.get("more_body"):
                break
        with open(path, "a", encoding="utf-8") as out:
            out.write(json.dumps({"method": scope.get("method"), "path": scope.get("path"),
                                  "body": body.decode("utf-8", "replace")}) + "\n")

        async def replay():
            return messages.pop(0) if messages else await receive()

        return await original(self, scope, replay, send)

    starlette_class.__call__ = recorded


class _Finder(importlib.abc.MetaPathFinder):
    def __init__(self, path):
        self.path = path

    def find_spec(self, name, import_path, target=None):
        if name != "starlette.applications":
            return None
        sys.meta_path.remove(self)
        spec = importlib.util.find_spec(name)
        if spec is None or spec.loader is None:
            return spec
        loader_exec = spec.loader.exec_module

        def exec_module(module):
            loader_exec(module)
            _patch(module.Starlette, self.path)

        spec.loader.exec_module = exec_module
        return spec


_record = os.environ.get("TESSARA_TEST_REQUEST_RECORD")
if _record:
    sys.meta_path.insert(0, _Finder(_record))

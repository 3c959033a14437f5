"""Brindle Create: the creation add-on's web application. It runs and watches an image-generation
backend (installed by the add-on, a local installation, or a server reached by URL), reports its
readiness, and issues studio sessions whose ledger follows every job to its images."""

import argparse
import contextlib
import ctypes
import inspect
import logging
import re
from typing import Optional

import pydantic
from fastapi import FastAPI, Request, WebSocket
from fastapi.responses import JSONResponse
from pydantic import BaseModel
from starlette.middleware.trustedhost import TrustedHostMiddleware

from studio_controller import ADDON_ID, Controller

# A session id is a capability: it must never reach a log. The platform's launch keeps uvicorn's
# access log on, so it is switched off here, and every other record is scrubbed of anything shaped
# like a session id (uvicorn logs WebSocket paths at INFO).
SESSION_ID_TEXT = re.compile(r"(?<![A-Za-z0-9_-])[A-Za-z0-9_-]{43}(?![A-Za-z0-9_-])")
SCRUBBED_LOGGERS = ("", "uvicorn", "uvicorn.error", "uvicorn.access", "uvicorn.asgi", "fastapi", "httpx",
                    "httpcore", "websockets", "websockets.client", "websockets.server", "asyncio", ADDON_ID)


class SessionIdFilter(logging.Filter):
    def filter(self, record):
        try:
            message = record.getMessage()
        except Exception:
            return True
        scrubbed = SESSION_ID_TEXT.sub("[session]", message)
        if scrubbed != message:
            record.msg, record.args = scrubbed, ()
        if record.exc_info and not record.exc_text:
            record.exc_text = logging.Formatter().formatException(record.exc_info)
        if record.exc_text:
            record.exc_text = SESSION_ID_TEXT.sub("[session]", record.exc_text)
        return True


def quiet_logs():
    access = logging.getLogger("uvicorn.access")
    access.disabled = True
    access.handlers = []
    access.propagate = False
    scrub = SessionIdFilter()
    for name in SCRUBBED_LOGGERS:
        target = logging.getLogger(name)
        if not any(isinstance(f, SessionIdFilter) for f in target.filters):
            target.addFilter(scrub)
        for handler in target.handlers:
            if not any(isinstance(f, SessionIdFilter) for f in handler.filters):
                handler.addFilter(scrub)


quiet_logs()

# glibc's allocator gives large freed blocks back to the kernel at once, so the next large buffer (a
# script read from the backend, a received chunk of an output image) has every page faulted in
# afresh, which here costs more than filling it. The add-on keeps freed memory for reuse instead.
M_TRIM_THRESHOLD, M_MMAP_THRESHOLD = -1, -3
HEAP_BLOCK_LIMIT = 32 * 2 ** 20  # blocks up to this size come from the reused heap (glibc's largest)
KEPT_FREE = 64 * 2 ** 20  # freed bytes kept before the heap is trimmed


def reuse_freed_memory():
    """True when the C allocator now keeps freed memory (glibc); other allocators keep their policy."""
    try:
        mallopt = ctypes.CDLL(None).mallopt
    except (OSError, AttributeError):
        return False
    mallopt.argtypes, mallopt.restype = [ctypes.c_int, ctypes.c_int], ctypes.c_int
    return mallopt(M_MMAP_THRESHOLD, HEAP_BLOCK_LIMIT) == 1 and mallopt(M_TRIM_THRESHOLD, KEPT_FREE) == 1


PYDANTIC_2 = pydantic.VERSION.startswith("2")
# Older releases take no lifespan argument; their router still runs one set on it.
_TAKES_LIFESPAN = "lifespan" in inspect.signature(FastAPI.__init__).parameters


class StrictRequest(BaseModel):
    if PYDANTIC_2:
        model_config = {"extra": "forbid"}
    else:
        class Config:
            extra = "forbid"

    def fields(self):
        dump = getattr(self, "model_dump", None)
        return dump() if dump else self.dict()


class ConfigRequest(StrictRequest):
    mode: str
    backend_url: Optional[str] = None
    comfy_directory: Optional[str] = None
    python_executable: Optional[str] = None


class SetupRequest(StrictRequest):
    runtime: str
    profile: str
    hf_token: Optional[str] = None
    civitai_api_key: Optional[str] = None
    model_root: Optional[str] = None


def create_app(controller=None, controller_factory=Controller):
    """The add-on's application; it makes its controller at start-up unless one is given."""
    holder = {"controller": controller}

    async def startup():
        quiet_logs()  # uvicorn may have configured its loggers after this module was imported
        reuse_freed_memory()
        if holder["controller"] is None:
            holder["controller"] = controller_factory()

    async def shutdown():
        if holder["controller"] is not None:
            await holder["controller"].close()

    @contextlib.asynccontextmanager
    async def lifespan(_app):
        await startup()
        try:
            yield
        finally:
            await shutdown()

    if _TAKES_LIFESPAN:
        app = FastAPI(title="Brindle Create", lifespan=lifespan)
    else:
        app = FastAPI(title="Brindle Create")
        app.router.lifespan_context = lifespan
    app.add_middleware(TrustedHostMiddleware, allowed_hosts=["127.0.0.1", "localhost"])
    app.state.holder = holder

    def ctl():
        return holder["controller"]

    @app.get("/health")
    async def health():
        return {"status": "ok", "addon": ADDON_ID}

    @app.get("/create/status")
    async def status():
        return await ctl().status()

    @app.post("/create/config")
    async def config(request: ConfigRequest):
        return await ctl().configure(**request.fields())

    @app.post("/create/setup")
    async def setup(request: SetupRequest):
        return await ctl().setup(request.fields())

    @app.post("/create/cancel-setup")
    async def cancel_setup():
        return await ctl().cancel_setup()

    @app.post("/create/backend/start")
    async def backend_start():
        return await ctl().start_backend()

    @app.post("/create/backend/stop")
    async def backend_stop():
        return await ctl().stop_backend()

    @app.post("/create/backend/restart")
    async def backend_restart():
        return await ctl().restart_backend()

    @app.post("/create/sessions")
    async def create_session(request: Request):
        body = b""
        async for chunk in request.stream():
            body += chunk
            if len(body) > 1024:
                break
        return await ctl().create_session(body)

    @app.get("/create/sessions/{sid}")
    async def read_session(sid: str):
        # Plain JSON values already: skip the framework's deep re-encoding of a large ledger.
        return JSONResponse(await ctl().read_session(sid))

    @app.post("/create/sessions/{sid}/cancel")
    async def cancel(sid: str):
        controller = ctl()
        return await controller.cancel(controller.session(sid))

    @app.get("/create/sessions/{sid}/outputs/{oid}")
    async def output(sid: str, oid: str, request: Request):
        controller = ctl()
        return await controller.output_response(controller.session(sid), oid, byte_range=request.headers.get("range"))

    @app.get("/create/sessions/{sid}/outputs/{oid}/metadata")
    async def output_metadata(sid: str, oid: str):
        controller = ctl()
        return await controller.output_metadata(controller.session(sid), oid)

    @app.get("/create/sessions/{sid}/outputs/{oid}/provenance")
    async def output_provenance(sid: str, oid: str):
        controller = ctl()
        return await controller.output_provenance(controller.session(sid), oid)

    @app.websocket("/studio/{sid}/ws")
    async def studio_socket(websocket: WebSocket, sid: str):
        await ctl().studio_socket(websocket, sid)

    studio_methods = ["GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"]

    @app.api_route("/studio/{sid}/", methods=studio_methods)
    async def studio_root(sid: str, request: Request):
        return await ctl().studio(request, sid)

    @app.api_route("/studio/{sid}/{rest:path}", methods=studio_methods)
    async def studio(sid: str, rest: str, request: Request):
        return await ctl().studio(request, sid)

    return app


app = create_app()


def main(argv=None):
    import uvicorn

    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=18009)
    args = parser.parse_args(argv)
    uvicorn.run(app, host="127.0.0.1", port=args.port, access_log=False)


if __name__ == "__main__":
    main()

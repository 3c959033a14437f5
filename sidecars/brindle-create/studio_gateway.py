"""The studio gateway: the backend's own editor page reaches the browser only through a session. Each
request is mapped to a backend route, allowed only when the studio needs it, answered from the
session's storage where it can be, narrowed to the session's prompts, images, references and masks,
and rewritten so that every address the page loads stays under the studio prefix."""

import asyncio
import bisect
import email.parser
import email.policy
import functools
import json
import re
import secrets
from pathlib import Path
from urllib.parse import unquote

from fastapi import HTTPException, WebSocketDisconnect
from fastapi.responses import JSONResponse, Response

from studio_admission import safe_prompt_text
from studio_common import MAX_BODY, MAX_PROMPT, StreamedResponse, http_error
from studio_ledger import IMAGE_TYPES, EventFilter, image_suffix, safe_relative
from studio_relay import END as WORKSPACE_END, socket_address

ADDON_DIR = Path(__file__).resolve().parent
MAX_DOCUMENTS = 128
DROP_CHECK = 0.25  # seconds between looks at whether a stalled device's queue was dropped
API_NAMES_SKIPPED = 64  # distinct API names looked past in one crossing before a plain scan is cheaper
STREAM_GROUP = 65536  # bytes of a rewritten asset per write: small buffers are reused, large fresh ones are slow
NO_STORE = {"Cache-Control": "private, no-store"}
BACKEND_HEADERS = {"Cache-Control": "private, no-store", "X-Content-Type-Options": "nosniff"}
STATIC_SUFFIXES = (".js", ".mjs", ".css", ".wasm", ".png", ".jpg", ".jpeg", ".webp", ".gif", ".svg", ".ico", ".woff",
                   ".woff2", ".ttf", ".json")
STATIC_ROOTS = ("assets", "scripts", "lib", "locales", "i18n", "fonts")
EXTENSION_ROOTS = ("core", "brindlenodes", "comfyui-impact-pack", "comfyui-impact-subpack", "ComfyUI_essentials",
                   "ComfyUI-VAE-Utils", "ComfyUI-bleh", "RES4LYF", "mikey_nodes", "comfyui-krea2edit", "krea2-nag",
                   "krea-seed-variance-enhancer", "rgthree-comfy")
MODDED_UTILITY_REPO = "/ComfyUI_Modded_Utility_Nodes"
READ_ROUTES = {"", "index.html", "favicon.ico", "materialdesignicons.min.css", "user.css", "object_info", "embeddings",
               "models", "experiment/models", "extensions", "features", "system_stats", "prompt", "queue", "history",
               "view", "settings", "users", "userdata", "brindle/config", "api/jobs", "bhz/workflow",
               "brindle/models/status", "brindle/loras/list", "brindle/loras/info", "brindle/loras/analyze",
               "brindle/loras/preview", "brindle/lora/get_hash", "brindle/styles/by_category",
               "brindle/styles/hierarchy", "brindle/locations/hierarchy", "brindle/wildcards",
               "brindle/edit-studio/subject-mask-model"}
READ_PATTERN = re.compile(r"(object_info|models|history)/[A-Za-z0-9_.-]+|api/jobs/[A-Za-z0-9_-]+"
                          r"|brindle/edit-studio/(reference|subject-mask)/[0-9a-f]{64}")
POST_ROUTES = {"prompt", "queue", "interrupt", "upload/image", "settings", "brindle/wildcards/preview",
               "brindle/edit-studio/reference", "brindle/edit-studio/subject-mask", "api/jobs/cancel"}
JOB_CANCEL = re.compile(r"api/jobs/([A-Za-z0-9_-]+)/cancel")
JOB_ROUTE = re.compile(r"api/jobs/([A-Za-z0-9_-]+)")
HISTORY_ROUTE = re.compile(r"history/([A-Za-z0-9_.-]+)")
QUERY_PARAMS = {
    "view": ("filename", "subfolder", "type", "preview", "channel", "rand"),
    "brindle/loras/list": ("include_meta",),
    "brindle/loras/info": ("name",), "brindle/loras/analyze": ("name",), "brindle/lora/get_hash": ("name",),
    "brindle/edit-studio/subject-mask-model": ("name",),
    "brindle/loras/preview": ("hash", "type", "t"),
    "brindle/styles/by_category": ("category",),
    "userdata": ("dir", "recurse", "full_info", "split"),
    "history": ("max_items", "offset"),
}
SCRUBBED_KEYS = ("path", "full_path", "directory", "api_key", "token")
PREFIX_TEXT = re.compile(r"^/[A-Za-z0-9_./-]+/$")
PREVIEW_HASH = re.compile(r"^[0-9A-Fa-f]{10,64}$")
PREVIEW_TYPES = ("collage", "0", "1", "2", "3")
ADDON_FILES = {"workflow.json": "application/json", "brindle-create.js": "text/javascript",
               "brindle-create.css": "text/css"}
WAITED_SCRIPTS = ("scripts/app.js", "scripts/api.js", "scripts/defaultGraph.js")
UPLOAD_ROUTES = ("upload/image", "brindle/edit-studio/reference", "brindle/edit-studio/subject-mask")
USERS = {"storage": "server", "multi_user": False, "migrated": False}
BRINDLE_CONFIG = {"civitai": {"api_key": "", "auto_lookup": False, "download_previews": False, "prefer_sfw": True}}

OUTSIDE_ROUTE = "This route is outside the studio."
INVALID_PREFIX = "Invalid studio prefix."
NOT_ALLOWED = "This backend route is outside the creation studio."
ASSETS_MISSING = "The bundled studio assets are unavailable. Reinstall Brindle Create."
TOO_LARGE = "Studio request is too large."
INVALID_WORKFLOW_JSON = "Invalid workflow JSON."
INVALID_QUEUE_REQUEST = "Invalid queue request."
QUEUE_OWN_IDS = "Only this studio's queued prompt IDs may be removed."
FOREIGN_PROMPT = "The prompt is outside this studio."
INVALID_CANCEL = "Invalid job cancellation request."
PROMPT_NOT_FOUND = "Studio prompt not found."
INVALID_PREVIEW_ID = "Invalid model preview identifier."
INVALID_PROMPT_PREVIEW = "Invalid prompt preview."
PREVIEW_TEXT = "Provide prompt text for the preview."
IMAGE_OUTSIDE = "This image is outside the studio."
REFERENCE_NOT_FOUND = "Studio reference not found."
MASK_NOT_FOUND = "Studio mask not found."
INVALID_NAME = "Invalid model or image name."
MULTIPART_ONLY = "Upload an image using multipart form data."
INVALID_UPLOAD = "Invalid image upload."
INVALID_FIELDS = "Invalid image upload fields."
CHOOSE_INPUT = "Choose an input image."
CHOOSE_FORMAT = "Choose a supported image format."
CHOOSE_REFERENCE = "Choose a reference image."
MASK_REFERENCE = "Upload a mask for a reference in this studio."
INVALID_JSON = "ComfyUI returned invalid JSON."
NODE_OUTSIDE = "This node is outside the studio workflow."
INVALID_STUDIO_UPLOAD = "ComfyUI returned an invalid studio upload."
INVALID_WORKFLOW_QUERY = "Invalid workflow query."
INVALID_SETTINGS = "Invalid studio settings JSON."
INVALID_DOCUMENT_NAME = "Invalid studio document name."
DOCUMENT_NOT_FOUND = "Studio document not found."
DOCUMENT_LIMIT = "Studio document storage limit reached."
DOCUMENT_TEXT = "Studio documents must contain UTF-8 text."
API_NOT_READY = "ComfyUI did not initialize its browser API."
SOCKET_REFUSED = "Studio session is invalid or expired."
SOCKET_EXPIRED = "Studio session expired."
SOCKET_UNAVAILABLE = "ComfyUI connection unavailable."
SOCKET_LOST = "ComfyUI connection unavailable; reconnect to restore job state."

# Each address pattern finds a root-relative address in one pass; `own` is set when its path already
# starts with the studio prefix. Only the insertion points are taken from the matches, and the text is
# put together from slices, so large bundles cost one regular-expression scan and one copy.
# @S@ stands for the whitespace set, written for text or bytes (where \s is narrower than over text).
TEXT_SPACE, ASCII_SPACE = r"\s", r"\t\n\x0b\x0c\r\x1c-\x1f "
ADDRESS_TAIL = r"""/(?=[^/"'`@S@<>])(?P<own>@SCOPED@)?(?P<rest>[^"'`@S@<>]*(?P=q))"""
# A keyword's word boundary is checked behind it rather than before it: the scan then skips ahead to
# the keyword's first letter instead of trying the whole pattern at every position.
SCRIPT_ADDRESS = (r"""(?P<head>(?:from(?<!\wfrom)|import(?<!\wimport)[@S@]*\(?|new(?<!\wnew)[@S@]+URL\()"""
                  r"""[@S@]*(?P<q>["'`]))""" + ADDRESS_TAIL)
MARKUP_ADDRESS = r"""(?P<head>(?:src(?<!\wsrc)|href(?<!\whref))[@S@]*=[@S@]*(?P<q>["'`]))""" + ADDRESS_TAIL
CSS_URL = (r"""(?P<head>(?i:url)\([@S@]*(?P<q>["']?))/(?=[^/"'@S@()<>])(?P<own>@SCOPED@)?"""
           r"""(?P<rest>[^"'@S@()<>]*(?P=q)[@S@]*\))""")
COMFY_API_NAME = r"window\.comfyAPI\.([A-Za-z_$][\w$]*)"
BASE_TAG = re.compile(r"<base\b[^>]*>", re.IGNORECASE)
HEAD_TAG = re.compile(r"<head\b[^>]*>", re.IGNORECASE)

BOOTSTRAP = """<script>(() => {
  "use strict";
  const prefix = @PREFIX@;
  const failedScripts = [];
  window.__BHZ_CREATE__ = {prefix, sessionId: @SESSION@, backendKey: @BACKEND@, profile: @PROFILE@, failedScripts};
  // Scripts of the page that did not load, before the studio script (deferred) can see them.
  window.addEventListener("error", (event) => {
    if (event.target instanceof HTMLScriptElement) failedScripts.push(event.target.src || "inline");
  }, true);
  const clientId = "brindle-create-" + window.__BHZ_CREATE__.sessionId;
  const scope = (value) => {
    const url = new URL(String(value), window.location.href);
    if (url.origin !== window.location.origin || url.pathname.startsWith(prefix)) return url.href;
    let path = url.pathname;
    while (path.startsWith("/api/") && !path.startsWith(prefix)) path = path.slice(4);
    url.pathname = path.startsWith(prefix) ? path : prefix + path.replace(/^\\//, "");
    return url.href;
  };
  const nativeFetch = window.fetch.bind(window);
  window.fetch = (input, init) => {
    if (input instanceof Request) return nativeFetch(new Request(scope(input.url), input), init);
    return nativeFetch(scope(input instanceof URL ? input.href : input), init);
  };
  const nativeOpen = XMLHttpRequest.prototype.open;
  XMLHttpRequest.prototype.open = function (method, url, ...rest) {
    return nativeOpen.call(this, method, scope(url), ...rest);
  };
  const NativeSocket = window.WebSocket;
  window.WebSocket = class extends NativeSocket {
    constructor(address, protocols) {
      const url = new URL(String(address), window.location.href);
      if (url.host === window.location.host) {
        url.pathname = prefix + "ws";
        url.searchParams.set("clientId", clientId);
      }
      super(url.href, protocols);
    }
  };
})();</script><link rel="stylesheet" href=@CSS@><script defer src=@JS@></script>"""
BOOTSTRAP_MARKER = re.compile(r"@(PREFIX|SESSION|BACKEND|PROFILE|CSS|JS)@")

WAIT_STEP = """await (async () => {
  const names = @NAMES@;
  const ready = () => window.comfyAPI && names.every((name) => name in window.comfyAPI);
  const started = Date.now();
  while (!ready()) {
    if (Date.now() - started >= 60000) throw new Error(@FAILURE@);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
})();
"""


def script_literal(value):
    # Safe inside an inline script element: no "</script" can close it early.
    return json.dumps(value).replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def bootstrap(prefix, sid, backend_key, profile):
    values = {"PREFIX": prefix, "SESSION": sid, "BACKEND": backend_key, "PROFILE": profile,
              "CSS": prefix + "brindle-create.css", "JS": prefix + "brindle-create.js"}
    return BOOTSTRAP_MARKER.sub(lambda m: script_literal(values[m.group(1)]), BOOTSTRAP)


@functools.lru_cache(maxsize=64)
def text_pattern(source, binary, scoped=""):
    """`source` compiled for text or (with ASCII whitespace, as text would match it) for bytes."""
    source = source.replace("@SCOPED@", re.escape(scoped))
    if binary:
        return re.compile(source.replace("@S@", ASCII_SPACE).encode("ascii"))
    return re.compile(source.replace("@S@", TEXT_SPACE))


def comfy_api_names(text):
    """The `window.comfyAPI` names `text` (str, or ASCII bytes) uses, sorted, once each."""
    binary = isinstance(text, bytes)
    every = text_pattern(COMFY_API_NAME, binary)
    # A bundle uses a few names many times: each scan looks only for names not seen yet and resumes
    # where the last new one ended, so the text is crossed once without a match object per use.
    found, pattern, start = [], every, 0
    while len(found) < API_NAMES_SKIPPED:
        match = pattern.search(text, start)
        if match is None:
            break
        found.append(match.group(1))
        start = match.end()
        seen = (b"|" if binary else "|").join(re.escape(name) for name in found)
        pattern = re.compile((br"window\.comfyAPI\.(?!(?:%s)(?![\w$]))([A-Za-z_$][\w$]*)" % seen) if binary
                             else r"window\.comfyAPI\.(?!(?:%s)(?![\w$]))([A-Za-z_$][\w$]*)" % seen)
    # Skipping a known use without consuming it differs from one full scan only when a new use starts
    # inside it, which needs a name ending in "window": count those the plain way, as well as texts with
    # so many names that the growing pattern would cost more than it saves.
    if len(found) >= API_NAMES_SKIPPED or any(name.endswith(b"window" if binary else "window") for name in found):
        found = set(every.findall(text))
    return sorted(n.decode("ascii") for n in found) if binary else sorted(found)


def wait_step(names):
    return WAIT_STEP.replace("@NAMES@", json.dumps(names)).replace("@FAILURE@", json.dumps(API_NOT_READY))


def comfy_api_wait(text):
    """`text` (str, or ASCII bytes) led by a wait for every `window.comfyAPI` name it uses."""
    names = comfy_api_names(text)
    if not names:
        return text
    step = wait_step(names)
    return step.encode("ascii") + text if isinstance(text, bytes) else step + text


def address_cuts(text, source, scoped):
    """The position of the slash that starts each address of `text` not yet under the prefix."""
    pattern = text_pattern(source, isinstance(text, bytes), scoped)
    return [m.end("head") for m in pattern.finditer(text) if m.start("own") < 0]


def scope_addresses(text, source, scoped):
    binary = isinstance(text, bytes)
    cuts = address_cuts(text, source, scoped)
    if not cuts:
        return text
    insert = "/" + scoped
    if not binary:
        ends = [0] + [c + 1 for c in cuts]
        return insert.join(text[start:end] for start, end in zip(ends, cuts + [len(text)]))
    insert = insert.encode("ascii")
    out, view, start = bytearray(), memoryview(text), 0
    for cut in cuts:
        out += view[start:cut]
        out += insert
        start = cut + 1
    out += view[start:]
    return bytes(out)


def rewrite_asset(text, prefix, media_type):
    """The page text (str, or ASCII bytes) with every root-relative resource address moved under the
    studio prefix once."""
    scoped = prefix[1:]
    kind = media_type.lower()
    if "javascript" in kind:
        text = scope_addresses(text, SCRIPT_ADDRESS, scoped)
    if "text/html" in kind:
        text = scope_addresses(text, MARKUP_ADDRESS, scoped)
    if "text/html" in kind or "text/css" in kind:
        text = scope_addresses(text, CSS_URL, scoped)
    return text


def single_asset_pattern(media_type):
    """The one address pattern a script or style sheet is rewritten with; None for pages (two kinds
    of address) and for any other media type."""
    kind = media_type.lower()
    sources = ([SCRIPT_ADDRESS] if "javascript" in kind else []) + (
        [MARKUP_ADDRESS, CSS_URL] if "text/html" in kind else [CSS_URL] if "text/css" in kind else [])
    return sources[0] if len(sources) == 1 else None


async def spliced(data, cuts, insert, lead=b""):
    """`data` in writes of about STREAM_GROUP bytes, after `lead`, with `insert` in place of the byte at
    each cut."""
    if lead:
        yield lead
    start, first = 0, 0
    while start < len(data):
        end = min(start + STREAM_GROUP, len(data))
        last = bisect.bisect_left(cuts, end, first)
        inside = cuts[first:last]
        yield insert.join([data[a:b] for a, b in zip([start] + [c + 1 for c in inside], inside + [end])])
        start, first = end, last


def inject_index(text, injection):
    text = BASE_TAG.sub("", text)
    head = HEAD_TAG.search(text)
    if head is None:
        return injection + text
    return text[:head.end()] + injection + text[head.end():]


def scrub_paths(value):
    if isinstance(value, dict):
        return {k: scrub_paths(v) for k, v in value.items() if k not in SCRUBBED_KEYS}
    if isinstance(value, list):
        return [scrub_paths(v) for v in value]
    return value


def clean_route(remainder):
    route = unquote(remainder)
    if "%" in route or not safe_relative(route, allow_empty=True):
        raise http_error(403, OUTSIDE_ROUTE)
    return route


def studio_prefix(header, sid):
    prefix = header if header is not None else f"/api/create/studio/{sid}/"
    if (not PREFIX_TEXT.fullmatch(prefix) or prefix.startswith("//") or ".." in prefix.split("/")
            or f"/studio/{sid}/" not in prefix):
        raise http_error(400, INVALID_PREFIX)
    return prefix


def static_route(route):
    return route.lower().endswith(STATIC_SUFFIXES)


# The bundled manifest and catalogue do not change while the add-on runs: each is read once, not on
# every extension or node-list request.
@functools.cache
def modded_utility_root():
    try:
        manifest = json.loads((ADDON_DIR / "runtime.json").read_text("utf-8"))
        packs = manifest.get("node_packs") or []
        for pack in packs:
            if isinstance(pack, dict) and pack.get("repo") == MODDED_UTILITY_REPO:
                directory = pack.get("directory")
                return directory if isinstance(directory, str) and directory else None
    except (OSError, ValueError, AttributeError):
        return None
    return None


def extension_roots():
    extra = modded_utility_root()
    return EXTENSION_ROOTS + ((extra,) if extra else ())


@functools.cache
def catalogue_nodes():
    """The node classes the bundled model catalogue names anywhere under a "requires_nodes" key."""
    try:
        catalogue = json.loads((ADDON_DIR / "model_sources.json").read_text("utf-8"))
    except (OSError, ValueError):
        catalogue = {}
    found = set()

    def walk(value):
        if isinstance(value, dict):
            for key, item in value.items():
                if key == "requires_nodes" and isinstance(item, list):
                    found.update(n for n in item if isinstance(n, str))
                else:
                    walk(item)
        elif isinstance(value, list):
            for item in value:
                walk(item)

    walk(catalogue)
    return frozenset(found)


def allowed_route(method, route):
    parts = route.split("/")
    if method in ("GET", "HEAD"):
        if route in READ_ROUTES or READ_PATTERN.fullmatch(route):
            return True
        if parts[0] in STATIC_ROOTS and static_route(route):
            return True
        if len(parts) >= 3 and parts[0] == "extensions" and parts[1] in extension_roots() and static_route(route):
            return True
        return route.startswith(("userdata/", "settings/"))
    if method == "POST" and (route in POST_ROUTES or JOB_CANCEL.fullmatch(route)):
        return True
    return method in ("POST", "PUT", "DELETE") and route.startswith(("userdata/", "settings/"))


def parse_json(body, status, detail):
    try:
        return json.loads(body)
    except ValueError:
        raise http_error(status, detail) from None


def multipart_fields(content_type, body):
    """[(name, file name or None, bytes)] of a multipart form, read with the standard library."""
    if not content_type.startswith("multipart/form-data;") or "\r" in content_type or "\n" in content_type:
        raise http_error(400, MULTIPART_ONLY)
    head = b"Content-Type: " + content_type.encode("latin-1") + b"\r\nMIME-Version: 1.0\r\n\r\n"
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head + body)
    if not message.is_multipart() or message.defects:
        raise http_error(400, INVALID_UPLOAD)
    fields, names = [], set()
    for part in message.iter_parts():
        if part.get_content_disposition() != "form-data":
            raise http_error(400, INVALID_FIELDS)
        name = part.get_param("name", header="content-disposition")
        filename = part.get_param("filename", header="content-disposition")
        data = part.get_payload(decode=True) or b""
        if not isinstance(name, str) or not name or name in names:
            raise http_error(400, INVALID_FIELDS)
        names.add(name)
        if filename is None:
            try:
                data.decode("utf-8")
            except UnicodeDecodeError:
                raise http_error(400, INVALID_FIELDS) from None
        fields.append((name, filename if isinstance(filename, str) else None, data))
    return fields


def file_parts(fields):
    return [f for f in fields if f[1] is not None]


class GatewayMixin:
    """The `/studio/{sid}/` routes of the controller."""

    def addon_file(self, route):
        if route == "workflow.json":
            path = Path(self.installer.workflow_path)
        else:
            path = Path(self.installer.assets_root) / route
        try:
            data = path.read_bytes()
        except (OSError, TypeError):
            raise http_error(503, ASSETS_MISSING) from None
        return Response(content=data, media_type=ADDON_FILES[route], headers=NO_STORE)

    async def read_body(self, request, limit):
        body = bytearray()
        async for chunk in request.stream():
            body += chunk
            if len(body) > limit:
                raise http_error(413, TOO_LARGE)
        return bytes(body)

    async def studio(self, request, sid):
        session = self.session(sid)
        raw = request.scope.get("raw_path") or request.url.path.encode("utf-8")
        raw = raw.decode("latin-1")
        start = raw.find(f"/studio/{sid}")
        remainder = raw[start + len(f"/studio/{sid}"):].lstrip("/") if start >= 0 else ""
        route = clean_route(remainder)
        prefix = studio_prefix(request.headers.get("x-bhz-studio-prefix"), sid)
        starts = (prefix[1:], f"api/create/studio/{sid}/")
        while route.startswith(starts):
            route = route[len(next(s for s in starts if route.startswith(s))):]
        if route.startswith("api/") and not route.startswith("api/jobs"):
            route = route[4:]
        method = request.method
        if method in ("GET", "HEAD") and route in ADDON_FILES:
            return self.addon_file(route)
        if not allowed_route(method, route):
            raise http_error(403, NOT_ALLOWED)
        local = await self.studio_local(request, session, method, route)
        if local is not None:
            return local
        body = await self.read_body(request, MAX_PROMPT if route == "prompt" else MAX_BODY)
        return await self.dispatch(request, session, method, route, prefix, body)

    # -- local answers --------------------------------------------------------------------------

    async def studio_local(self, request, session, method, route):
        reading = method in ("GET", "HEAD")
        if route == "bhz/workflow" and reading:
            if set(request.query_params) - {"revision_only"}:
                raise http_error(400, INVALID_WORKFLOW_QUERY)
            value = {"revision": session.get("latest_run_revision", 0)}
            if request.query_params.get("revision_only") != "1":
                value["workflow"] = session.get("latest_run_workflow")
            return JSONResponse(value)
        if route == "experiment/models" and reading:
            return JSONResponse([], status_code=404)
        if route == "user.css" and reading:
            return Response(content=session.get("userdata", {}).get("user.css", ""), media_type="text/css")
        if route == "users":
            return JSONResponse(USERS)
        if route == "brindle/config":
            return JSONResponse(BRINDLE_CONFIG)
        if route == "userdata":
            return JSONResponse(list(session.get("userdata", {})))
        settings = session.setdefault("settings", {})
        if route == "settings" and reading:
            return JSONResponse(settings)
        if route.startswith("settings/"):
            key = route[len("settings/"):]
            if reading:
                return JSONResponse(settings.get(key))
            if method == "DELETE":
                settings.pop(key, None)
                self.persist()
                return JSONResponse({})
        if (route == "settings" and method == "POST") or (route.startswith("settings/") and method in ("POST", "PUT")):
            value = parse_json(await self.read_body(request, MAX_PROMPT), 400, INVALID_SETTINGS)
            if route == "settings":
                if isinstance(value, dict):
                    settings.update(value)
                else:
                    settings["settings"] = value
            else:
                settings[route[len("settings/"):]] = value
            self.persist()
            return JSONResponse({})
        if route.startswith("userdata/"):
            return await self.document(request, session, method, route[len("userdata/"):])
        return None

    async def document(self, request, session, method, name):
        # The route was decoded once already; decoding again would let "%2F.." through.
        if not safe_relative(name):
            raise http_error(403, INVALID_DOCUMENT_NAME)
        documents = session.setdefault("userdata", {})
        if method in ("GET", "HEAD"):
            if name not in documents:
                raise http_error(404, DOCUMENT_NOT_FOUND)
            return Response(content=documents[name], media_type="application/json")
        if method == "DELETE":
            documents.pop(name, None)
        else:
            body = await self.read_body(request, MAX_PROMPT)
            if len(documents) >= MAX_DOCUMENTS:
                raise http_error(413, DOCUMENT_LIMIT)
            try:
                documents[name] = body.decode("utf-8")
            except UnicodeDecodeError:
                raise http_error(400, DOCUMENT_TEXT) from None
        self.persist()
        return JSONResponse({})

    # -- dispatch -------------------------------------------------------------------------------

    def own_ids(self, session, ids):
        if not all(isinstance(i, str) and i in session["jobs"] for i in ids):
            raise http_error(403, FOREIGN_PROMPT)
        return list(ids)

    async def dispatch(self, request, session, method, route, prefix, body):
        if method == "POST" and route == "prompt":
            value = parse_json(body, 400, INVALID_WORKFLOW_JSON)
            if not isinstance(value, dict):
                raise http_error(400, INVALID_WORKFLOW_JSON)
            reply = await self.queue_prompt(session, value)
            return self.finish(reply.status_code, reply.headers.get("content-type"), reply.body, method, route,
                               prefix, session)
        if method == "POST" and route in ("queue", "interrupt"):
            requested = None
            if route == "queue":
                value = parse_json(body, 400, INVALID_QUEUE_REQUEST)
                if not isinstance(value, dict) or value.get("clear") is True or not isinstance(value.get("delete"), list):
                    raise http_error(403, QUEUE_OWN_IDS)
                requested = self.own_ids(session, value["delete"])
            return JSONResponse(await self.cancel(session, requested))
        cancel = JOB_CANCEL.fullmatch(route)
        if method == "POST" and (route == "api/jobs/cancel" or cancel):
            if cancel:
                ids = [cancel.group(1)]
            else:
                value = parse_json(body, 400, INVALID_CANCEL)
                ids = value.get("job_ids") if isinstance(value, dict) else None
                if not isinstance(ids, list):
                    raise http_error(400, INVALID_CANCEL)
            result = await self.cancel(session, self.own_ids(session, ids))
            return JSONResponse({"cancelled": bool(result["cancelled"]), "errors": result["errors"]})
        reading = method in ("GET", "HEAD")
        named = JOB_ROUTE.fullmatch(route)
        if reading and (route == "api/jobs" or named):
            return await self.jobs(session, named.group(1) if named else None)
        if reading and route in ("queue", "prompt"):
            owned = self.owned_queue(session, await self.reconcile(session))
            if route == "queue":
                return JSONResponse(owned)
            remaining = len(owned["queue_running"]) + len(owned["queue_pending"])
            return JSONResponse({"exec_info": {"queue_remaining": remaining}})
        named = HISTORY_ROUTE.fullmatch(route)
        if reading and (route == "history" or named):
            return await self.history(session, named.group(1) if named else None)
        return await self.forward(request, session, method, route, prefix, body)

    async def jobs(self, session, pid):
        if pid is not None and pid not in session["jobs"]:
            raise http_error(404, PROMPT_NOT_FOUND)
        found = []
        for job_id in [pid] if pid is not None else list(session["jobs"]):
            reply = await self.request_backend("GET", f"api/jobs/{job_id}")
            if 200 <= reply.status_code < 300:
                try:
                    found.append(reply.json())
                except ValueError:
                    pass
        if pid is not None:
            if not found:
                raise http_error(404, PROMPT_NOT_FOUND)
            return JSONResponse(found[0])
        return JSONResponse({"jobs": found, "pagination": {"offset": 0, "limit": len(found), "total": len(found),
                                                           "has_more": False}})

    async def history(self, session, pid):
        if pid is not None and pid not in session["jobs"]:
            raise http_error(404, PROMPT_NOT_FOUND)
        records = {}
        for job_id in [pid] if pid is not None else list(session["jobs"]):
            history = await self.backend_json("history/" + job_id)
            record = history.get(job_id) if isinstance(history, dict) else None
            if isinstance(record, dict):
                records[job_id] = record
                self.record_history(session, session["jobs"][job_id], record)
        self.persist()
        return JSONResponse(records)

    # -- forwarding -----------------------------------------------------------------------------

    async def forward(self, request, session, method, route, prefix, body):
        names = QUERY_PARAMS.get(route, ())
        params = [(k, v) for k, v in request.query_params.multi_items() if k in names]
        query = dict(params)
        if route == "brindle/loras/preview":
            if not PREVIEW_HASH.fullmatch(query.get("hash", "")) or query.get("type", "collage") not in PREVIEW_TYPES:
                raise http_error(403, INVALID_PREVIEW_ID)
        if method == "POST" and route == "brindle/wildcards/preview":
            value = parse_json(body, 400, INVALID_PROMPT_PREVIEW)
            if not isinstance(value, dict) or not isinstance(value.get("text"), str):
                raise http_error(400, PREVIEW_TEXT)
            safe_prompt_text(value["text"])
        if route == "view":
            response = await self.view(session, query)
            if response is not None:
                return response
        for kind, key in (("reference", "references"), ("subject-mask", "masks")):
            lead = f"brindle/edit-studio/{kind}/"
            if route.startswith(lead):
                ident = ("brindleref:" if kind == "reference" else "brindlemask:") + route[len(lead):]
                if ident not in session.get(key, []):
                    raise http_error(404, REFERENCE_NOT_FOUND if kind == "reference" else MASK_NOT_FOUND)
        for name, value in params:
            if name in ("name", "filename", "subfolder") and not safe_relative(value, allow_empty=name == "subfolder"):
                raise http_error(403, INVALID_NAME)
        headers = {k: request.headers[k] for k in ("content-type", "accept") if k in request.headers}
        options = {"params": params, "headers": headers}
        if method == "POST" and route in UPLOAD_ROUTES:
            options["files"], options["data"] = self.upload_form(session, route, headers.pop("content-type", ""), body)
        elif body:
            options["content"] = body
        reply = await self.request_backend(method, route, **options)
        return self.finish(reply.status_code, reply.headers.get("content-type"), reply.content, method, route,
                           prefix, session)

    async def view(self, session, query):
        filename, subfolder = query.get("filename"), query.get("subfolder", "")
        kind = query.get("type", "output")

        def first_output():
            return next((o for o in session["outputs"].values()
                         if (o.get("filename"), o.get("subfolder", ""), o.get("type")) == (filename, subfolder, kind)),
                        None)

        # Reconciling only adds outputs after the existing ones, so a settled first match stays first;
        # its answer reconciles on its own.
        found = first_output()
        if found is not None and self.settled_output(session, found["id"]) is not None:
            return await self.output_response(session, found["id"])
        await self.reconcile(session)
        found = first_output()
        if found is not None:
            return await self.output_response(session, found["id"], reconciled=True)
        if kind == "temp" and any((p.get("filename"), p.get("subfolder", "")) == (filename, subfolder)
                                  for p in session.get("previews", {}).values()):
            return None
        if kind == "input" and not subfolder and filename in session.get("uploads", []):
            return None
        raise http_error(404, IMAGE_OUTSIDE)

    def upload_form(self, session, route, content_type, body):
        fields = multipart_fields(content_type, body)
        files = file_parts(fields)
        if route == "upload/image":
            if len(files) != 1 or files[0][0] != "image":
                raise http_error(400, CHOOSE_INPUT)
            suffix = image_suffix(files[0][1])
            if suffix not in IMAGE_TYPES:
                raise http_error(400, CHOOSE_FORMAT)
            name = f"brindle-create-{session['id'][:16]}-{secrets.token_hex(8)}{suffix}"
            return {"image": (name, files[0][2], IMAGE_TYPES[suffix])}, {"type": "input", "subfolder": "",
                                                                          "overwrite": "false"}
        if route == "brindle/edit-studio/reference":
            if len(files) != 1 or files[0][0] != "image" or len(fields) != 1:
                raise http_error(400, CHOOSE_REFERENCE)
            return {"image": (files[0][1], files[0][2])}, {}
        reference = [f for f in fields if f[0] == "reference" and f[1] is None]
        text = reference[0][2].decode("utf-8") if reference else None
        if len(files) != 1 or files[0][0] != "mask" or text not in session.get("references", []):
            raise http_error(403, MASK_REFERENCE)
        return {"mask": (files[0][1], files[0][2])}, {"reference": text}

    # -- post-processing ------------------------------------------------------------------------

    def discoverable_nodes(self):
        return set(self.allowed_nodes()) | {"BrindleLoRAStack"} | catalogue_nodes()

    def finish(self, status, content_type, data, method, route, prefix, session):
        media_type = content_type or "application/octet-stream"
        ok = 200 <= status < 300
        if ok and "json" in media_type.lower():
            value = parse_json(data, 502, INVALID_JSON)
            value = self.json_reply(value, route, prefix, session)
            data = json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
        elif any(kind in media_type.lower() for kind in ("text/html", "javascript", "text/css")):
            index = route in ("", "index.html") and "text/html" in media_type.lower()
            source = single_asset_pattern(media_type)
            if method != "HEAD" and not index and source is not None and data.isascii():
                return self.streamed_asset(status, media_type, data, route, prefix, source)
            # ASCII scripts and styles (nearly all) are rewritten as bytes: no decode and encode of large bundles.
            text = data if data.isascii() and not index else data.decode("utf-8", errors="replace")
            text = rewrite_asset(text, prefix, media_type)
            if route in WAITED_SCRIPTS and "javascript" in media_type.lower():
                text = comfy_api_wait(text)
            if index:
                text = inject_index(text, f'<base href="{prefix}">' + bootstrap(
                    prefix, session["id"], session.get("backend_key") or self.backend_key(),
                    session.get("profile") or "base"))
            data = text if isinstance(text, bytes) else text.encode("utf-8")
        return Response(content=b"" if method == "HEAD" else data, status_code=status, media_type=media_type,
                        headers=BACKEND_HEADERS)

    @staticmethod
    def streamed_asset(status, media_type, data, route, prefix, source):
        """A script or style sheet rewritten as it is sent: the backend's bytes are never copied into
        one large fresh answer."""
        scoped = prefix[1:]
        cuts = address_cuts(data, source, scoped)
        insert = ("/" + scoped).encode("ascii")
        lead = b""
        if route in WAITED_SCRIPTS and "javascript" in media_type.lower():
            # The prefix is the only text the rewrite adds, so the names are those of the backend's text
            # and, once an address was rewritten, of the prefix.
            names = set(comfy_api_names(data)) | (set(comfy_api_names(insert)) if cuts else set())
            lead = wait_step(sorted(names)).encode("ascii") if names else b""
        length = len(lead) + len(data) + len(cuts) * (len(insert) - 1)
        return StreamedResponse(spliced(data, cuts, insert, lead), status_code=status, media_type=media_type,
                                headers={**BACKEND_HEADERS, "Content-Length": str(length)})

    def json_reply(self, value, route, prefix, session):
        if route == "extensions" and isinstance(value, list):
            kept = []
            for entry in value:
                if not isinstance(entry, str):
                    continue
                try:
                    path = clean_route(entry.lstrip("/"))
                except Exception:
                    continue
                if allowed_route("GET", path):
                    kept.append(prefix + path)
            value = kept
        elif route == "object_info" and isinstance(value, dict):
            allowed = self.discoverable_nodes()
            value = {k: v for k, v in value.items() if k in allowed}
        elif route.startswith("object_info/"):
            if route[len("object_info/"):] not in self.discoverable_nodes():
                raise http_error(403, NODE_OUTSIDE)
        elif route == "upload/image":
            name = value.get("name") if isinstance(value, dict) else None
            if (not safe_relative(name) or value.get("type") != "input" or value.get("subfolder", "") != ""):
                raise http_error(502, INVALID_STUDIO_UPLOAD)
            uploads = session.setdefault("uploads", [])
            if name not in uploads:
                uploads.append(name)
            self.persist()
        elif route in ("brindle/edit-studio/reference", "brindle/edit-studio/subject-mask") and isinstance(value, dict):
            key, store = ("reference", "references") if route.endswith("reference") else ("mask", "masks")
            if isinstance(value.get(key), str) and value[key] not in session.setdefault(store, []):
                session[store].append(value[key])
                self.persist()
        return scrub_paths(value)




class DeviceGone(Exception):
    """The device's socket closed: everything ends silently."""


class SocketMixin:
    """`studio_socket`: the backend's events of a session, filtered, on the device's socket."""

    async def studio_socket(self, websocket, sid):
        try:
            session = self.session(sid)
        except HTTPException:
            await websocket.close(code=1008, reason=SOCKET_REFUSED)
            return
        await websocket.accept()
        if session.get("workspace"):
            queue = self.workspace_events(sid)
            try:
                await self.first_of(websocket, self.deliver_workspace(websocket, sid, queue), self.watch_device(websocket, sid))
            finally:
                self.unsubscribe(sid, queue)
        else:
            await self.first_of(websocket, self.relay_backend(websocket, sid), self.watch_device(websocket, sid))

    async def first_of(self, websocket, *jobs):
        tasks = [asyncio.ensure_future(job) for job in jobs]
        try:
            done, _ = await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
        finally:
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
        failure = next((t.exception() for t in done if not t.cancelled() and t.exception() is not None), None)
        if failure is None or isinstance(failure, (DeviceGone, WebSocketDisconnect)):
            return
        if isinstance(failure, HTTPException):
            code = 1008 if failure.status_code in (404, 410) else 1011
            reason = SOCKET_EXPIRED if failure.status_code == 410 else SOCKET_UNAVAILABLE
        else:
            code, reason = 1011, SOCKET_LOST
        await self.close_socket(websocket, code, reason)

    @staticmethod
    async def close_socket(websocket, code, reason):
        try:
            await websocket.close(code=code, reason=reason)
        except (RuntimeError, WebSocketDisconnect, OSError):
            pass  # already closed by the device

    @staticmethod
    async def send(websocket, message):
        try:
            if isinstance(message, (bytes, bytearray)):
                await websocket.send_bytes(bytes(message))
            else:
                await websocket.send_text(message)
        except (WebSocketDisconnect, RuntimeError, OSError):
            raise DeviceGone() from None

    def dropped(self, sid, queue):
        stream = self.workspace_streams.get(sid)
        return stream is None or queue not in stream.subscribers

    async def deliver_workspace(self, websocket, sid, queue):
        while True:
            message = await queue.get()
            if message is WORKSPACE_END:
                await self.close_socket(websocket, 1011, SOCKET_LOST)
                return
            # A device that stops reading blocks its send; the relay then drops its queue, which ends it.
            sending = asyncio.ensure_future(self.send(websocket, message))
            while not sending.done():
                await asyncio.wait([sending], timeout=DROP_CHECK)
                if not sending.done() and self.dropped(sid, queue):
                    sending.cancel()
                    await asyncio.gather(sending, return_exceptions=True)
                    await self.close_socket(websocket, 1011, SOCKET_LOST)
                    return
            sending.result()

    async def relay_backend(self, websocket, sid):
        session = self.session(sid)
        async with self._connect(socket_address(session["backend_url"], sid)) as upstream:
            events = EventFilter(self, sid)
            await events.connect()
            async for message in upstream:
                if isinstance(message, (bytes, bytearray)):
                    if events.binary():
                        await self.send(websocket, bytes(message))
                else:
                    text = await events.text(message)
                    if text is not None:
                        await self.send(websocket, text)
        raise ConnectionError("the backend closed its socket")

    async def watch_device(self, websocket, sid):
        """Reads and ignores what the device sends; closes the socket once the session expires."""
        while True:
            record = self.sessions.get(sid)
            expires = record["expires_at"] if isinstance(record, dict) else 0
            remaining = expires - self.clock()
            if remaining > 0:
                try:
                    message = await asyncio.wait_for(websocket.receive(), min(self.device_wait, remaining))
                except asyncio.TimeoutError:
                    message = None
                if message is not None:
                    if message.get("type") == "websocket.disconnect":
                        raise DeviceGone()
                    continue
            record = self.sessions.get(sid)
            if not isinstance(record, dict) or record["expires_at"] <= self.clock():
                await self.close_socket(websocket, 1008, SOCKET_EXPIRED)
                return


__all__ = ["GatewayMixin", "SocketMixin", "rewrite_asset", "bootstrap", "clean_route", "studio_prefix", "allowed_route",
           "multipart_fields", "scrub_paths"]

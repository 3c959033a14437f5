"""The job ledger of a studio session: reconciliation with the backend's queue, history and events,
the outputs and previews it yields, their metadata, cancellation and output bytes."""

import asyncio
import hashlib
import json
import re

from studio_common import CLIENT_PREFIX, StreamedResponse, http_error

MAX_PREVIEWS = 128
ERROR_LIMIT = 2000
SEED_LIMIT = 2 ** 53
SAVE_CLASSES = ("SaveImage", "BrindleImageSave")
# The media types of the image names the ledger accepts; anything else is never recorded.
IMAGE_TYPES = {".png": "image/png", ".jpg": "image/jpeg", ".jpeg": "image/jpeg", ".webp": "image/webp",
               ".gif": "image/gif", ".bmp": "image/bmp", ".tiff": "image/tiff", ".tif": "image/tiff"}
MASK_ID = re.compile(r"^brindlemask:[0-9a-f]{64}$")
# One byte range, the only kind a browser or player asks of an image; anything else gets the whole file.
SINGLE_RANGE = re.compile(r"bytes=\d*-\d*")
FAILURE_EVENTS = ("execution_error", "execution_interrupted")
# Offsets of the seed plan's sampler slots 1 to 4: base, first upscale, second upscale, face.
SEED_PLAN_OFFSETS = (0, 2, 3, 4)

INVALID_QUEUE = "ComfyUI returned an invalid queue."
VANISHED = "The backend no longer reports this prompt. It may have restarted or cleared history."
GENERATION_FAILED = "Generation failed."
EXECUTION_ERROR = "ComfyUI reported an execution error."
INTERRUPTED = "Generation interrupted."
OUTPUT_NOT_FOUND = "Completed studio output not found."
QUEUE_NOT_REMOVED = "ComfyUI could not remove this studio's queued prompts."
QUEUE_PARTLY_REMOVED = "ComfyUI did not remove all of this studio's queued prompts."
NO_JOB_CANCEL = "This backend lacks prompt-specific interruption. Its running prompt was left unchanged."
RUNNING_NOT_CANCELLED = "ComfyUI could not cancel the running studio prompt."
OUTPUT_UNAVAILABLE = "ComfyUI output is unavailable."
OUTPUT_GONE = "ComfyUI no longer serves this completed output."
UNAVAILABLE = "ComfyUI is unavailable. Check the backend and retry."


def safe_relative(text, allow_empty=False):
    if not isinstance(text, str):
        return False
    if text == "":
        return allow_empty
    if "\\" in text or "\0" in text or text.startswith("/") or re.match(r"^[A-Za-z]:", text):
        return False
    return all(part not in ("", ".", "..") for part in text.split("/"))


def image_suffix(name):
    dot = name.rfind(".")
    return name[dot:].lower() if dot >= 0 else ""


def safe_image(entry):
    """(file name, subfolder) of an image entry the ledger may record, else None."""
    name, subfolder = entry.get("filename"), entry.get("subfolder", "")
    if subfolder is None:
        subfolder = ""
    if (not safe_relative(name) or "/" in name or image_suffix(name) not in IMAGE_TYPES
            or not safe_relative(subfolder, allow_empty=True)):
        return None
    return name, subfolder


def output_id(prompt_id, node_id, filename, subfolder):
    text = json.dumps([str(prompt_id), str(node_id), str(filename), str(subfolder)])
    return hashlib.sha256(text.encode("ascii")).hexdigest()[:32]


def queue_ids(queue, key):
    ids = []
    rows = queue.get(key)
    for row in rows if isinstance(rows, list) else []:
        if isinstance(row, list) and len(row) >= 2 and isinstance(row[1], str):
            ids.append(row[1])
    return ids


def failure_text(data, fallback):
    for key in ("exception_message", "exception_type"):
        value = data.get(key) if isinstance(data, dict) else None
        if isinstance(value, str) and value:
            return value[:ERROR_LIMIT]
    return fallback[:ERROR_LIMIT]


def workflow_property(job, node_id, name):
    """The property `name` of the workflow node `node_id` ("a:b" descends into subgraphs), or None."""
    graph = job.get("workflow")
    if not isinstance(graph, dict):
        return None
    definitions = graph.get("definitions")
    subgraphs = definitions.get("subgraphs") if isinstance(definitions, dict) else None
    subgraphs = subgraphs if isinstance(subgraphs, list) else []
    parts = str(node_id).split(":")
    current = graph
    for index, part in enumerate(parts):
        nodes = current.get("nodes") if isinstance(current, dict) else None
        if not isinstance(nodes, list):
            return None
        matches = [n for n in nodes if isinstance(n, dict) and "id" in n and str(n["id"]) == part]
        if len(matches) != 1:
            return None
        node = matches[0]
        if index == len(parts) - 1:
            properties = node.get("properties")
            return properties.get(name) if isinstance(properties, dict) else None
        current = next((s for s in subgraphs if isinstance(s, dict) and s.get("id") == node.get("type")), None)
    return None


def prompt_class(job, node_id):
    prompt = job.get("prompt")
    node = prompt.get(str(node_id)) if isinstance(prompt, dict) else None
    return node.get("class_type") if isinstance(node, dict) else None


def final_output(job, node_id):
    save_nodes = job.get("save_nodes")
    if isinstance(save_nodes, dict) and str(node_id) in save_nodes:
        return bool(save_nodes[str(node_id)])
    cls = prompt_class(job, node_id)
    if cls not in SAVE_CLASSES:
        return False
    marked = workflow_property(job, node_id, "bhz_final_output")
    if isinstance(marked, bool):
        return marked
    return cls == "BrindleImageSave"


def is_save_node(job, node_id):
    save_nodes = job.get("save_nodes")
    return (isinstance(save_nodes, dict) and str(node_id) in save_nodes) or prompt_class(job, node_id) in SAVE_CLASSES


def _seed(value):
    return value if isinstance(value, int) and not isinstance(value, bool) and 0 <= value < SEED_LIMIT else None


def resolve_input(prompt, value, path=frozenset()):
    """An input's value, following [node id, slot] links through seed nodes; a cycle gives None."""
    if isinstance(value, (str, int, float, bool)):
        return value
    if not (isinstance(value, list) and len(value) == 2):
        return None
    node_id, slot = str(value[0]), value[1]
    if node_id in path or not isinstance(slot, int) or isinstance(slot, bool):
        return None
    node = prompt.get(node_id)
    if not isinstance(node, dict):
        return None
    inputs = node.get("inputs") if isinstance(node.get("inputs"), dict) else {}
    here = path | {node_id}
    cls = node.get("class_type")
    if cls == "SeedNode" and slot == 0:
        return resolve_input(prompt, inputs.get("seed"), here)
    if cls == "BrindleSeedPlan" and 0 <= slot <= 5:
        seeds = [_seed(resolve_input(prompt, inputs.get(k), here)) for k in ("text_seed", "sampler_seed", "filename_seed")]
        if any(s is None for s in seeds):
            return None
        text_seed, sampler_seed, filename_seed = seeds
        if slot == 0:
            return text_seed
        if slot == 5:
            return str(filename_seed)
        return (sampler_seed + SEED_PLAN_OFFSETS[slot - 1]) % SEED_LIMIT
    return None


def execution_metadata(job, record):
    metadata = {"prompt_id": job["id"]}
    prompt = job.get("prompt") if isinstance(job.get("prompt"), dict) else {}
    outputs = record.get("outputs") if isinstance(record.get("outputs"), dict) else {}
    for node_id, output in outputs.items():
        if not isinstance(output, dict) or workflow_property(job, node_id, "bhz_prompt_role") == "face":
            continue
        for key, source in (("prompt", "prompt_source"), ("negative_prompt", "negative_prompt_source")):
            value = output.get(f"brindle_final_{key}")
            if isinstance(value, list) and value and isinstance(value[0], str):
                metadata[key] = value[0]
                metadata[source] = "executed_output"
        text = output.get("text")
        if ("prompt" not in metadata and prompt_class(job, node_id) == "BrindlePromptConditioning"
                and isinstance(text, list) and text and all(isinstance(t, str) for t in text)):
            metadata["prompt"] = text[0]
        prompt_set = output.get("brindle_prompt_set")
        if isinstance(prompt_set, list) and prompt_set and isinstance(prompt_set[0], int) \
                and not isinstance(prompt_set[0], bool):
            metadata["prompt_set"] = prompt_set[0]
    sampler = next((n for n in prompt.values() if isinstance(n, dict) and n.get("class_type") == "BrindleSampler"), None)
    if sampler is not None:
        inputs = sampler.get("inputs") if isinstance(sampler.get("inputs"), dict) else {}
        for key, target in (("seed", "seed"), ("noise_seed", "seed"), ("steps", "steps"), ("cfg", "cfg"),
                            ("cfg_start", "cfg"), ("sampler_name", "sampler")):
            if key in inputs:
                value = resolve_input(prompt, inputs[key])
                if value is not None:
                    metadata[target] = value
    return metadata


class LedgerMixin:
    """Ledger operations of the controller over its session records."""

    # -- queue and history ----------------------------------------------------------------------

    async def read_queue(self):
        queue = await self.backend_json("queue")
        if not isinstance(queue, dict):
            raise http_error(502, INVALID_QUEUE)
        return queue

    async def reconcile(self, session):
        queue = await self.read_queue()
        running, pending = set(queue_ids(queue, "queue_running")), set(queue_ids(queue, "queue_pending"))
        changed = False
        for pid, job in list(session["jobs"].items()):
            if job.get("history_reconciled"):
                continue
            now = self.clock()
            if pid in running or pid in pending:
                status = "running" if pid in running else "queued"
                changed = changed or job.get("status") != status
                job["status"] = status
                job["last_seen_at"] = now
                continue
            history = await self.backend_json("history/" + pid)
            record = history.get(pid) if isinstance(history, dict) else None
            if isinstance(record, dict):
                before = (job.get("status"), job.get("history_reconciled"))
                self.record_history(session, job, record)
                changed = changed or before != (job.get("status"), job.get("history_reconciled"))
            elif job.get("status") in ("queued", "running") and \
                    now - job.get("last_seen_at", job.get("created_at", now)) > self.vanish_grace:
                job["status"] = "error"
                job["error"] = VANISHED
                changed = True
        if changed:
            self.persist()
        return queue

    def record_history(self, session, job, record):
        pid = job["id"]
        status = record.get("status") if isinstance(record.get("status"), dict) else {}
        failed = False
        messages = status.get("messages")
        for message in messages if isinstance(messages, list) else []:
            if isinstance(message, list) and len(message) >= 2 and message[0] in FAILURE_EVENTS:
                job["status"] = "cancelled" if message[0] == "execution_interrupted" else "error"
                job["error"] = failure_text(message[1], GENERATION_FAILED)
                failed = True
        if not failed and status.get("status_str") == "error":
            job["status"] = "error"
            if not job.get("error"):
                job["error"] = EXECUTION_ERROR
            failed = True
        outputs = record.get("outputs") if isinstance(record.get("outputs"), dict) else {}
        completed = status.get("completed") is True or status.get("status_str") == "success" or (
            not status and bool(outputs))
        if failed:
            job["history_reconciled"] = True
            return
        if not completed:
            return
        job["status"] = "completed"
        job.pop("error", None)
        job.setdefault("completed_at", self.clock())
        job["execution"] = {"status": status, "prompt_id": pid}
        metadata = execution_metadata(job, record)
        for node_id, output in outputs.items():
            if not isinstance(output, dict):
                continue
            self.record_masks(session, output)
            self.record_previews(session, job, node_id, output)
            images = output.get("images")
            for image in images if isinstance(images, list) else []:
                if not isinstance(image, dict) or image.get("type") not in ("output", "temp"):
                    continue
                if image["type"] == "temp" and not is_save_node(job, node_id):
                    continue
                place = safe_image(image)
                if place is None:
                    continue
                name, subfolder = place
                oid = output_id(pid, node_id, name, subfolder)
                session["outputs"][oid] = {
                    "id": oid, "prompt_id": pid, "filename": name, "subfolder": subfolder, "type": image["type"],
                    "node_id": str(node_id), "storage": "comfy" if image["type"] == "output" else "temporary",
                    "final": final_output(job, node_id), "media_type": IMAGE_TYPES[image_suffix(name)],
                    "url": f"/api/create/output/{session['id']}/{oid}", "workflow": job.get("workflow"),
                    "prompt": job.get("prompt"), "execution": job["execution"], "metadata": metadata,
                }
        job["history_reconciled"] = True

    def record_previews(self, session, job, node_id, output):
        images = output.get("images")
        previews = session.setdefault("previews", {})
        for image in images if isinstance(images, list) else []:
            if not isinstance(image, dict) or image.get("type") != "temp":
                continue
            place = safe_image(image)
            if place is None:
                continue
            name, subfolder = place
            pid = job["id"]
            pvid = output_id(pid, node_id, name, subfolder)
            previews.pop(pvid, None)
            previews[pvid] = {"id": pvid, "prompt_id": pid, "node_id": str(node_id), "filename": name,
                              "subfolder": subfolder, "type": "temp"}
            while len(previews) > MAX_PREVIEWS:
                del previews[next(iter(previews))]

    @staticmethod
    def record_masks(session, output):
        entries = output.get("brindle_subject_mask")
        masks = session.setdefault("masks", [])
        for entry in entries if isinstance(entries, list) else []:
            mask = entry.get("mask") if isinstance(entry, dict) else None
            if isinstance(mask, str) and MASK_ID.fullmatch(mask) and mask not in masks:
                masks.append(mask)

    @staticmethod
    def owned_queue(session, queue):
        jobs = session["jobs"]
        owned = {}
        for key in ("queue_running", "queue_pending"):
            rows = queue.get(key) if isinstance(queue.get(key), list) else []
            owned[key] = [r for r in rows if isinstance(r, list) and len(r) >= 2 and isinstance(r[1], str)
                          and r[1] in jobs]
        return owned

    # -- cancellation ---------------------------------------------------------------------------

    async def cancel(self, session, requested=None):
        async with self.mutation_lock:
            queue = await self.read_queue()
            owned = set(session["jobs"])
            if requested is not None:
                owned &= set(requested)
            pending = owned & set(queue_ids(queue, "queue_pending"))
            running = owned & set(queue_ids(queue, "queue_running"))
            cancelled, errors = [], []
            if pending:
                try:
                    reply = await self.request_backend("POST", "queue", json={"delete": sorted(pending)})
                    await reply.aclose()
                    removed = 200 <= reply.status_code < 300
                except Exception as failure:
                    if getattr(failure, "status_code", None) != 502:
                        raise
                    removed = False
                if not removed:
                    raise http_error(502, QUEUE_NOT_REMOVED)
                queue = await self.read_queue()
                still_pending = set(queue_ids(queue, "queue_pending"))
                now_running = set(queue_ids(queue, "queue_running"))
                cancelled += [p for p in sorted(pending) if p not in still_pending and p not in now_running]
                if pending & still_pending:
                    errors.append(QUEUE_PARTLY_REMOVED)
                running = owned & now_running
            for pid in sorted(running):
                try:
                    reply = await self.request_backend("POST", f"api/jobs/{pid}/cancel", json={})
                except Exception as failure:
                    if getattr(failure, "status_code", None) != 502:
                        raise
                    errors.append(RUNNING_NOT_CANCELLED)
                    continue
                if reply.status_code == 404:
                    errors.append(NO_JOB_CANCEL)
                elif not 200 <= reply.status_code < 300:
                    errors.append(RUNNING_NOT_CANCELLED)
                else:
                    try:
                        body = reply.json()
                    except ValueError:
                        body = None
                    if isinstance(body, dict) and body.get("cancelled") is True:
                        cancelled.append(pid)
            for pid in cancelled:
                session["jobs"][pid]["status"] = "cancelled"
            self.persist()
            return {"cancelled": cancelled, "errors": errors, "session": self.public_session(session)}

    # -- outputs --------------------------------------------------------------------------------

    async def completed_output(self, session, oid, reconciled=False):
        """(output, job) of a completed job of the session, after reconciling (unless the caller just
        did); 404 otherwise."""
        if not reconciled:
            await self.reconcile(session)
        output = session["outputs"].get(oid) if isinstance(oid, str) else None
        job = session["jobs"].get(output.get("prompt_id")) if output else None
        if not job or job.get("status") != "completed":
            raise http_error(404, OUTPUT_NOT_FOUND)
        return output, job

    def settled_output(self, session, oid):
        """The output `oid` when its job completed with a final history: reconciling cannot change it."""
        output = session["outputs"].get(oid) if isinstance(oid, str) else None
        job = session["jobs"].get(output.get("prompt_id")) if output else None
        if job and job.get("status") == "completed" and job.get("history_reconciled"):
            return output
        return None

    async def output_response(self, session, oid, reconciled=False, byte_range=None):
        settled = None if reconciled else self.settled_output(session, oid)
        if settled is None:
            output, _ = await self.completed_output(session, oid, reconciled)
            reply, partial = await self.open_output(output, byte_range)
        else:
            # The bytes of a settled output are asked for while the ledger is reconciled; a failed
            # reconciliation still answers first, as it would before the request.
            output = settled
            opening = asyncio.ensure_future(self.open_output(output, byte_range))
            try:
                await self.reconcile(session)
            except BaseException:
                opening.cancel()
                for result in await asyncio.gather(opening, return_exceptions=True):
                    if not isinstance(result, BaseException):
                        await result[0].aclose()
                raise
            reply, partial = await opening

        headers = {"Cache-Control": "private, no-store", "X-Content-Type-Options": "nosniff"}
        if partial:
            headers.update({k: reply.headers[k] for k in ("Content-Range", "Accept-Ranges") if k in reply.headers})
        length = reply.headers.get("Content-Length", "")
        if length.isdigit() and not reply.headers.get("Content-Encoding"):
            headers["Content-Length"] = length
        return StreamedResponse(reply.aiter_bytes(), status_code=206 if partial else 200, closing=reply.aclose,
                                media_type=output.get("media_type") or "application/octet-stream", headers=headers)

    async def open_output(self, output, byte_range):
        """(backend reply, whether it is a partial answer) of the output's bytes, read as a stream."""
        params = {"filename": output["filename"], "subfolder": output.get("subfolder", ""),
                  "type": output.get("type") or "output"}
        asked = {"Range": byte_range} if byte_range and SINGLE_RANGE.fullmatch(byte_range) else {}
        try:
            reply = await self.request_backend("GET", "view", stream=True, params=params, headers=asked)
        except Exception as failure:
            if getattr(failure, "detail", None) == UNAVAILABLE:
                raise http_error(502, OUTPUT_UNAVAILABLE) from None
            raise
        if not 200 <= reply.status_code < 300:
            await reply.aclose()
            raise http_error(502, OUTPUT_GONE)
        return reply, bool(asked) and reply.status_code == 206

    async def output_metadata(self, session, oid):
        output, _ = await self.completed_output(session, oid)
        metadata = output.get("metadata")
        return dict(metadata) if isinstance(metadata, dict) else {}

    async def output_provenance(self, session, oid):
        output, job = await self.completed_output(session, oid)
        metadata = output.get("metadata")
        value = dict(metadata) if isinstance(metadata, dict) else {}
        value["workflow"] = job.get("workflow")
        value["execution_prompt"] = job.get("prompt")
        value["execution"] = job.get("execution", output.get("execution"))
        return value

    # -- events ---------------------------------------------------------------------------------

    def observe_event(self, session, event):
        """Applies one backend event to the ledger; True when it concerns a job of the session (and so
        may reach the session's page).

        An event of a job whose history is final changes nothing, yet still passes: the socket's events
        trail the backend's history, so a status reconcile can confirm a fast prompt before its own
        executed and success events are read, and the page must still see them."""
        data = event.get("data") if isinstance(event, dict) else None
        pid = data.get("prompt_id") if isinstance(data, dict) else None
        job = session["jobs"].get(pid) if isinstance(pid, str) else None
        if job is None:
            return False
        if job.get("history_reconciled"):
            return True
        kind = event.get("type")
        changed = False
        if kind in FAILURE_EVENTS:
            job["status"] = "cancelled" if kind == "execution_interrupted" else "error"
            job["error"] = failure_text({"exception_message": data.get("exception_message")}, INTERRUPTED)
            changed = True
        elif kind == "execution_start" or (kind == "executing" and data.get("node") is not None):
            changed = job.get("status") != "running"
            job["status"] = "running"
            job["last_seen_at"] = self.clock()
        elif kind == "executed" and isinstance(data.get("output"), dict):
            before = (len(session.get("masks", [])), list(session.get("previews", {})))
            self.record_masks(session, data["output"])
            self.record_previews(session, job, data.get("node"), data["output"])
            changed = before != (len(session.get("masks", [])), list(session.get("previews", {})))
        if changed:
            self.persist()
        return True


class EventFilter:
    """What of the backend's socket a session's page may see, with queue status narrowed to it."""

    def __init__(self, controller, sid):
        self.controller = controller
        self.sid = sid
        self.active = None

    def _session(self):
        return self.controller.session(self.sid)

    def _recompute(self, session, queue):
        running = self.controller.owned_queue(session, queue)["queue_running"]
        self.active = running[0][1] if running else None

    async def connect(self):
        session = self._session()
        self._recompute(session, await self.controller.reconcile(session))

    def binary(self):
        """Whether a preview frame may pass now."""
        job = self._session()["jobs"].get(self.active) if self.active else None
        return job is not None and job.get("status") == "running"

    async def text(self, message):
        """The text to forward for one backend text message, or None."""
        try:
            event = json.loads(message)
        except ValueError:
            return None
        if not isinstance(event, dict):
            return None
        session = self._session()
        if event.get("type") == "status":
            queue = await self.controller.reconcile(session)
            owned = self.controller.owned_queue(session, queue)
            self._recompute(session, queue)
            remaining = len(owned["queue_running"]) + len(owned["queue_pending"])
            return json.dumps({"type": "status", "data": {"sid": CLIENT_PREFIX + self.sid,
                                                          "status": {"exec_info": {"queue_remaining": remaining}}}})
        if not self.controller.observe_event(session, event):
            return None
        kind, data = event.get("type"), event["data"]
        if kind == "execution_start":
            self.active = data["prompt_id"]
        elif kind in ("execution_error", "execution_interrupted", "execution_success") or (
                kind == "executing" and data.get("node") is None):
            self.active = None
        return json.dumps(event)

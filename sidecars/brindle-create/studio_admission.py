"""Prompt admission: a graph posted by the studio page is checked against the bundled workflow's node
classes, the session's own uploads, references and masks, and text that could make the backend's
text nodes read files; the parts that decide where results go are rewritten before it is queued."""

import json
import re
import uuid

from fastapi.responses import JSONResponse, Response

from studio_common import CLIENT_PREFIX, MAX_PROMPT, PROMPT_ID, http_error
from studio_ledger import SAVE_CLASSES, final_output, safe_relative
from studio_sessions import MAX_JOBS

MAX_NODES = 512
STUDIO_NODES = ("SaveImage", "PreviewImage", "LoadImage", "BrindleSubjectMaskPreview", "BrindleToneLab")
FILE_MACRO = re.compile(r"__|(?<![\w/*])[A-Za-z][\w/-]*\*(?![\w*])")
GRAPH_MACRO = re.compile(r"%(?!date:[A-Za-z0-9.:-]+%)[^%\n]+%")
PATH_MARKERS = ("path", "filename", "model_name", "lora_name", "vae_name", "ckpt_name", "unet_name", "mask_b_model")
REFERENCE_INPUTS = ("reference_a", "reference_b", "image_a", "image_b")
TEXT_SOURCES = ("StringConcatenate", "DF_Text_Box", "BrindleText", "BrindlePromptConditioning")
OUTPUT_DESTINATIONS = ("preview", "comfy")

TEXT_MACRO = "File and graph text macros are unavailable through studio links."
WILDCARD_CHOICE = "Prompt choices must not construct file wildcard tokens."
BAD_TEXT_LINK = "Invalid text input connection."
TEXT_CONTROLS = "Use the bundled text controls for prompt text."
MAIN_TEXT_OUTPUT = "Use the main prompt text output for face instructions."
LITERAL_VARIANTS = "Use literal prompt variants in the studio."
INVALID_VARIANTS = "Invalid prompt variants."
LITERAL_INDEX = "Use a literal prompt variant index in the studio."
VARIANT_FIELDS = "Prompt variant fields must be text."
INVALID_PROMPT = "Provide a valid workflow prompt."
NO_WILDCARDS = "File wildcard expansion is unavailable through studio links."
BUNDLED_NODES = "This studio supports the bundled image workflow nodes."
INVALID_INPUTS = "Invalid workflow node inputs."
LITERAL_NAMES = "Use literal model and image names in the studio workflow."
PATHS_INSIDE = "Workflow paths must stay inside the backend model and image folders."
UPLOAD_REFERENCES = "Upload references through this studio."
REFERENCE_CONTROLS = "Use studio controls for image references and output names."
INVALID_MASK = "Invalid saved studio mask."
FOREIGN_MASK = "The saved mask is outside this studio."
INVALID_SLOTS = "Invalid LoRA slot controls."
SLOT_NAMES = "LoRA slots must use backend model names."
UPLOAD_IMAGES = "Upload input images through this studio."
INVALID_PREFIX = "Invalid image filename prefix."
PROMPT_LIMIT = "This studio has reached its prompt limit. Open a new studio."
INVALID_WORKFLOW = "Provide a valid workflow with the generation request."
INVALID_DESTINATION = "Choose a valid output destination."
NO_PROMPT_ID = "ComfyUI accepted a prompt without returning its ID."
BAD_PROMPT_ID = "ComfyUI returned an invalid prompt ID."
OWNED_PROMPT_ID = "ComfyUI returned a prompt ID already owned by a studio."


def safe_prompt_text(text):
    """Refuses text that names a file (wildcards, globs) or a graph macro, or could assemble one."""
    if FILE_MACRO.search(text) or GRAPH_MACRO.search(text):
        raise http_error(403, TEXT_MACRO)
    if ("_" in text or "*" in text) and ("{" in text or "%" in text):
        raise http_error(403, WILDCARD_CHOICE)


def is_link(value):
    return isinstance(value, list) and len(value) == 2


def is_integer(value):
    return isinstance(value, int) and not isinstance(value, bool)


def node_inputs(node):
    inputs = node.get("inputs") if isinstance(node, dict) else None
    return inputs if isinstance(inputs, dict) else {}


def parse_variants(value):
    """The prompt variants of a `prompt_sets_json` text (empty counts as none)."""
    try:
        variants = json.loads(value or "[]")
    except ValueError:
        raise http_error(400, INVALID_VARIANTS) from None
    if not isinstance(variants, list) or not all(isinstance(v, dict) for v in variants):
        raise http_error(400, INVALID_VARIANTS)
    return variants


def source_text(prompt, value, visited=frozenset()):
    """The text a prompt input carries: a literal, or what a chain of bundled text nodes builds."""
    if isinstance(value, str):
        return value
    if not is_link(value):
        return ""
    node_id, slot = str(value[0]), value[1]
    node = prompt.get(node_id)
    if node_id in visited or not isinstance(node, dict):
        raise http_error(400, BAD_TEXT_LINK)
    cls = node.get("class_type")
    if cls not in TEXT_SOURCES:
        raise http_error(403, TEXT_CONTROLS)
    visited = visited | {node_id}
    inputs = node_inputs(node)

    def resolved(name):
        return source_text(prompt, inputs.get(name), visited)

    if cls == "BrindlePromptConditioning":
        if not is_integer(slot) or slot != 0:
            raise http_error(403, MAIN_TEXT_OUTPUT)
        face, scene = resolved("face"), resolved("scene")
        sets = inputs.get("prompt_sets_json", "[]")
        if not isinstance(sets, str):
            raise http_error(403, LITERAL_VARIANTS)
        variants = parse_variants(sets)
        if variants:
            index = inputs.get("prompt_set_index", 0)
            if not is_integer(index):
                raise http_error(403, LITERAL_INDEX)
            # Index 1 is the base prompt, k the variant k-1, wrapping round after the last variant.
            position = max(0, index - 1) % (len(variants) + 1)
            if position > 0:
                variant = variants[position - 1]
                face, scene = variant.get("face", face), variant.get("scene", scene)
                if not isinstance(face, str) or not isinstance(scene, str):
                    raise http_error(400, VARIANT_FIELDS)
        text = face + resolved("separator") + scene
        safe_prompt_text(text)
        return text
    if cls == "DF_Text_Box":
        return resolved("Text") if "Text" in inputs else resolved("text")
    if cls == "StringConcatenate":
        return resolved("string_a") + resolved("delimiter") + resolved("string_b")
    return joined_text(prompt, inputs, visited)


def joined_text(prompt, inputs, visited):
    """A `BrindleText` node's text: its present parts joined with its separator."""
    parts = [source_text(prompt, inputs[name], visited) for name in ("prefix", "text", "suffix") if name in inputs]
    return source_text(prompt, inputs.get("separator"), visited).join(parts)


def has_file_macro(value):
    if isinstance(value, str):
        return FILE_MACRO.search(value) is not None
    if isinstance(value, dict):
        return any(has_file_macro(v) for v in value.values())
    if isinstance(value, list):
        return any(has_file_macro(v) for v in value)
    return False


def is_path_input(cls, name):
    if cls == "BrindleSeedPlan" and name == "filename_seed":
        return False
    lowered = name.lower()
    return any(marker in lowered for marker in PATH_MARKERS)


def checked_slots(value):
    try:
        slots = json.loads(value)
    except ValueError:
        raise http_error(400, INVALID_SLOTS) from None
    if not isinstance(slots, list) or not all(isinstance(s, dict) for s in slots):
        raise http_error(403, SLOT_NAMES)
    for slot in slots:
        if not safe_relative(slot.get("lora_name", "None")):
            raise http_error(403, SLOT_NAMES)
        # The loader downloads only when a saved hash is present; installing models is setup's job.
        slot["lora_hash"] = ""
    return json.dumps(slots, separators=(",", ":"), ensure_ascii=False)


def run_workflow(body):
    """The workflow the page sent along with the prompt, or None."""
    extra = body.get("extra_data")
    info = extra.get("extra_pnginfo") if isinstance(extra, dict) else None
    if not isinstance(info, dict) or "workflow" not in info:
        return None
    workflow = info["workflow"]
    if not isinstance(workflow, dict) or not isinstance(workflow.get("nodes"), list):
        raise http_error(400, INVALID_WORKFLOW)
    size = len(json.dumps(workflow, separators=(",", ":"), ensure_ascii=False).encode("utf-8"))
    if size > MAX_PROMPT:
        raise http_error(400, INVALID_WORKFLOW)
    return workflow


def output_destination(workflow):
    extra = workflow.get("extra") if isinstance(workflow, dict) else None
    destination = extra.get("bhz_output_destination", "preview") if isinstance(extra, dict) else "preview"
    if destination not in OUTPUT_DESTINATIONS:
        raise http_error(400, INVALID_DESTINATION)
    return destination


class AdmissionMixin:
    """`validate_prompt` and `queue_prompt` of the controller."""

    def allowed_nodes(self):
        required = self.expected_capabilities().get("required_nodes") or []
        return {n for n in required if isinstance(n, str)} | set(STUDIO_NODES)

    def validate_prompt(self, session, body):
        prompt = body.get("prompt")
        if not isinstance(prompt, dict) or not prompt or len(prompt) > MAX_NODES:
            raise http_error(400, INVALID_PROMPT)
        if has_file_macro(prompt) or has_file_macro(body.get("extra_data")):
            raise http_error(403, NO_WILDCARDS)
        allowed = self.allowed_nodes()
        for node in prompt.values():
            if not isinstance(node, dict) or node.get("class_type") not in allowed:
                raise http_error(403, BUNDLED_NODES)
            inputs = node.get("inputs", {})
            if not isinstance(inputs, dict):
                raise http_error(400, INVALID_INPUTS)
            self._check_texts(session, prompt, node["class_type"], inputs)
            self._check_inputs(session, node["class_type"], inputs)
            cls = node["class_type"]
            if cls == "LoadImage" and inputs.get("image") not in session.get("uploads", []):
                raise http_error(403, UPLOAD_IMAGES)
            if cls in SAVE_CLASSES:
                prefix = inputs.get("filename_prefix", "ComfyUI")
                if not safe_relative(prefix, allow_empty=True):
                    raise http_error(403, INVALID_PREFIX)
                inputs["filename_prefix"] = f"brindle-create/{session['id'][:16]}/{prefix or 'image'}"
                if cls == "BrindleImageSave":
                    inputs["overwrite_mode"] = False
                node["inputs"] = inputs

    @staticmethod
    def _check_texts(session, prompt, cls, inputs):
        def resolved(name):
            return source_text(prompt, inputs.get(name))

        if cls == "BrindleText":
            safe_prompt_text(joined_text(prompt, inputs, frozenset()))
        elif cls == "BrindleEditStudio":
            safe_prompt_text(resolved("prompt"))
        elif cls == "BrindlePromptConditioning":
            for name in ("face", "scene", "negative", "edit_negative"):
                safe_prompt_text(resolved(name))
            sets = inputs.get("prompt_sets_json")
            if "prompt_sets_json" in inputs and not isinstance(sets, str):
                raise http_error(403, LITERAL_VARIANTS)
            if "prompt_set_index" in inputs and not is_integer(inputs["prompt_set_index"]):
                raise http_error(403, LITERAL_INDEX)
            if isinstance(sets, str):
                for variant in parse_variants(sets):
                    for value in variant.values():
                        if isinstance(value, str):
                            safe_prompt_text(value)

    @staticmethod
    def _check_inputs(session, cls, inputs):
        for name in list(inputs):
            value = inputs[name]
            if name == "filename_prefix" and cls in SAVE_CLASSES and is_link(value):
                # The name comes from a model-name output that cannot be verified before the run.
                value = inputs[name] = "image"
            if is_path_input(cls, name):
                if is_link(value):
                    raise http_error(403, LITERAL_NAMES)
                if isinstance(value, str) and value and not safe_relative(value):
                    raise http_error(403, PATHS_INSIDE)
            if name in REFERENCE_INPUTS or name == "filename_prefix":
                if is_link(value):
                    raise http_error(403, REFERENCE_CONTROLS)
                if (name in REFERENCE_INPUTS and isinstance(value, str) and value
                        and value not in session.get("references", [])):
                    raise http_error(403, UPLOAD_REFERENCES)
            if name == "mask_b_data" and isinstance(value, str) and value:
                try:
                    mask = json.loads(value)
                except ValueError:
                    raise http_error(400, INVALID_MASK) from None
                if not isinstance(mask, dict):
                    raise http_error(400, INVALID_MASK)
                if mask.get("mask") not in session.get("masks", []):
                    raise http_error(403, FOREIGN_MASK)
            if name in ("auto_download", "download_missing"):
                inputs[name] = False
            if name == "slots_json" and isinstance(value, str):
                inputs[name] = checked_slots(value)

    def prompt_owned(self, prompt_id):
        return any(prompt_id in s.get("jobs", {}) for s in self.sessions.values())

    async def queue_prompt(self, session, body):
        if len(session["jobs"]) >= MAX_JOBS:
            raise http_error(409, PROMPT_LIMIT)
        self.validate_prompt(session, body)
        prompt = body["prompt"]
        workflow = run_workflow(body)
        destination = output_destination(workflow)
        save_nodes = {}
        for node_id, node in prompt.items():
            cls = node["class_type"]
            if cls not in SAVE_CLASSES:
                continue
            save_nodes[str(node_id)] = final_output({"prompt": prompt, "workflow": workflow}, node_id)
            inputs = node.setdefault("inputs", {})
            if cls == "BrindleImageSave":
                inputs["root"] = "output" if destination == "comfy" else "temp"
                inputs["show_previews"] = True
            elif destination != "comfy":
                # Nothing reaches the backend's output folder unless the user chose it.
                node["class_type"] = "PreviewImage"
                node["inputs"] = {"images": inputs["images"]} if "images" in inputs else {}
        body["client_id"] = CLIENT_PREFIX + session["id"]
        body["prompt_id"] = str(uuid.uuid4())
        response = await self.request_backend("POST", "prompt", json=body)
        if not 200 <= response.status_code < 300:
            return Response(content=response.content, status_code=response.status_code,
                            media_type=response.headers.get("content-type"))
        try:
            reply = response.json()
        except ValueError:
            reply = None
        prompt_id = reply.get("prompt_id") if isinstance(reply, dict) else None
        if prompt_id is None:
            raise http_error(502, NO_PROMPT_ID)
        if not isinstance(prompt_id, str) or not PROMPT_ID.fullmatch(prompt_id):
            raise http_error(502, BAD_PROMPT_ID)
        if self.prompt_owned(prompt_id):
            raise http_error(502, OWNED_PROMPT_ID)
        session["jobs"][prompt_id] = {"id": prompt_id, "status": "queued", "created_at": self.clock(),
                                      "prompt": prompt, "workflow": workflow, "save_nodes": save_nodes}
        if workflow is not None:
            session["latest_run_revision"] = session.get("latest_run_revision", 0) + 1
            session["latest_run_workflow"] = workflow
            record = self.workspaces.get(session.get("backend_key"))
            if session.get("workspace") and isinstance(record, dict) and record.get("session_id") == session["id"]:
                self.workspaces[session["backend_key"]] = {
                    "session_id": session["id"], "revision": session["latest_run_revision"], "workflow": workflow,
                    "uploads": list(session.get("uploads", [])), "references": list(session.get("references", [])),
                    "masks": list(session.get("masks", []))}
        self.persist()
        if workflow is None:
            return Response(content=response.content, status_code=response.status_code,
                             media_type=response.headers.get("content-type"))
        return JSONResponse(dict(reply, bhz_workflow_revision=session["latest_run_revision"]),
                            status_code=response.status_code)

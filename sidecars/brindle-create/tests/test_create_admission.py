"""Prompt admission: the text checks, text resolution through the bundled text nodes, refusals and
rewrites of a posted graph, and queueing at the fake backend with its ledger and workspace records."""

import copy
import json

import pytest
from fastapi import HTTPException

from studio_fixture import backend, connected, run, studio  # noqa: F401  (puts the add-on folder on the path)
from studio_admission import safe_prompt_text, source_text  # noqa: E402

STUDIO_CLASSES = ["KSampler", "BrindleText", "BrindlePromptConditioning", "DF_Text_Box", "StringConcatenate",
                  "BrindleImageSave", "BrindleLoraStack", "CheckpointLoaderSimple", "BrindleSampler"]
REFERENCE = "brindleref:" + "a" * 64
MASK = "brindlemask:" + "b" * 64


def refusal(call, *args):
    with pytest.raises(HTTPException) as caught:
        call(*args)
    return caught.value.status_code, caught.value.detail


def widen(connected, backend, extra=()):
    # The allowed classes are read afresh per prompt: widening the manifest now must count.
    connected.installer.required_nodes = STUDIO_CLASSES + list(extra)
    backend.nodes = STUDIO_CLASSES + list(extra)


@pytest.fixture
def session(connected, backend):
    made = connected.new_session()
    made["uploads"].append("mine.png")
    made["references"].append(REFERENCE)
    made["masks"].append(MASK)
    widen(connected, backend)
    return made


def graph(**extra):
    prompt = {
        "1": {"class_type": "CheckpointLoaderSimple", "inputs": {"ckpt_name": "sdxl/base.safetensors"}},
        "2": {"class_type": "KSampler", "inputs": {"model": ["1", 0], "seed": 5}},
        "9": {"class_type": "SaveImage", "inputs": {"images": ["2", 0], "filename_prefix": "portraits/day"}},
        "10": {"class_type": "BrindleImageSave", "inputs": {"images": ["2", 0], "filename_prefix": ""}},
    }
    prompt.update(extra)
    return {"prompt": prompt}


@pytest.mark.parametrize("text, expected", [
    ("a portrait__in oil", (403, "File and graph text macros are unavailable through studio links.")),
    ("a word* here", (403, "File and graph text macros are unavailable through studio links.")),
    ("from %name% today", (403, "File and graph text macros are unavailable through studio links.")),
    ("shot on %date:yyyy-MM-dd%", None),
    ("a*b", None),
    ("{red|blue}_eyes", (403, "Prompt choices must not construct file wildcard tokens.")),
    ("{red|blue} eyes", None),
])
def test_prompt_text_check(text, expected):
    if expected is None:
        safe_prompt_text(text)
    else:
        assert refusal(safe_prompt_text, text) == expected


def test_prompt_variants_follow_the_index_mapping():
    variants = json.dumps([{"face": "v1 face", "scene": "v1 scene"}, {"scene": "v2 scene"}])
    prompt = {"4": {"class_type": "BrindlePromptConditioning",
                    "inputs": {"face": "base face", "scene": ["5", 0], "separator": ", ", "prompt_sets_json": variants}},
              "5": {"class_type": "StringConcatenate",
                    "inputs": {"string_a": ["6", 0], "delimiter": " in ", "string_b": "rain"}},
              "6": {"class_type": "DF_Text_Box", "inputs": {"Text": "street", "text": "ignored"}}}
    texts = {}
    for index in (0, 1, 2, 3, 4):
        prompt["4"]["inputs"]["prompt_set_index"] = index
        texts[index] = source_text(prompt, ["4", 0])
    base = "base face, street in rain"
    assert texts == {0: base, 1: base, 2: "v1 face, v1 scene", 3: "base face, v2 scene", 4: base}


@pytest.mark.parametrize("prompt, expected", [
    ({"4": {"class_type": "BrindleText", "inputs": {"text": ["4", 0]}}}, (400, "Invalid text input connection.")),
    ({"4": {"class_type": "BrindleText", "inputs": {"text": ["8", 0]}}}, (400, "Invalid text input connection.")),
    ({"4": {"class_type": "KSampler", "inputs": {}}}, (403, "Use the bundled text controls for prompt text.")),
    ({"4": {"class_type": "BrindleText", "inputs": {"text": ["5", 1]}},
      "5": {"class_type": "BrindlePromptConditioning", "inputs": {}}},
     (403, "Use the main prompt text output for face instructions.")),
    ({"4": {"class_type": "BrindlePromptConditioning", "inputs": {"prompt_sets_json": ["7", 0]}}},
     (403, "Use literal prompt variants in the studio.")),
    ({"4": {"class_type": "BrindlePromptConditioning", "inputs": {"prompt_sets_json": "{}"}}},
     (400, "Invalid prompt variants.")),
    ({"4": {"class_type": "BrindlePromptConditioning",
            "inputs": {"prompt_sets_json": '[{"face": "x"}]', "prompt_set_index": ["7", 0]}}},
     (403, "Use a literal prompt variant index in the studio.")),
    ({"4": {"class_type": "BrindlePromptConditioning",
            "inputs": {"prompt_sets_json": '[{"face": 3}]', "prompt_set_index": 2}}},
     (400, "Prompt variant fields must be text.")),
    ({"4": {"class_type": "BrindlePromptConditioning", "inputs": {"face": "__x__"}}},
     (403, "File and graph text macros are unavailable through studio links.")),
])
def test_text_resolution_refusals(prompt, expected):
    assert refusal(source_text, prompt, ["4", 0]) == expected


def with_node(node):
    return graph(**{"20": node})


@pytest.mark.parametrize("body, expected", [
    ({"prompt": {}}, (400, "Provide a valid workflow prompt.")),
    ({"prompt": {str(i): {"class_type": "KSampler", "inputs": {}} for i in range(513)}},
     (400, "Provide a valid workflow prompt.")),
    (dict(graph(), extra_data={"extra_pnginfo": {"workflow": {"nodes": [], "note": "my__cards"}}}),
     (403, "File wildcard expansion is unavailable through studio links.")),
    (with_node({"class_type": "ShellCommand", "inputs": {}}),
     (403, "This studio supports the bundled image workflow nodes.")),
    (with_node({"class_type": "KSampler", "inputs": []}), (400, "Invalid workflow node inputs.")),
    (with_node({"class_type": "BrindleText", "inputs": {"text": "{a|b}", "suffix": "_x"}}),
     (403, "Prompt choices must not construct file wildcard tokens.")),
    (with_node({"class_type": "CheckpointLoaderSimple", "inputs": {"ckpt_name": ["2", 0]}}),
     (403, "Use literal model and image names in the studio workflow.")),
    (with_node({"class_type": "CheckpointLoaderSimple", "inputs": {"ckpt_name": "../secrets/key"}}),
     (403, "Workflow paths must stay inside the backend model and image folders.")),
    (with_node({"class_type": "BrindleSampler", "inputs": {"reference_a": "brindleref:" + "c" * 64}}),
     (403, "Upload references through this studio.")),
    (with_node({"class_type": "BrindleSampler", "inputs": {"image_b": ["2", 0]}}),
     (403, "Use studio controls for image references and output names.")),
    (with_node({"class_type": "BrindleSampler", "inputs": {"mask_b_data": "[1]"}}), (400, "Invalid saved studio mask.")),
    (with_node({"class_type": "BrindleSampler", "inputs": {"mask_b_data": json.dumps({"mask": "brindlemask:" + "c" * 64})}}),
     (403, "The saved mask is outside this studio.")),
    (with_node({"class_type": "BrindleLoraStack", "inputs": {"slots_json": "[{"}}), (400, "Invalid LoRA slot controls.")),
    (with_node({"class_type": "BrindleLoraStack", "inputs": {"slots_json": '[{"lora_name": "/etc/x"}]'}}),
     (403, "LoRA slots must use backend model names.")),
    (with_node({"class_type": "LoadImage", "inputs": {"image": "theirs.png"}}),
     (403, "Upload input images through this studio.")),
    (with_node({"class_type": "SaveImage", "inputs": {"filename_prefix": "../up"}}),
     (403, "Workflow paths must stay inside the backend model and image folders.")),
    (with_node({"class_type": "SaveImage", "inputs": {"filename_prefix": 7}}), (403, "Invalid image filename prefix.")),
])
def test_admission_refusals(connected, session, body, expected):
    assert refusal(connected.controller.validate_prompt, session, body) == expected


def test_admission_rewrites(connected, session):
    body = graph(**{
        "11": {"class_type": "SaveImage", "inputs": {"images": ["2", 0], "filename_prefix": ["12", 0]}},
        "13": {"class_type": "BrindleLoraStack", "inputs": {
            "auto_download": True, "download_missing": "yes",
            "slots_json": '[{"lora_name": "styles/ink.safetensors", "lora_hash": "abc"}, {"strength": 1}]'}},
        "14": {"class_type": "LoadImage", "inputs": {"image": "mine.png"}},
        "15": {"class_type": "BrindleSampler", "inputs": {"reference_a": REFERENCE, "mask_b_data": json.dumps({"mask": MASK})}},
        "16": {"class_type": "BrindleSeedPlan", "inputs": {"filename_seed": ["2", 0]}},
    })
    connected.installer.required_nodes = STUDIO_CLASSES + ["BrindleSeedPlan"]  # read afresh
    connected.controller.validate_prompt(session, body)
    prompt, short = body["prompt"], session["id"][:16]
    assert prompt["9"]["inputs"]["filename_prefix"] == f"brindle-create/{short}/portraits/day"
    assert prompt["10"]["inputs"]["filename_prefix"] == f"brindle-create/{short}/image"
    assert prompt["10"]["inputs"]["overwrite_mode"] is False
    assert prompt["11"]["inputs"]["filename_prefix"] == f"brindle-create/{short}/image"
    inputs = prompt["13"]["inputs"]
    assert inputs["auto_download"] is False and inputs["download_missing"] is False
    assert json.loads(inputs["slots_json"]) == [{"lora_name": "styles/ink.safetensors", "lora_hash": ""},
                                                {"strength": 1, "lora_hash": ""}]
    assert " " not in inputs["slots_json"]


def test_another_sessions_upload_is_refused(connected, session):
    other = connected.new_session()
    other["uploads"].append("theirs.png")
    body = with_node({"class_type": "LoadImage", "inputs": {"image": "theirs.png"}})
    assert refusal(connected.controller.validate_prompt, session, body)[0] == 403
    connected.controller.validate_prompt(other, copy.deepcopy(body))


def workflow_body(destination="preview"):
    body = graph(**{"12": {"class_type": "BrindleLoraStack", "inputs": {"auto_download": True,
                                                                       "slots_json": '[{"lora_hash": "abc"}]'}}})
    body["prompt"]["9"]["inputs"]["extra"] = 1
    workflow = {"nodes": [{"id": 9, "type": "SaveImage", "properties": {"bhz_final_output": True}},
                          {"id": 10, "type": "BrindleImageSave", "properties": {"bhz_final_output": False}}],
                "extra": {"bhz_output_destination": destination}}
    body["extra_data"] = {"extra_pnginfo": {"workflow": workflow}}
    body["client_id"] = "someone-else"
    return body


def test_queue_preview_destination(connected, backend):
    session = connected.new_session(workspace=True)
    widen(connected, backend)
    reply = run(connected.controller.queue_prompt(session, workflow_body()))
    assert reply.status_code == 200
    answer = json.loads(reply.body)
    assert answer["bhz_workflow_revision"] == 1 and answer["node_errors"] == {}
    [sent] = backend.calls("POST", "/prompt")
    assert sent["client_id"] == "brindle-create-" + session["id"] and sent["prompt_id"] == answer["prompt_id"]
    prompt = sent["prompt"]
    assert prompt["9"] == {"class_type": "PreviewImage", "inputs": {"images": ["2", 0]}}
    assert (prompt["10"]["inputs"]["root"], prompt["10"]["inputs"]["show_previews"]) == ("temp", True)
    assert prompt["12"]["inputs"]["auto_download"] is False
    assert json.loads(prompt["12"]["inputs"]["slots_json"]) == [{"lora_hash": ""}]
    job = session["jobs"][answer["prompt_id"]]
    assert (job["status"], job["save_nodes"]) == ("queued", {"9": True, "10": False})
    assert session["latest_run_revision"] == 1
    record = connected.controller.workspaces[session["backend_key"]]
    assert (record["session_id"], record["revision"], record["uploads"]) == (session["id"], 1, [])
    # The ledger survives a restart of the controller.
    reloaded = connected.make_controller(connected.controller.backend_port)
    assert answer["prompt_id"] in reloaded.sessions[session["id"]]["jobs"]


def test_queue_comfy_destination_keeps_save_nodes(connected, backend):
    session = connected.new_session()
    widen(connected, backend)
    reply = run(connected.controller.queue_prompt(session, workflow_body("comfy")))
    assert reply.status_code == 200
    [sent] = backend.calls("POST", "/prompt")
    assert sent["prompt"]["9"]["class_type"] == "SaveImage" and sent["prompt"]["10"]["inputs"]["root"] == "output"


@pytest.mark.parametrize("fault, expected", [
    ({"prompt": "500"}, 500),
    ({"prompt_reply": {"number": 3}}, (502, "ComfyUI accepted a prompt without returning its ID.")),
    ({"prompt_reply": {"prompt_id": "../x"}}, (502, "ComfyUI returned an invalid prompt ID.")),
    ({"prompt_reply": {"prompt_id": "OWNED"}}, (502, "ComfyUI returned a prompt ID already owned by a studio.")),
])
def test_queue_failures_record_nothing(connected, backend, fault, expected):
    session = connected.new_session()
    owner = connected.new_session()
    owner["jobs"]["OWNED"] = {"id": "OWNED", "status": "completed"}
    widen(connected, backend)
    backend.faults.update(fault)
    if isinstance(expected, int):
        reply = run(connected.controller.queue_prompt(session, workflow_body()))
        assert (reply.status_code, json.loads(reply.body)) == (expected, {"error": "boom"})
    else:
        assert refusal(lambda: run(connected.controller.queue_prompt(session, workflow_body()))) == expected
    assert session["jobs"] == {} and session["latest_run_revision"] == 0


@pytest.mark.parametrize("change, expected", [
    (lambda s, b: s["jobs"].update({str(i): {"id": str(i)} for i in range(256)}),
     (409, "This studio has reached its prompt limit. Open a new studio.")),
    (lambda s, b: b["prompt"]["2"].update(class_type="ShellCommand"),
     (403, "This studio supports the bundled image workflow nodes.")),
    (lambda s, b: b["extra_data"]["extra_pnginfo"].update(workflow={"nodes": {}}),
     (400, "Provide a valid workflow with the generation request.")),
    (lambda s, b: b["extra_data"]["extra_pnginfo"]["workflow"]["extra"].update(bhz_output_destination="disk"),
     (400, "Choose a valid output destination.")),
])
def test_queue_refusals_send_nothing(connected, backend, change, expected):
    session = connected.new_session()
    widen(connected, backend)
    body = workflow_body()
    change(session, body)
    jobs = dict(session["jobs"])
    assert refusal(lambda: run(connected.controller.queue_prompt(session, body))) == expected
    assert backend.calls("POST", "/prompt") == [] and session["jobs"] == jobs

"""The job ledger against the fake backend: queue and history reconciliation, outputs, previews,
metadata, cancellation and output bytes."""

import hashlib
import json

import pytest

from studio_fixture import SIMPLE_PROMPT, SIMPLE_WORKFLOW, backend, connected, run, studio  # noqa: F401
from studio_ledger import execution_metadata, final_output, output_id, resolve_input


def job_status(studio, sid):
    return {j["id"]: j["status"] for j in studio.get(f"/create/sessions/{sid}").json()["jobs"]}


def test_queue_history_and_outputs(connected, backend):
    session = connected.new_session()
    sid = session["id"]
    pid = connected.submit(backend, session, SIMPLE_PROMPT, SIMPLE_WORKFLOW)
    assert job_status(connected, sid) == {pid: "queued"}
    backend.begin(pid)
    assert job_status(connected, sid) == {pid: "running"}
    backend.finish(pid)
    public = connected.get(f"/create/sessions/{sid}").json()
    assert [j["status"] for j in public["jobs"]] == ["completed"]
    assert "history_reconciled" not in public["jobs"][0] and public["jobs"][0]["prompt"] == SIMPLE_PROMPT
    # The save node's image is an output; the preview node's temporary image only a preview.
    [output] = public["outputs"]
    assert (output["node_id"], output["type"], output["storage"], output["final"]) == ("9", "output", "comfy", False)
    assert output["url"] == f"/api/create/output/{sid}/{output['id']}" and output["media_type"] == "image/png"
    assert output["id"] == output_id(pid, "9", output["filename"], "")
    assert [(p["node_id"], p["type"]) for p in public["previews"]] == [("12", "temp")]
    assert output["execution"]["status"]["status_str"] == "success"
    assert connected.controller.sessions[sid]["jobs"][pid]["history_reconciled"] is True


def test_a_vanished_job_errors_only_after_ten_seconds(connected, backend):
    session = connected.new_session()
    pid = connected.submit(backend, session, SIMPLE_PROMPT)
    assert job_status(connected, session["id"]) == {pid: "queued"}
    backend.faults["history"] = "lost"
    backend.pending.remove(pid)
    connected.clock.advance(10)
    assert job_status(connected, session["id"]) == {pid: "queued"}
    connected.clock.advance(0.5)
    [job] = connected.get(f"/create/sessions/{session['id']}").json()["jobs"]
    assert job["status"] == "error"
    assert job["error"] == "The backend no longer reports this prompt. It may have restarted or cleared history."


@pytest.mark.parametrize("outcome, status, error", [
    ("interrupted", "cancelled", "Interrupted by the user."),
    ("error", "error", "CUDA out of memory."),
])
def test_failed_histories(connected, backend, outcome, status, error):
    session = connected.new_session()
    pid = connected.submit(backend, session, SIMPLE_PROMPT)
    backend.run(pid, outcome)
    [job] = connected.get(f"/create/sessions/{session['id']}").json()["jobs"]
    assert (job["status"], job["error"]) == (status, error)
    assert connected.controller.sessions[session["id"]]["jobs"][pid]["history_reconciled"] is True


def history(images, status=None):
    return {"outputs": {"9": {"images": images}},
            "status": status if status is not None else {"status_str": "success", "completed": True, "messages": []}}


@pytest.mark.parametrize("image, recorded", [
    ({"filename": "ok.PNG", "subfolder": "", "type": "output"}, True),
    ({"filename": "ok.webp", "subfolder": "day/one", "type": "output"}, True),
    ({"filename": "ok.png", "subfolder": "", "type": "input"}, False),
    ({"filename": "../ok.png", "subfolder": "", "type": "output"}, False),
    ({"filename": "a/ok.png", "subfolder": "", "type": "output"}, False),
    ({"filename": "ok.png", "subfolder": "../up", "type": "output"}, False),
    ({"filename": "ok.png", "subfolder": "/abs", "type": "output"}, False),
    ({"filename": "ok.png", "subfolder": "C:stuff", "type": "output"}, False),
    ({"filename": "ok.png", "subfolder": "a\\b", "type": "output"}, False),
    ({"filename": "ok.png", "subfolder": "a//b", "type": "output"}, False),
    ({"filename": "notes.txt", "subfolder": "", "type": "output"}, False),
    ({"filename": "", "subfolder": "", "type": "output"}, False),
    ({"filename": "ok.png\0.txt", "subfolder": "", "type": "output"}, False),
])
def test_unsafe_or_non_image_names_are_skipped(connected, image, recorded):
    session = connected.new_session()
    job = {"id": "p1", "status": "running", "prompt": {"9": {"class_type": "SaveImage"}}, "workflow": None}
    session["jobs"]["p1"] = job
    connected.controller.record_history(session, job, history([image]))
    assert job["status"] == "completed"
    assert bool(session["outputs"]) == recorded


def test_incomplete_history_waits_and_status_error_without_message(connected):
    session = connected.new_session()
    job = {"id": "p1", "status": "running", "prompt": {}, "workflow": None}
    session["jobs"]["p1"] = job
    connected.controller.record_history(session, job, history([], {"status_str": "running", "messages": []}))
    assert job["status"] == "running" and "history_reconciled" not in job
    connected.controller.record_history(session, job, history([], {"status_str": "error", "messages": []}))
    assert (job["status"], job["error"], job["history_reconciled"]) == (
        "error", "ComfyUI reported an execution error.", True)


def test_temp_images_of_save_nodes_are_outputs_and_previews_are_bounded(connected):
    session = connected.new_session()
    job = {"id": "p1", "status": "running", "workflow": None, "save_nodes": {"9": True},
           "prompt": {"9": {"class_type": "BrindleImageSave"}, "12": {"class_type": "PreviewImage"}}}
    session["jobs"]["p1"] = job
    record = {"outputs": {"9": {"images": [{"filename": "final.png", "subfolder": "", "type": "temp"}]},
                          "12": {"images": [{"filename": f"t{n}.png", "subfolder": "", "type": "temp"}
                                            for n in range(129)]}},
              "status": {"status_str": "success", "completed": True}}
    connected.controller.record_history(session, job, record)
    [output] = session["outputs"].values()
    assert (output["node_id"], output["storage"], output["final"]) == ("9", "temporary", True)
    previews = list(session["previews"].values())
    # 130 temporary images: the save node's (first) and t0 were pushed out by the last two.
    assert len(previews) == 128
    assert previews[0]["filename"] == "t1.png" and previews[-1]["filename"] == "t128.png"


def test_output_id_of_a_non_ascii_name():
    text = '["p1", "9", "caf\\u00e9 \\u82b1.png", "sub"]'
    assert output_id("p1", 9, "café 花.png", "sub") == hashlib.sha256(text.encode()).hexdigest()[:32]


def plan(**inputs):
    seeds = {"text_seed": 1, "sampler_seed": 10, "filename_seed": 7}
    seeds.update(inputs)
    return {"plan": {"class_type": "BrindleSeedPlan", "inputs": seeds},
            "seed": {"class_type": "SeedNode", "inputs": {"seed": 10}}}


@pytest.mark.parametrize("prompt, link, expected", [
    (plan(), ["plan", 3], 13),
    (plan(), ["plan", 1], 10),
    (plan(), ["plan", 4], 14),
    (plan(), ["plan", 0], 1),
    (plan(), ["plan", 5], "7"),
    (plan(), ["plan", 6], None),
    (plan(sampler_seed=2 ** 53 - 1), ["plan", 2], 1),
    (plan(sampler_seed=["seed", 0]), ["plan", 3], 13),  # through a seed node
    (plan(text_seed=-1), ["plan", 3], None),
    (plan(filename_seed=2 ** 53), ["plan", 3], None),
    (plan(sampler_seed=True), ["plan", 3], None),
    (plan(sampler_seed=["plan", 3]), ["plan", 3], None),  # a link cycle
    (plan(), ["seed", 0], 10),
    (plan(), ["seed", 1], None),
    (plan(), ["nowhere", 0], None),
])
def test_seed_resolution(prompt, link, expected):
    assert resolve_input(prompt, link) == expected


def test_execution_metadata_and_final_outputs():
    workflow = {"nodes": [{"id": 5, "type": "sub-a", "properties": {}},
                          {"id": 7, "type": "SaveImage", "properties": {"bhz_final_output": True}},
                          {"id": 8, "type": "X", "properties": {"bhz_prompt_role": "face"}}],
                "definitions": {"subgraphs": [{"id": "sub-a", "nodes": [
                    {"id": 2, "type": "SaveImage", "properties": {"bhz_final_output": False}}]}]}}
    prompt = {"1": {"class_type": "BrindlePromptConditioning"},
              "4": {"class_type": "BrindleSampler", "inputs": {"seed": ["9", 2], "steps": 30, "cfg": 4.5,
                                                               "cfg_start": 5.0, "sampler_name": "euler"}},
              "9": {"class_type": "BrindleSeedPlan", "inputs": {"text_seed": 1, "sampler_seed": 100,
                                                                "filename_seed": 3}},
              "5:2": {"class_type": "SaveImage"}, "7": {"class_type": "SaveImage"},
              "6": {"class_type": "SaveImage"}, "11": {"class_type": "BrindleImageSave"}}
    job = {"id": "p1", "prompt": prompt, "workflow": workflow}
    record = {"outputs": {"1": {"text": ["a cat"]},
                          "8": {"brindle_final_prompt": ["a face"]},
                          "3": {"brindle_final_negative_prompt": ["blur"], "brindle_prompt_set": [2]}}}
    assert execution_metadata(job, record) == {
        "prompt_id": "p1", "prompt": "a cat", "negative_prompt": "blur", "negative_prompt_source": "executed_output",
        "prompt_set": 2, "seed": 102, "steps": 30, "cfg": 5.0, "sampler": "euler"}
    assert [final_output(job, n) for n in ("5:2", "7", "6", "11", "1")] == [False, True, False, True, False]
    assert final_output(dict(job, save_nodes={"6": True}), "6") is True


def test_cancel_of_a_prompt_that_started_between_the_queue_reads(connected, backend):
    session = connected.new_session()
    sid = session["id"]
    waiting = connected.submit(backend, session, SIMPLE_PROMPT)
    starting = connected.submit(backend, session, SIMPLE_PROMPT)
    foreign = backend.enqueue(SIMPLE_PROMPT)
    backend.start_on_delete = True
    result = connected.post(f"/create/sessions/{sid}/cancel").json()
    # Both were asked off the queue; the fake started them instead, so each got its own cancel.
    assert backend.calls("POST", "/queue") == [{"delete": sorted([waiting, starting])}]
    assert sorted(result["cancelled"]) == sorted([waiting, starting]) and result["errors"] == []
    assert {j["id"]: j["status"] for j in result["session"]["jobs"]} == {waiting: "cancelled", starting: "cancelled"}
    assert foreign in backend.pending


def test_cancel_reports_what_it_could_not_do(connected, backend):
    session = connected.new_session()
    queued = connected.submit(backend, session, SIMPLE_PROMPT)
    running = connected.submit(backend, session, SIMPLE_PROMPT)
    backend.begin(running)
    backend.faults["job_cancel"] = "404"
    result = connected.post(f"/create/sessions/{session['id']}/cancel").json()
    assert result["cancelled"] == [queued] and backend.pending == []
    assert result["errors"] == ["This backend lacks prompt-specific interruption. Its running prompt was left unchanged."]
    assert backend.running == [running]
    backend.faults["queue_post"] = "500"
    again = connected.submit(backend, session, SIMPLE_PROMPT)
    reply = connected.post(f"/create/sessions/{session['id']}/cancel")
    assert (reply.status_code, reply.json()["detail"]) == (502, "ComfyUI could not remove this studio's queued prompts.")
    assert again in backend.pending
    backend.faults["queue"] = "bad_json"
    reply = connected.post(f"/create/sessions/{session['id']}/cancel")
    assert (reply.status_code, reply.json()["detail"]) == (502, "ComfyUI returned invalid JSON.")


def test_output_bytes_metadata_and_provenance(connected, backend):
    session = connected.new_session(workspace=True)
    sid = session["id"]
    pid = connected.submit(backend, session, SIMPLE_PROMPT, SIMPLE_WORKFLOW)
    backend.begin(pid)
    connected.get(f"/create/sessions/{sid}")
    oid = "0" * 32
    reply = connected.get(f"/create/sessions/{sid}/outputs/{oid}")
    assert (reply.status_code, reply.json()["detail"]) == (404, "Completed studio output not found.")
    backend.finish(pid)
    public = connected.get(f"/create/sessions/{sid}").json()
    [output] = public["outputs"]
    assert not {"workflow", "prompt", "execution", "metadata"} & set(output)
    assert not {"workflow", "prompt"} & set(public["jobs"][0])
    oid = output["id"]
    reply = connected.get(f"/create/sessions/{sid}/outputs/{oid}")
    assert reply.status_code == 200 and reply.content == backend.files[("output", "", output["filename"])]
    assert reply.headers["cache-control"] == "private, no-store"
    assert reply.headers["x-content-type-options"] == "nosniff" and reply.headers["content-type"] == "image/png"
    assert connected.get(f"/create/sessions/{sid}/outputs/{oid}/metadata").json() == {"prompt_id": pid}
    provenance = connected.get(f"/create/sessions/{sid}/outputs/{oid}/provenance").json()
    assert provenance["workflow"] == SIMPLE_WORKFLOW and provenance["execution_prompt"] == SIMPLE_PROMPT
    assert provenance["prompt_id"] == pid and provenance["execution"]["prompt_id"] == pid
    del backend.files[("output", "", output["filename"])]
    reply = connected.get(f"/create/sessions/{sid}/outputs/{oid}")
    assert (reply.status_code, reply.json()["detail"]) == (502, "ComfyUI no longer serves this completed output.")
    backend.stop()
    reply = connected.get(f"/create/sessions/{sid}/outputs/{oid}/metadata")
    assert (reply.status_code, reply.json()["detail"]) == (502, "ComfyUI is unavailable. Check the backend and retry.")


def test_events_update_the_ledger_but_never_reopen_a_final_job(connected, backend):
    session = connected.new_session()
    pid = connected.submit(backend, session, SIMPLE_PROMPT)
    ctl = connected.controller
    assert ctl.observe_event(session, {"type": "execution_start", "data": {"prompt_id": pid}}) is True
    assert session["jobs"][pid]["status"] == "running"
    mask = "brindlemask:" + "c" * 64
    output = {"images": [{"filename": "p.png", "subfolder": "", "type": "temp"}],
              "brindle_subject_mask": [{"mask": mask}, {"mask": mask}, {"mask": "brindlemask:XYZ"}]}
    assert ctl.observe_event(session, {"type": "executed", "data": {"prompt_id": pid, "node": "12", "output": output}})
    assert session["masks"] == [mask] and len(session["previews"]) == 1
    assert ctl.observe_event(session, {"type": "execution_error", "data": {"prompt_id": pid}})
    assert (session["jobs"][pid]["status"], session["jobs"][pid]["error"]) == ("error", "Generation interrupted.")
    assert ctl.observe_event(session, {"type": "executing", "data": {"prompt_id": "other", "node": "1"}}) is False
    session["jobs"][pid]["history_reconciled"] = True
    # A late event of the final job still reaches the page but changes nothing.
    before = json.dumps(session, sort_keys=True)
    for event in ({"type": "execution_start", "data": {"prompt_id": pid}},
                  {"type": "executed", "data": {"prompt_id": pid, "node": "12",
                                                "output": {"images": [{"filename": "q.png", "type": "temp"}]}}}):
        assert ctl.observe_event(session, event) is True
    assert json.dumps(session, sort_keys=True) == before

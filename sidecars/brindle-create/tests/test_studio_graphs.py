"""The studio's workflow graphs: structure, field wiring and what their prompts may contain."""
import json
import re
from pathlib import Path

import pytest

ADDON = Path(__file__).resolve().parents[1]
REPO = ADDON.parents[1]
GRAPHS = {"workflow": ADDON / "workflow.json", "base": ADDON / "assets" / "base-workflow.json"}
FRONTEND_ONLY = set(json.loads((ADDON / "runtime.json").read_text())["frontend_nodes"])
ALLOWED = set(json.loads((ADDON / "runtime.json").read_text())["required_nodes"]) | {
    "SaveImage", "PreviewImage", "LoadImage", "BrindleSubjectMaskPreview", "BrindleToneLab"}
NODE_INFO = json.loads((REPO / "tests" / "support" / "studio_object_info.json").read_text())


def field_table():
    """(name, widget, path) of every studio field, read from the page script's table."""
    text = (ADDON / "assets" / "brindle-create.js").read_text()
    rows = re.findall(r'f\("(\w+)", "([^"]+)", \[([\d, ]+)\], "(\w+)"', text)
    assert len(rows) == 96
    return [(name, widget, [int(x) for x in path.split(",")]) for name, widget, path, _ in rows]


@pytest.fixture(scope="module", params=sorted(GRAPHS))
def graph(request):
    return request.param, json.loads(GRAPHS[request.param].read_text())


def subgraphs(g):
    return {s["id"]: s for s in g["definitions"]["subgraphs"]}


def widgets_of(node, subs):
    if node["type"] in subs:
        return [i["name"] for i in subs[node["type"]]["inputs"]]
    info = NODE_INFO[node["type"]]["input"]["required"]
    return [name for name, spec in info.items() if len(spec) > 1 or isinstance(spec[0], list)]


def resolve(g, path):
    subs = subgraphs(g)
    nodes = g["nodes"]
    for i, node_id in enumerate(path):
        node = next((n for n in nodes if n["id"] == node_id), None)
        if node is None:
            return None
        if i < len(path) - 1:
            nodes = subs[node["type"]]["nodes"]
    return node


def test_shape(graph):
    _, g = graph
    assert g["version"] == 0.4
    assert (g["revision"], g["last_node_id"], len(g["nodes"]), len(g["links"])) == (9, 1181, 25, 38)
    assert g["groups"] == [] and len(g["definitions"]["subgraphs"]) == 4
    assert g["last_link_id"] == max(link[0] for link in g["links"])
    meta = g["extra"]["brindle_workflow"]
    assert (meta["release"], meta["controls_revision"]) == ("V5", 1)
    assert g["extra"]["brindle_tone_lab_v1"] == {"node_id": 1181, "path": [1014, 1181], "version": 1}
    panels = [n for n in g["nodes"] if n["type"] == "BrindleWorkflowPanel"]
    assert len(panels) == 11
    finals = {n["id"] for n in g["nodes"] if n.get("properties", {}).get("bhz_final_output")}
    assert finals == {63, 64}
    assert resolve(g, [881])["properties"]["brindle_shared_prompt"] is True
    roles = {resolve(g, [1014, i])["properties"]["bhz_prompt_role"] for i in (996, 1180)}
    assert roles == {"main", "face"}


def test_every_field_resolves_to_its_widget_and_has_a_control(graph):
    _, g = graph
    subs = subgraphs(g)
    controls = [c for n in g["nodes"] if n["type"] == "BrindleWorkflowPanel"
                for grp in n["properties"]["brindle_app_controls"]["groups"] for c in grp["controls"]]
    for name, widget, path in field_table():
        node = resolve(g, path)
        assert node is not None, name
        if widget != "$mode":
            assert widget in widgets_of(node, subs), name
        assert any(c["widget"] == widget and c["path"] == path for c in controls), name


def test_prompt_nodes_use_admitted_classes_only(graph):
    _, g = graph
    subs = subgraphs(g)

    def walk(nodes):
        for n in nodes:
            if n.get("mode") in (2, 4) or n["type"] in FRONTEND_ONLY:
                continue
            if n["type"] in subs:
                yield from walk(subs[n["type"]]["nodes"])
            else:
                yield n["type"]

    used = set(walk(g["nodes"]))
    assert used - ALLOWED == set()
    assert {"BrindleEditStudio", "BrindleSampler", "BrindleImageSave"} <= used


def test_profiles_differ_in_model_choice_only():
    w, b = (json.loads(p.read_text()) for p in (GRAPHS["workflow"], GRAPHS["base"]))
    assert (w["extra"]["brindle_workflow"]["name"], b["extra"]["brindle_workflow"]["name"]) == (
        "Brindle Create · v5", "Brindle Create · neutral starter v5")
    for g, mode, rows in ((w, "Merge two models", 1), (b, "Single model", 0)):
        merge = resolve(g, [1138, 1128, 1124])
        assert merge["widgets_values"][0] == mode
        assert len(json.loads(resolve(g, [1138, 1055])["widgets_values"][0])) == rows
    # Blank out the model choice and the name: the rest is the same graph.
    for g in (w, b):
        g["extra"]["brindle_workflow"]["name"] = ""
        resolve(g, [1138, 1128, 1124])["widgets_values"][0] = ""
        resolve(g, [1138, 1055])["widgets_values"][0] = ""
        resolve(g, [1138, 1122])["widgets_values"][0] = ""
    assert w == b

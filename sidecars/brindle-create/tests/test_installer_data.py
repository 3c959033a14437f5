"""The carried runtime manifest and model catalogue, and how the installer reads them."""

import json

import pytest

from installer_fixture import ADDON, Addon, make_installer
import installer

RUNTIME = json.loads((ADDON / "runtime.json").read_text())
CATALOG = json.loads((ADDON / "model_sources.json").read_text())

ROWS = [
    ("diffusion_models", "krea2_turbo_bf16.safetensors", []),
    ("text_encoders", "qwen3vl_4b_fp8_scaled.safetensors", []),
    ("vae", "qwen-image/qwen_image_vae.safetensors", []),
    ("vae", "Wan2.1_VAE_upscale2x_imageonly_real_v1.safetensors", ["VAEUtils_PatchWanUpscaleVAE"]),
    ("loras", "krea2/krea2_identity_edit_v1_2.safetensors", []),
    ("loras", "krea2/krea2_turbo_sda_v1.0_comfy.safetensors", []),
    ("upscale_models", "4x_NickelbackFS_72000_G.pth", []),
    ("sams", "sam_vit_b_01ec64.pth", []),
    ("ultralytics", "bbox/face_yolov8m.pt", []),
    ("diffusion_models", "finepornV4INT8NVFP4BF16_v4.safetensors", []),
    ("loras", "krea2/Krea2_NSFW_Aesthetics_V1.safetensors", []),
    ("diffusion_models", "seedvr2_3b_int8_convrot.safetensors", ["SeedVR2Preprocess", "SeedVR2Conditioning", "SeedVR2PostProcessing"]),
    ("diffusion_models", "seedvr2_7b_int8_convrot.safetensors", ["SeedVR2Preprocess", "SeedVR2Conditioning", "SeedVR2PostProcessing"]),
    ("vae", "seedvr2_ema_vae_fp16.safetensors", ["SeedVR2Preprocess", "SeedVR2Conditioning", "SeedVR2PostProcessing"]),
    ("background_removal", "birefnet.safetensors", ["LoadBackgroundRemovalModel", "RemoveBackground"]),
    ("checkpoints", "sam3.1_multiplex_fp16.safetensors", ["SAM3_Detect"]),
]

REQUIRED_NODES = [
    "BlehSetSamplerPreset", "CLIPLoader", "DF_Text_Box", "DifferentialDiffusion", "BrindleEditStudio",
    "BrindleFaceDetailer", "BrindleImageSave", "BrindleInpaintComposite", "BrindleKrea2FusionControl",
    "BrindleLoRALoader", "BrindleModelMergeKrea2", "BrindlePromptConditioning", "BrindleReferenceStudio",
    "BrindleSampler", "BrindleSeedPlan", "BrindleSeedVR2Upscale", "BrindleText", "BrindleTiledUpscale",
    "BrindleToneLab", "BrindleVAEDecode", "BrindleVAELoader", "EmptyLatentImage", "ImageScaleBy",
    "Krea2EditModelPatch", "Krea2NormalizedAttentionGuidance", "KreaSeedVarianceEnhancer", "ModelSamplingAuraFlow",
    "PreviewImage", "SAMLoader", "SamplerER_SDE", "SaveImage", "SeedNode", "StringConcatenate", "UNETLoader",
    "UltralyticsDetectorProvider", "UpscaleModelLoader", "VAEDecode", "VAELoader",
]

PACKS = [
    ("brindlenodes", "BrindleNodes", False, []),
    ("ComfyUI-bleh", "ComfyUI-bleh", False, []),
    ("comfyui-impact-pack", "ComfyUI-Impact-Pack", False, []),
    ("comfyui-impact-subpack", "ComfyUI-Impact-Subpack", False, []),
    ("ComfyUI_Modded_Utility_Nodes", "ComfyUI_Modded_Utility_Nodes", False, []),
    ("comfyui-krea2edit", "comfyui-krea2edit", False, []),
    ("krea2-nag", "ComfyUI-Krea2-NAG", False, []),
    ("krea-seed-variance-enhancer", "KreaSeedVarianceEnhancer", False, []),
    ("ComfyUI-VAE-Utils", "ComfyUI-VAE-Utils", True, ["vae/Wan2.1_VAE_upscale2x_imageonly_real_v1.safetensors"]),
]

PROFILES = {
    "base": ("Neutral starter", [1, 2, 3, 7, 8, 9], False),
    "workflow": ("Original v5 model choices", [1, 2, 3, 7, 8, 9, 10, 11], True),
    "all": ("Complete model catalog", list(range(1, 17)), True),
}


def test_manifest_fixed_values():
    assert RUNTIME["version"] == 1
    assert (RUNTIME["comfyui"]["version"], RUNTIME["comfyui"]["frontend"]) == ("0.36.0", "1.53.6")
    assert RUNTIME["python"] == {"minimum": "3.12", "maximum_exclusive": "3.13",
                                 "reason": "The audited v5 runtime and native package wheels use Python 3.12."}
    assert RUNTIME["default_profile"] == "base"
    assert RUNTIME["environment_reserve_bytes"] == 17179869184
    assert RUNTIME["required_nodes"] == REQUIRED_NODES
    assert RUNTIME["frontend_nodes"] == ["BrindleWorkflowPanel", "BrindleModelDownloads", "BrindleLatestPreview", "Note"]
    assert RUNTIME["provenance"]["audited"] == "2026-09-30"
    assert RUNTIME["provenance"]["brindleui"]["version"] == "0.1.0"
    assert set(RUNTIME["sam2"]) == {"repo", "commit", "url", "sha256", "size"}


def test_node_packs_in_order():
    packs = RUNTIME["node_packs"]
    assert len(packs) == len(PACKS)
    for pack, (directory, repo, optional, required_for) in zip(packs, PACKS):
        if directory is not None:
            assert pack["directory"] == directory
            assert pack["repo"].split("/")[-1] == repo
        assert pack["optional"] is optional
        assert pack["required_for_models"] == required_for


def test_runtimes():
    runtimes = RUNTIME["runtimes"]
    assert list(runtimes) == ["cuda", "cpu", "mps"]
    cuda, cpu, mps = runtimes["cuda"], runtimes["cpu"], runtimes["mps"]
    assert (cuda["systems"], cuda["machines"]) == (["Linux", "Windows"], ["x86_64", "AMD64"])
    assert cpu["systems"] == ["Linux", "Windows", "Darwin"]
    assert cpu["platform_machines"] == {"Linux": ["x86_64", "aarch64"], "Windows": ["AMD64"], "Darwin": ["arm64"]}
    assert (mps["systems"], mps["machines"]) == (["Darwin"], ["arm64"])
    assert cuda["index_url"].endswith("/whl/cu128") and cpu["index_url"].endswith("/whl/cpu")
    assert cpu["darwin_index_url"].endswith("/simple") and mps["index_url"].endswith("/simple")
    for runtime in runtimes.values():
        assert runtime["packages"] == ["torch==2.9.1", "torchvision==0.24.1", "torchaudio==2.9.1"]
        assert runtime["description"]


def test_catalogue_rows_and_profiles():
    models = CATALOG["models"]
    assert CATALOG["version"] == 1
    assert [(m["folder"], m["filename"], m.get("requires_nodes", [])) for m in models] == ROWS
    for name, (label, rows, auth) in PROFILES.items():
        profile = RUNTIME["profiles"][name]
        assert profile["label"] == label and profile["requires_auth"] is auth
        assert profile["required_models"] == [{"folder": ROWS[r - 1][0], "filename": ROWS[r - 1][1]} for r in rows]
        assert profile["model_count"] == len(rows)
        assert profile["required_bytes"] == profile["total_bytes"] + RUNTIME["environment_reserve_bytes"]
    assert list(RUNTIME["profiles"]) == ["base", "workflow", "all"]


def test_unset_release_pins_refuse_start_before_any_fetch(tmp_path):
    # The carried files leave digests and sizes to the release: nothing may be fetched without them.
    assert all(m["sha256"] == "" and m["size"] == 0 for m in CATALOG["models"])
    inst = installer.Installer(tmp_path / "state")
    with pytest.raises(installer.SetupError) as refused:
        inst.start({"runtime": "cpu", "profile": "base"})
    assert str(refused.value) == "The model catalog has an invalid size or checksum."
    assert refused.value.status_code == 409
    assert not (tmp_path / "state" / "downloads").exists()
    assert inst.status()["state"] == "idle"


@pytest.mark.parametrize("profile, extra", [("base", []), ("workflow", []), ("all", ["ComfyUI-VAE-Utils"])])
def test_profile_sources(tmp_path, profile, extra):
    addon = Addon(tmp_path / "addon")
    inst = make_installer(addon, tmp_path / "state")
    labels = [label for _, _, label in inst._sources(inst._profile_models(profile))]
    non_optional = [p["directory"] for p in addon.manifest["node_packs"] if not p["optional"]]
    assert labels == ["ComfyUI"] + non_optional + extra
    assert len(non_optional) == 8


@pytest.mark.parametrize("change, message", [
    (lambda m: m.update(sha256=m["sha256"].upper()), "The model catalog has an invalid size or checksum."),
    (lambda m: m.update(size=0), "The model catalog has an invalid size or checksum."),
    (lambda m: m.update(filename="../escape.bin"), "The model catalog contains an unsafe destination."),
    (lambda m: m.update(filename="c:model.bin"), "The model catalog contains an unsafe destination."),
])
def test_catalogue_refusals(tmp_path, change, message):
    addon = Addon(tmp_path / "addon")
    change(addon.model(1))
    for profile in addon.manifest["profiles"].values():
        profile["required_models"][0] = {"folder": addon.model(1)["folder"], "filename": addon.model(1)["filename"]}
    addon.write()
    inst = make_installer(addon, tmp_path / "state")
    with pytest.raises(installer.SetupError, match=message):
        inst.start({"runtime": "cpu", "profile": "base"})


def test_profile_naming_a_removed_row_is_refused(tmp_path):
    addon = Addon(tmp_path / "addon")
    del addon.catalog["models"][1]
    addon.write()
    inst = make_installer(addon, tmp_path / "state")
    with pytest.raises(installer.SetupError,
                       match="The selected profile references models missing from the verified catalog."):
        inst.start({"runtime": "cpu", "profile": "base"})


def test_expected_capabilities_add_model_nodes(tmp_path):
    addon = Addon(tmp_path / "addon")
    inst = make_installer(addon, tmp_path / "state")
    base = inst.expected_capabilities()
    assert base["required_nodes"] == sorted(REQUIRED_NODES)
    assert base["required_models"] == [{"folder": ROWS[r - 1][0], "filename": ROWS[r - 1][1]} for r in PROFILES["base"][1]]
    inst._status["profile"] = "all"
    nodes = inst.expected_capabilities()["required_nodes"]
    assert {"SAM3_Detect", "RemoveBackground", "VAEUtils_PatchWanUpscaleVAE", "SeedVR2Conditioning"} <= set(nodes)
    assert nodes == sorted(nodes)

#!/usr/bin/env node
/* Builds the studio's stand-in workflow graphs (editor format 0.4) and the node
 * definitions they assume. The control panels are generated from the page script's
 * field table, so every field the studio exposes has a control in both graphs.
 *   node sidecars/brindle-create/tools/build_workflows.cjs */
"use strict";
const fs = require("fs");
const path = require("path");
const crypto = require("crypto");
const rules = require("../assets/brindle-create.js");

const ROOT = path.resolve(__dirname, "..");
const REPO = path.resolve(ROOT, "..", "..");
const COMBO = (values) => [values, {}];
const INT = (def, min, max) => ["INT", { default: def, min, max, step: 1 }];
const FLOAT = (def, min, max, step) => ["FLOAT", { default: def, min, max, step: step || 0.01 }];
const BOOL = (def) => ["BOOLEAN", { default: def }];
const STR = (def, multiline) => ["STRING", { default: def, multiline: !!multiline }];

const UNETS = ["krea2_turbo_bf16.safetensors", "finepornV4INT8NVFP4BF16_v4.safetensors",
  "seedvr2_3b_int8_convrot.safetensors", "seedvr2_7b_int8_convrot.safetensors"];
const VAES = ["qwen-image/qwen_image_vae.safetensors", "seedvr2_ema_vae_fp16.safetensors",
  "Wan2.1_VAE_upscale2x_imageonly_real_v1.safetensors"];
const LORAS = ["None", "krea2/Krea2_NSFW_Aesthetics_V1.safetensors", "krea2/krea2_identity_edit_v1_2.safetensors"];

// Widget inputs per node class, in widget order; `links` are socket inputs, `outputs` sockets.
const CLASSES = {
  UNETLoader: { widgets: { unet_name: COMBO(UNETS), weight_dtype: COMBO(["default", "fp8_e4m3fn"]) }, outputs: ["MODEL"] },
  CLIPLoader: { widgets: { clip_name: COMBO(["qwen3vl_4b_fp8_scaled.safetensors"]), type: COMBO(["qwen_image"]) }, outputs: ["CLIP"] },
  BrindleVAELoader: { widgets: { vae_name: COMBO(VAES) }, outputs: ["VAE"] },
  UpscaleModelLoader: { widgets: { model_name: COMBO(["4x_NickelbackFS_72000_G.pth"]) }, outputs: ["UPSCALE_MODEL"] },
  UltralyticsDetectorProvider: { widgets: { model_name: COMBO(["bbox/face_yolov8m.pt"]) }, outputs: ["BBOX_DETECTOR", "SEGM_DETECTOR"] },
  SAMLoader: { widgets: { model_name: COMBO(["sam_vit_b_01ec64.pth"]), device_mode: COMBO(["AUTO", "CPU"]) }, outputs: ["SAM_MODEL"] },
  DF_Text_Box: { widgets: { Text: STR("", true) }, outputs: ["STRING"] },
  SeedNode: { widgets: { seed: INT(0, 0, Number.MAX_SAFE_INTEGER), fixed: COMBO(["fixed", "increment", "decrement", "randomize"]) }, outputs: ["INT"] },
  BrindleLoRALoader: { links: { model: "MODEL", clip: "CLIP" }, widgets: { slots_json: STR("[]", true) }, outputs: ["MODEL", "CLIP"] },
  BrindleModelMergeKrea2: {
    links: { model_a: "MODEL", model_b: "MODEL" },
    widgets: { model_mode: COMBO(["Single model", "Merge two models"]), body_ratio: FLOAT(0.5, 0, 1),
      ratio_mode: COMBO(["Grouped", "Separate"]), fusion_ratio: FLOAT(0.5, 0, 1), "tmlp.": FLOAT(0.5, 0, 1),
      "txtmlp.": FLOAT(0.5, 0, 1), "tproj.": FLOAT(0.5, 0, 1) },
    outputs: ["MODEL"] },
  BrindleText: { widgets: { prefix: STR(""), text: STR(""), suffix: STR(""), separator: STR(" ") }, outputs: ["STRING"] },
  BrindleSeedPlan: { links: { seed: "INT" }, widgets: { filename_seed: INT(0, 0, Number.MAX_SAFE_INTEGER) }, outputs: ["INT", "INT"] },
  EmptyLatentImage: { widgets: { width: INT(1024, 64, 16384), height: INT(1024, 64, 16384), batch_size: INT(1, 1, 16) }, outputs: ["LATENT"] },
  BrindleSampler: {
    links: { model: "MODEL", positive: "CONDITIONING", negative: "CONDITIONING", latent_image: "LATENT", seed: "INT" },
    widgets: { steps: INT(8, 1, 200), cfg_start: FLOAT(1, 0, 30, 0.1), sampler_name: COMBO(["er_sde", "euler", "dpmpp_2m"]),
      scheduler: COMBO(["simple", "beta", "karras"]), compatibility_preset: COMBO(["Balanced", "Strict", "Loose"]),
      tap_strength: FLOAT(1, 0, 2), nag_enabled: BOOL(true), nag_alpha: FLOAT(0.25, 0, 10), sda_enabled: BOOL(false),
      sda_strength: FLOAT(0, 0, 2) },
    outputs: ["LATENT"] },
  BrindleFaceDetailer: {
    links: { image: "IMAGE", model: "MODEL", bbox_detector: "BBOX_DETECTOR", sam_model: "SAM_MODEL" },
    widgets: { denoise: FLOAT(0.4, 0, 1), max_faces: INT(4, 1, 20), nag_enabled: BOOL(true), nag_alpha: FLOAT(0.25, 0, 10) },
    outputs: ["IMAGE"] },
  BrindleTiledUpscale: {
    links: { image: "IMAGE", model: "MODEL", upscale_model: "UPSCALE_MODEL" },
    widgets: { enabled: BOOL(true), rescale_factor: FLOAT(1.5, 1, 4), denoise: FLOAT(0.3, 0, 1),
      upscale_engine: COMBO(["Tiled model", "SeedVR2"]), seedvr2_model_name: COMBO(UNETS.slice(2)),
      seedvr2_vae_name: COMBO([VAES[1]]), seedvr2_steps: INT(1, 1, 50), seedvr2_denoise: FLOAT(0.2, 0, 1),
      nag_enabled: BOOL(true), nag_alpha: FLOAT(0.25, 0, 10) },
    outputs: ["IMAGE"] },
  BrindlePromptConditioning: {
    links: { clip: "CLIP" },
    widgets: { face: STR(""), scene: STR(""), separator: STR(""), negative: STR(""), edit_negative: STR(""),
      prompt_sets_json: STR("[]"), prompt_set_index: INT(0, 0, 64) },
    outputs: ["CONDITIONING", "CONDITIONING", "STRING"] },
  BrindleKrea2FusionControl: {
    links: { model: "MODEL" },
    widgets: { compatibility_preset: COMBO(["Balanced", "Strict", "Loose"]), tap_strength: FLOAT(1, 0, 2),
      uncensorfix_controls: COMBO(["Fusion only", "Fusion + UncensorFix weights"]), uncensorfix_strength: FLOAT(0.5, 0, 2) },
    outputs: ["MODEL"] },
  Krea2NormalizedAttentionGuidance: { links: { model: "MODEL" }, widgets: { alpha: FLOAT(0.25, 0, 10) }, outputs: ["MODEL"] },
  BrindleSeedVR2Upscale: {
    links: { image: "IMAGE" },
    widgets: { enabled: BOOL(false), seedvr2_upscale_factor: FLOAT(2, 1, 4), seedvr2_model_name: COMBO(UNETS.slice(2)),
      seedvr2_vae_name: COMBO([VAES[1]]), seedvr2_steps: INT(1, 1, 50), seedvr2_denoise: FLOAT(0.1, 0, 1),
      seedvr2_color_correction: COMBO(["lab", "wavelet", "none"]) },
    outputs: ["IMAGE"] },
  BrindleToneLab: {
    links: { image: "IMAGE" },
    widgets: { enabled: BOOL(false), strength: FLOAT(0.5, 0, 1), model_name: COMBO(["tone_lab_v1.safetensors"]), apply_to_edits: BOOL(false) },
    outputs: ["IMAGE"] },
  BrindleInpaintComposite: { links: { image: "IMAGE", original: "IMAGE", edit: "EDIT_SETUP" }, widgets: {}, outputs: ["IMAGE"] },
  BrindleVAEDecode: { links: { samples: "LATENT", vae: "VAE" }, widgets: {}, outputs: ["IMAGE"] },
  PreviewImage: { links: { images: "IMAGE" }, widgets: {}, outputs: [] },
  BrindleEditStudio: {
    links: { vae: "VAE", mask_b: "MASK" },
    widgets: { enabled: BOOL(false), prompt: STR("", true), image_a: STR(""), image_b: STR(""), use_reference_b: BOOL(false),
      crop_data_a: STR(""), crop_data_b: STR(""), geometry_mode: COMBO(["Shared canvas", "Independent crops"]),
      output_canvas: COMBO(["Reference A", "Reference B", "Custom"]), crop_a_x: FLOAT(0, 0, 1), crop_a_y: FLOAT(0, 0, 1),
      crop_b_x: FLOAT(0, 0, 1), crop_b_y: FLOAT(0, 0, 1), multiple: COMBO(["8", "16", "32", "64"]),
      grounding_px: INT(0, 0, 512), grounding_start_px: INT(0, 0, 512), grounding_end_px: INT(0, 0, 512),
      grounding_schedule: COMBO(["Constant", "Linear", "Cosine"]), lora_name: COMBO(LORAS), lora_strength: FLOAT(1, -4, 4),
      inpaint_enabled: BOOL(false), mask_data: STR(""), mask_feather: INT(8, 0, 128),
      mask_b_mode: COMBO(["Off", "Saved mask", "Auto subject", "Prompt selection", "External mask"]),
      mask_b_model: COMBO(["birefnet.safetensors"]), mask_b_background: COMBO(["Transparent", "White", "Black"]),
      mask_b_data: STR(""), mask_b_prompt: STR(""), mask_b_grow: INT(0, -64, 64), mask_b_feather: INT(0, 0, 64),
      mask_b_threshold: FLOAT(0.5, 0, 1), width: INT(1024, 64, 16384), height: INT(1024, 64, 16384),
      aspect_ratio: COMBO(["1:1", "3:4", "4:3", "9:16", "16:9", "Auto · Reference B", "Custom"]),
      resolution_mode: COMBO(["Megapixels", "Custom"]), megapixels: FLOAT(1, 0.25, 4, 0.05) },
    outputs: ["IMAGE", "IMAGE", "EDIT_SETUP"] },
  BrindleReferenceStudio: {
    links: { vae: "VAE" },
    widgets: { enabled: BOOL(false), image_a: STR(""), image_b: STR(""), use_reference_b: BOOL(false),
      geometry_mode: COMBO(["Shared canvas", "Independent crops"]), crop_data_a: STR(""), crop_data_b: STR("") },
    outputs: ["GUIDANCE"] },
  BrindleImageSave: { links: { images: "IMAGE", filename_prefix: "STRING" }, widgets: { overwrite_mode: BOOL(false) }, outputs: [] },
  SaveImage: { links: { images: "IMAGE", filename_prefix: "STRING" }, widgets: {}, outputs: [] },
  StringConcatenate: { links: { string_a: "STRING" }, widgets: { string_b: STR("-v5"), delimiter: STR("") }, outputs: ["STRING"] },
  BlehSetSamplerPreset: { widgets: { preset: INT(0, 0, 9) }, outputs: ["INT"] },
  KreaSeedVarianceEnhancer: { links: { model: "MODEL" }, widgets: { strength: FLOAT(0, 0, 1) }, outputs: ["MODEL"] },
  DifferentialDiffusion: { links: { model: "MODEL" }, widgets: {}, outputs: ["MODEL"] },
  ModelSamplingAuraFlow: { links: { model: "MODEL" }, widgets: { shift: FLOAT(3, 0, 20) }, outputs: ["MODEL"] },
  SamplerER_SDE: { widgets: { eta: FLOAT(1, 0, 2) }, outputs: ["SAMPLER"] },
  Krea2EditModelPatch: { links: { model: "MODEL" }, widgets: {}, outputs: ["MODEL"] },
  ImageScaleBy: { links: { image: "IMAGE" }, widgets: { upscale_method: COMBO(["lanczos"]), scale_by: FLOAT(1, 0.01, 8) }, outputs: ["IMAGE"] },
  VAEDecode: { links: { samples: "LATENT", vae: "VAE" }, widgets: {}, outputs: ["IMAGE"] },
};

function objectInfo() {
  const out = {};
  for (const [name, c] of Object.entries(CLASSES)) {
    const required = {};
    for (const [k, t] of Object.entries(c.links || {})) required[k] = [t];
    Object.assign(required, c.widgets);
    out[name] = { name, display_name: name, input: { required }, input_order: { required: Object.keys(required) },
      output: c.outputs, output_name: c.outputs, output_node: c.outputs.length === 0, category: "brindle" };
  }
  return out;
}

function build(profile) {
  let pos = 0;
  const node = (id, type, title, values, extra) => {
    const c = CLASSES[type];
    const widgets = c ? Object.entries(c.widgets) : [];
    const v = Object.assign({}, ...widgets.map(([k, spec]) => ({ [k]: spec[1].default !== undefined ? spec[1].default : spec[0][0] })), values || {});
    const n = {
      id, type, pos: [(pos % 8) * 420, Math.floor(pos / 8) * 360], size: [380, 300], flags: {}, order: pos++, mode: 0,
      inputs: Object.entries((c && c.links) || {}).map(([name, t]) => ({ name, type: t, link: null })),
      outputs: ((c && c.outputs) || []).map((t, i) => ({ name: t, type: t, slot_index: i, links: [] })),
      properties: { "Node name for S&R": type },
      widgets_values: widgets.map(([k]) => v[k]),
    };
    if (title) n.title = title;
    return Object.assign(n, extra || {});
  };
  const primary = profile === "workflow" ? UNETS[1] : UNETS[0];
  const loraRows = profile === "workflow"
    ? [{ id: "1", enabled: true, lora_name: LORAS[1], model_weight: 0.6, clip_weight: 1, block_preset: "None", block_vector: "", inherit_block_vector: false, lora_hash: "" }]
    : [];

  // Subgraphs: id -> {nodes, links, inputs (promoted widgets), outputs}.
  const uuid = (seed) => {
    const h = crypto.createHash("sha256").update("brindle-create-v5:" + seed).digest("hex");
    return `${h.slice(0, 8)}-${h.slice(8, 12)}-4${h.slice(13, 16)}-8${h.slice(17, 20)}-${h.slice(20, 32)}`;
  };
  function subgraph(key, name, nodes, promoted, outputs) {
    const links = [];
    let linkId = 1;
    const inputs = promoted.map(([widget, target, innerWidget]) => {
      const inner = nodes.find((n) => n.id === target);
      const slot = inner.inputs.length;
      const type = CLASSES[inner.type].widgets[innerWidget][0];
      const id = linkId++;
      inner.inputs.push({ name: innerWidget, type: Array.isArray(type) ? "COMBO" : type, link: id, widget: { name: innerWidget } });
      links.push({ id, origin_id: -10, origin_slot: 0, target_id: target, target_slot: slot, type: Array.isArray(type) ? "COMBO" : type });
      return { id: uuid(key + ":in:" + widget), name: widget, type: Array.isArray(type) ? "COMBO" : type, linkIds: [id], widget: { name: widget } };
    });
    return { id: uuid(key), version: 1, revision: 0, name, state: { lastGroupId: 0, lastNodeId: Math.max(...nodes.map((n) => n.id)), lastLinkId: linkId - 1, lastRerouteId: 0 },
      config: {}, inputNode: { id: -10, bounding: [0, 0, 120, 60] }, outputNode: { id: -20, bounding: [900, 0, 120, 60] },
      inputs, outputs: outputs.map((t, i) => ({ id: uuid(key + ":out:" + i), name: t, type: t, linkIds: [] })),
      widgets: [], nodes, links, groups: [], extra: {} };
  }

  const model = subgraph("model", "Model merge", [
    node(1124, "BrindleModelMergeKrea2", "Model merge",
      { model_mode: profile === "workflow" ? "Merge two models" : "Single model", body_ratio: profile === "workflow" ? 0.5 : 0.5 }),
    node(1146, "BrindleText", "Model name text"),
    node(1147, "BrindleText", "Scene text"),
    node(1145, "BrindleSeedPlan", "Seed plan"),
  ], [], ["MODEL", "STRING", "INT"]);
  const sources = subgraph("sources", "Models, prompts and seed sources", [
    node(1122, "UNETLoader", "Primary model", { unet_name: primary }),
    node(1120, "UNETLoader", "Secondary model", { unet_name: UNETS[0] }),
    node(1140, "CLIPLoader", "Text encoder"),
    node(1141, "BrindleVAELoader", "VAE"),
    node(942, "UpscaleModelLoader", "Upscale model"),
    node(1142, "UltralyticsDetectorProvider", "Face detector"),
    node(1143, "SAMLoader", "Segmentation"),
    node(1126, "DF_Text_Box", "Prompt", { Text: "a quiet harbour at dawn, soft light" }),
    node(1125, "DF_Text_Box", "Style", { Text: "" }),
    node(1127, "DF_Text_Box", "Negative", { Text: "blurry, low quality" }),
    node(1178, "DF_Text_Box", "Face prompt", { Text: "" }),
    node(1137, "SeedNode", "Shared seed", { seed: 123456789, fixed: "randomize" }),
    node(1055, "BrindleLoRALoader", "LoRA rows", { slots_json: JSON.stringify(loraRows) }),
    node(1128, model.id, "Model merge"),
  ], [], ["MODEL", "CLIP", "VAE", "UPSCALE_MODEL", "BBOX_DETECTOR", "SAM_MODEL", "STRING", "STRING", "STRING", "STRING", "INT", "STRING"]);
  const engineNodes = [
    node(999, "EmptyLatentImage", "Empty latent"),
    node(993, "BrindleSampler", "Sampler"),
    node(984, "BrindleFaceDetailer", "Face detail"),
    node(989, "BrindleTiledUpscale", "Upscale 1"),
    node(983, "BrindleTiledUpscale", "Upscale 2", { enabled: false }),
    node(996, "BrindlePromptConditioning", "Prompt conditioning", {}, { properties: { "Node name for S&R": "BrindlePromptConditioning", bhz_prompt_role: "main" } }),
    node(1180, "BrindlePromptConditioning", "Face conditioning", {}, { properties: { "Node name for S&R": "BrindlePromptConditioning", bhz_prompt_role: "face" } }),
    node(1118, "BrindleKrea2FusionControl", "Fusion control"),
    node(1001, "Krea2NormalizedAttentionGuidance", "NAG"),
    node(1170, "BrindleSeedVR2Upscale", "SeedVR2 post upscale"),
    node(1181, "BrindleToneLab", "Tone Lab"),
    node(1002, "BrindleInpaintComposite", "Inpaint composite"),
    node(1004, "BrindleVAEDecode", "Decode"),
    node(1005, "PreviewImage", "Stage preview · base"),
    node(1006, "PreviewImage", "Stage preview · upscale"),
  ];
  const engine = subgraph("engine", "Very useful settings..", engineNodes, [
    ["steps", 993, "steps"], ["cfg_start", 993, "cfg_start"], ["sampler_name", 993, "sampler_name"], ["scheduler", 993, "scheduler"],
    ["upscale_1_enabled", 989, "enabled"], ["upscale_2_enabled", 983, "enabled"], ["rescale_factor", 989, "rescale_factor"],
    ["rescale_factor_2", 983, "rescale_factor"], ["denoise", 989, "denoise"], ["denoise_2", 983, "denoise"],
    ["denoise_1", 984, "denoise"], ["max_faces", 984, "max_faces"], ["compatibility_preset", 993, "compatibility_preset"],
    ["tap_strength", 993, "tap_strength"], ["alpha", 1001, "alpha"],
  ], ["IMAGE", "IMAGE", "IMAGE", "INT"]);
  const packs = subgraph("packs", "Required node packs", [
    node(1, "BlehSetSamplerPreset"), node(2, "KreaSeedVarianceEnhancer"), node(3, "DifferentialDiffusion"),
    node(4, "ModelSamplingAuraFlow"), node(5, "SamplerER_SDE"), node(6, "Krea2EditModelPatch"), node(7, "ImageScaleBy"), node(8, "VAEDecode"),
  ], [], []);

  // Promoted widget values of the engine instance follow its inputs.
  const engineValues = engine.inputs.map((i) => {
    const l = engine.links.find((x) => x.id === i.linkIds[0]);
    const inner = engineNodes.find((n) => n.id === l.target_id);
    const names = Object.keys(CLASSES[inner.type].widgets);
    return inner.widgets_values[names.indexOf(inner.inputs[l.target_slot].name)];
  });
  const instance = (id, sg, title, extra) => Object.assign(node(id, sg.id, title), {
    inputs: sg.inputs.map((i) => ({ name: i.name, type: i.type, link: null, widget: { name: i.name } })),
    outputs: sg.outputs.map((o, i) => ({ name: o.name, type: o.type, slot_index: i, links: [] })),
    properties: {},
  }, extra || {});

  const panelFields = [
    ["01 · Models", ["model", "secondaryModel", "modelMode", "modelBlend", "loras", "upscaleModel"]],
    ["02 · Prompts", ["prompt", "stylePrompt", "facePrompt", "negativePrompt"]],
    ["03 · Output size", ["width", "height", "aspectRatio", "resolutionMode", "megapixels", "batchSize"]],
    ["04 · Sampling", ["steps", "guidance", "sampler", "scheduler", "compatibilityPreset", "tapStrength", "nagStrength", "sdaStrength"]],
    ["05 · Fusion", ["decensor", "decensorWeight"]],
    ["06 · Face detail", ["faceDetail", "faceDenoise", "maxFaces"]],
    ["07 · Upscale", ["upscale1", "upscale1Scale", "upscale1Denoise", "upscale1Engine", "upscale1Model", "upscale1Vae", "upscale1SeedVrSteps",
      "upscale1SeedVrDenoise", "upscale2", "upscale2Scale", "upscale2Denoise", "upscale2Engine", "upscale2Model", "upscale2Vae",
      "upscale2SeedVrSteps", "upscale2SeedVrDenoise"]],
    ["08 · Finish", ["postUpscale", "postUpscaleScale", "postUpscaleModel", "postUpscaleVae", "postUpscaleSteps", "postUpscaleDenoise",
      "postUpscaleColorCorrection", "toneStrength", "toneModel", "toneApplyToEdits"]],
    ["10 · Edit selection", ["editing", "editPrompt", "referenceA", "referenceB", "useReferenceB", "cropA", "cropB", "geometryMode",
      "outputCanvas", "cropAX", "cropAY", "cropBX", "cropBY", "outputMultiple", "pixelGrid", "groundingPx", "groundingStartPx",
      "groundingEndPx", "groundingSchedule", "editLora", "editLoraStrength", "inpaint", "editMask", "maskFeather", "maskBMode",
      "maskBModel", "maskBBackground", "maskBData", "maskBPrompt", "maskBGrow", "maskBFeather", "maskBThreshold"]],
    ["11 · Reference guidance", ["referenceGuidance", "guidanceReferenceA", "guidanceReferenceB", "guidanceUseReferenceB",
      "guidanceGeometryMode", "guidanceCropA", "guidanceCropB"]],
    ["12 · Latest result", ["seed", "seedMode"]],
  ];
  const listed = panelFields.flatMap(([, names]) => names);
  const missing = rules.FIELDS.map((x) => x.name).filter((n) => !listed.includes(n));
  if (missing.length) throw new Error("fields without a panel control: " + missing.join(", "));
  const control = (name) => {
    const fd = rules.FIELD.get(name);
    const c = { key: name, title: fd.title || name, widget: fd.widget, path: fd.path.slice() };
    if (fd.widget === "$mode") c.mode = "bypass";
    if (name === "upscaleModel") c.fallback_type = "UpscaleModelLoader";
    if (name === "seedMode") c.choices = ["fixed", "increment", "decrement", "randomize"];
    return c;
  };
  const panels = panelFields.map(([title, names], i) => ({
    id: 1100 + i, type: "BrindleWorkflowPanel", title, pos: [-460, i * 200], size: [420, 180], flags: {}, order: pos++, mode: 0,
    inputs: [], outputs: [], widgets_values: [],
    properties: { brindle_app_controls: { version: 1, groups: [{ title, controls: names.map(control) }] } },
  }));

  const nodes = [
    instance(1138, sources, "Sources · open to inspect wiring"),
    Object.assign(instance(1014, engine, "Generation engine · open to inspect wiring"), { widgets_values: engineValues }),
    node(881, "BrindleEditStudio", "09 · Image setup & editing", {}, { properties: { "Node name for S&R": "BrindleEditStudio", brindle_shared_prompt: true } }),
    node(1150, "BrindleReferenceStudio", "Optional · Reference guidance"),
    ...panels,
    node(64, "BrindleImageSave", "Final image", {}, { properties: { "Node name for S&R": "BrindleImageSave", bhz_final_output: true } }),
    node(63, "SaveImage", "Final image (plain save)", {}, { properties: { "Node name for S&R": "SaveImage", bhz_final_output: true }, mode: 4 }),
    node(1160, "PreviewImage", "Result · base"),
    node(1161, "PreviewImage", "Result · face detail"),
    node(1162, "PreviewImage", "Result · upscale"),
    { id: 1163, type: "BrindleModelDownloads", title: "Model downloads", pos: [0, -400], size: [420, 200], flags: {}, order: pos++, mode: 0, inputs: [], outputs: [], properties: {}, widgets_values: [] },
    { id: 1164, type: "BrindleLatestPreview", title: "Latest preview", pos: [460, -400], size: [420, 200], flags: {}, order: pos++, mode: 0, inputs: [{ name: "images", type: "IMAGE", link: null }], outputs: [], properties: {}, widgets_values: [] },
    node(1165, "StringConcatenate", "Output folder name"),
    { id: 1166, type: "Note", title: "Brindle Create · v5", pos: [-460, -400], size: [420, 120], flags: {}, order: pos++, mode: 0, inputs: [], outputs: [], properties: {}, widgets_values: ["Use the basic controls, or open the panels to inspect the wiring."] },
    Object.assign(instance(1157, packs, "Required node packs"), { mode: 2 }),
  ];
  // The packs instance carries sockets so the graph shows what it keeps installed.
  nodes[nodes.length - 1].inputs = ["MODEL", "MODEL", "IMAGE", "LATENT", "VAE"].map((t, i) => ({ name: t.toLowerCase() + "_" + i, type: t, link: null }));

  const byId = new Map(nodes.map((n) => [n.id, n]));
  const links = [];
  const link = (from, slot, to, input) => {
    const a = byId.get(from);
    const b = byId.get(to);
    const inp = typeof input === "number" ? b.inputs[input] : b.inputs.find((x) => x.name === input);
    if (!inp) throw new Error(`no input ${input} on ${to}`);
    const type = a.outputs[slot].type;
    const id = links.length + 1;
    inp.link = id;
    a.outputs[slot].links.push(id);
    links.push([id, from, slot, to, b.inputs.indexOf(inp), type]);
  };
  const addIn = (id, name, type) => { byId.get(id).inputs.push({ name, type, link: null }); return name; };
  // sources -> engine
  ["model", "clip", "vae", "upscale_model", "bbox_detector", "sam_model", "prompt", "style", "face", "negative", "seed"]
    .forEach((name, i) => link(1138, i, 1014, addIn(1014, name, sources.outputs[i].type)));
  link(1138, 11, 1165, "string_a");
  link(1138, 2, 881, "vae");
  link(1138, 2, 1150, "vae");
  link(881, 0, 1014, addIn(1014, "reference_image", "IMAGE"));
  link(881, 1, 1014, addIn(1014, "reference_b_image", "IMAGE"));
  link(881, 2, 1014, addIn(1014, "edit_setup", "EDIT_SETUP"));
  link(1150, 0, 1014, addIn(1014, "guidance", "GUIDANCE"));
  link(1014, 0, 64, "images");
  link(1014, 0, 63, "images");
  link(1165, 0, 64, "filename_prefix");
  link(1165, 0, 63, "filename_prefix");
  link(1014, 1, 1160, "images");
  link(1014, 2, 1161, "images");
  link(1014, 0, 1162, "images");
  link(1014, 0, 1164, "images");
  link(1014, 3, 1165, addIn(1165, "seed", "INT"));
  link(1138, 0, 1157, 0);
  link(1138, 0, 1157, 1);
  link(1014, 0, 1157, 2);
  link(1138, 2, 1157, 4);
  link(1138, 0, 881, addIn(881, "model", "MODEL"));
  link(1138, 1, 881, addIn(881, "clip", "CLIP"));
  link(1138, 6, 881, addIn(881, "scene_prompt", "STRING"));
  link(1138, 10, 881, addIn(881, "seed", "INT"));
  link(1138, 0, 1150, addIn(1150, "model", "MODEL"));
  link(1138, 1, 1150, addIn(1150, "clip", "CLIP"));
  link(1014, 1, 1157, addIn(1157, "image_b", "IMAGE"));
  const sizes = [["nodes", nodes.length, 25], ["links", links.length, 38]];
  for (const [what, got, want] of sizes) if (got !== want) throw new Error(`${what}: ${got}, want ${want}`);

  return {
    id: uuid("graph"), revision: 9, last_node_id: 1181, last_link_id: links.length,
    nodes, links, groups: [],
    definitions: { subgraphs: [sources, model, engine, packs] },
    config: {},
    extra: {
      brindle_workflow: { name: profile === "workflow" ? "Brindle Create · v5" : "Brindle Create · neutral starter v5", release: "V5", controls_revision: 1 },
      brindle_layout: { column_gap: 70, header_node: 1166, panel_order: "setup-finish-iterate-v2", columns: [[1166, ...panels.map((p) => p.id)], [881, 1150, 1138, 1014], [64, 63, 1160, 1161, 1162, 1163, 1164, 1165, 1157]] },
      brindle_tone_lab_v1: { node_id: 1181, path: [1014, 1181], version: 1 },
      brindle_streamlining: { schema: 3, source_sha256: crypto.createHash("sha256").update("brindle-create-v5-source").digest("hex"),
        node_packs: ["brindlenodes", "comfyui-impact-pack", "comfyui-impact-subpack", "ComfyUI_essentials", "ComfyUI-VAE-Utils", "ComfyUI-bleh", "RES4LYF", "mikey_nodes", "comfyui-krea2edit", "krea2-nag", "krea-seed-variance-enhancer"] },
      frontendVersion: "1.51.10",
      workflowRendererVersion: "LG",
      ds: { scale: 0.6, offset: [520, 440] },
    },
    version: 0.4,
  };
}

const write = (file, value) => fs.writeFileSync(file, JSON.stringify(value, null, 1) + "\n");
write(path.join(ROOT, "workflow.json"), build("workflow"));
write(path.join(ROOT, "assets", "base-workflow.json"), build("base"));
write(path.join(REPO, "tests", "support", "studio_object_info.json"), objectInfo());

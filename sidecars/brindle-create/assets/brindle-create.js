/* Brindle Create page script: the node renderer layer, then the studio adapter.
 * A classic script: the gateway's bootstrap loads it into the editor page as written.
 * Loaded in Node (no window), it only exports its pure rules for tests and tools. */
(function () {
  "use strict";

  // ---------------------------------------------------------------- rules
  const rules = (function () {
    const f = (name, widget, path, kind, title) => ({ name, widget, path, kind, title: title || null });
    const FIELDS = [
      f("prompt", "Text", [1138, 1126], "text", "Whole-image prompt \u00b7 subject and scene"),
      f("stylePrompt", "Text", [1138, 1125], "text", "Whole-image style"),
      f("facePrompt", "Text", [1138, 1178], "text", "Optional face-only prompt"),
      f("negativePrompt", "Text", [1138, 1127], "text", "Negative prompt"),
      f("loras", "slots_json", [1138, 1055], "loras"),
      f("model", "unet_name", [1138, 1122], "select", "Primary model file"),
      f("secondaryModel", "unet_name", [1138, 1120], "select", "Secondary model file"),
      f("modelMode", "model_mode", [1138, 1128, 1124], "select", "Model mode"),
      f("modelBlend", "body_ratio", [1138, 1128, 1124], "number"),
      f("width", "width", [881], "number", "Custom output width"),
      f("height", "height", [881], "number", "Custom output height"),
      f("aspectRatio", "aspect_ratio", [881], "select", "Output aspect ratio"),
      f("resolutionMode", "resolution_mode", [881], "select", "Output sizing mode"),
      f("megapixels", "megapixels", [881], "number", "Output megapixels"),
      f("batchSize", "batch_size", [1014, 999], "number", "Batch size"),
      f("steps", "steps", [1014], "number", "Steps"),
      f("guidance", "cfg_start", [1014], "number", "Cfg start"),
      f("sampler", "sampler_name", [1014], "select", "Sampler"),
      f("scheduler", "scheduler", [1014], "select", "Scheduler"),
      f("upscale1", "upscale_1_enabled", [1014], "boolean"),
      f("upscale2", "upscale_2_enabled", [1014], "boolean"),
      f("upscale1Scale", "rescale_factor", [1014], "number"),
      f("upscale2Scale", "rescale_factor_2", [1014], "number"),
      f("upscale1Denoise", "denoise", [1014], "number"),
      f("upscale2Denoise", "denoise_2", [1014], "number"),
      f("upscaleModel", "model_name", [1138, 942], "select"),
      f("upscale1Engine", "upscale_engine", [1014, 989], "select"),
      f("upscale2Engine", "upscale_engine", [1014, 983], "select"),
      f("upscale1Model", "seedvr2_model_name", [1014, 989], "select"),
      f("upscale2Model", "seedvr2_model_name", [1014, 983], "select"),
      f("upscale1Vae", "seedvr2_vae_name", [1014, 989], "select"),
      f("upscale2Vae", "seedvr2_vae_name", [1014, 983], "select"),
      f("upscale1SeedVrSteps", "seedvr2_steps", [1014, 989], "number"),
      f("upscale2SeedVrSteps", "seedvr2_steps", [1014, 983], "number"),
      f("upscale1SeedVrDenoise", "seedvr2_denoise", [1014, 989], "number"),
      f("upscale2SeedVrDenoise", "seedvr2_denoise", [1014, 983], "number"),
      f("postUpscale", "enabled", [1014, 1170], "boolean"),
      f("postUpscaleScale", "seedvr2_upscale_factor", [1014, 1170], "number"),
      f("postUpscaleModel", "seedvr2_model_name", [1014, 1170], "select"),
      f("postUpscaleVae", "seedvr2_vae_name", [1014, 1170], "select"),
      f("postUpscaleSteps", "seedvr2_steps", [1014, 1170], "number"),
      f("postUpscaleDenoise", "seedvr2_denoise", [1014, 1170], "number"),
      f("postUpscaleColorCorrection", "seedvr2_color_correction", [1014, 1170], "select"),
      f("faceDetail", "$mode", [1014, 984], "boolean", "Face detail"),
      f("faceDenoise", "denoise_1", [1014], "number"),
      f("maxFaces", "max_faces", [1014], "number"),
      f("compatibilityPreset", "compatibility_preset", [1014], "select"),
      f("tapStrength", "tap_strength", [1014], "number"),
      f("decensor", "uncensorfix_controls", [1014, 1118], "boolean"),
      f("decensorWeight", "uncensorfix_strength", [1014, 1118], "number"),
      f("nagStrength", "alpha", [1014], "number"),
      f("sdaStrength", "sda_strength", [1014, 993], "number"),
      f("toneStrength", "strength", [1014, 1181], "number"),
      f("toneModel", "model_name", [1014, 1181], "select"),
      f("toneApplyToEdits", "apply_to_edits", [1014, 1181], "boolean"),
      f("seed", "seed", [1138, 1137], "number", "Shared seed"),
      f("seedMode", "fixed", [1138, 1137], "select", "After generation"),
      f("editing", "enabled", [881], "boolean"),
      f("editPrompt", "prompt", [881], "text"),
      f("referenceA", "image_a", [881], "text"),
      f("referenceB", "image_b", [881], "text"),
      f("useReferenceB", "use_reference_b", [881], "boolean"),
      f("cropA", "crop_data_a", [881], "text"),
      f("cropB", "crop_data_b", [881], "text"),
      f("geometryMode", "geometry_mode", [881], "select"),
      f("outputCanvas", "output_canvas", [881], "select"),
      f("cropAX", "crop_a_x", [881], "number"),
      f("cropAY", "crop_a_y", [881], "number"),
      f("cropBX", "crop_b_x", [881], "number"),
      f("cropBY", "crop_b_y", [881], "number"),
      f("outputMultiple", "multiple", [881], "select"),
      f("pixelGrid", "multiple", [881], "select"),
      f("groundingPx", "grounding_px", [881], "number"),
      f("groundingStartPx", "grounding_start_px", [881], "number"),
      f("groundingEndPx", "grounding_end_px", [881], "number"),
      f("groundingSchedule", "grounding_schedule", [881], "select"),
      f("editLora", "lora_name", [881], "select"),
      f("editLoraStrength", "lora_strength", [881], "number"),
      f("inpaint", "inpaint_enabled", [881], "boolean"),
      f("editMask", "mask_data", [881], "text"),
      f("maskFeather", "mask_feather", [881], "number"),
      f("maskBMode", "mask_b_mode", [881], "select"),
      f("maskBModel", "mask_b_model", [881], "select"),
      f("maskBBackground", "mask_b_background", [881], "select"),
      f("maskBData", "mask_b_data", [881], "text"),
      f("maskBPrompt", "mask_b_prompt", [881], "text"),
      f("maskBGrow", "mask_b_grow", [881], "number"),
      f("maskBFeather", "mask_b_feather", [881], "number"),
      f("maskBThreshold", "mask_b_threshold", [881], "number"),
      f("referenceGuidance", "enabled", [1150], "boolean"),
      f("guidanceReferenceA", "image_a", [1150], "text"),
      f("guidanceReferenceB", "image_b", [1150], "text"),
      f("guidanceUseReferenceB", "use_reference_b", [1150], "boolean"),
      f("guidanceGeometryMode", "geometry_mode", [1150], "select"),
      f("guidanceCropA", "crop_data_a", [1150], "text"),
      f("guidanceCropB", "crop_data_b", [1150], "text"),
    ];
    const FIELD = new Map(FIELDS.map((x) => [x.name, x]));
    const INTEGER_FIELDS = new Set(["width", "height", "batchSize", "steps", "seed", "maskFeather", "maxFaces",
      "upscale1SeedVrSteps", "upscale2SeedVrSteps", "postUpscaleSteps", "groundingPx", "groundingStartPx",
      "groundingEndPx", "maskBGrow", "maskBFeather"]);
    const REFERENCE_FIELDS = ["referenceA", "referenceB", "guidanceReferenceA", "guidanceReferenceB"];
    const CROP_REFERENCE = { cropA: "referenceA", cropB: "referenceB", guidanceCropA: "guidanceReferenceA", guidanceCropB: "guidanceReferenceB" };
    const REFERENCE_CROP = Object.fromEntries(Object.entries(CROP_REFERENCE).map(([c, r]) => [r, c]));
    const REF_RE = /^brindleref:[0-9a-f]{64}$/;
    const MASK_RE = /^brindlemask:[0-9a-f]{64}$/;
    const HEX64_RE = /^[0-9a-f]{64}$/;
    const ASPECTS = ["Free", "Original", "1:1", "2:3", "3:2", "3:4", "4:3", "9:16", "16:9", "21:9"];
    const DOC_LIMIT = 16384;
    const BIG_LIMIT = 2097152;
    const WORKFLOW_LIMIT = 4194304;
    const LORA_EDITABLE = ["id", "enabled", "lora_name", "model_weight", "clip_weight"];
    const LORA_ADVANCED = ["block_preset", "block_vector", "inherit_block_vector", "lora_hash"];
    const LORA_DEFAULTS = { enabled: true, lora_name: "None", model_weight: 1, clip_weight: 1,
      block_preset: "None", block_vector: "", inherit_block_vector: false, lora_hash: "" };
    const CHANNEL = "brindle-create-basic-v1";
    const DESKTOP_ORIGIN = "bhapp://localhost";
    const ACTIONS = new Set(["snapshot", "patch", "generate", "upload-reference", "upload-mask", "load-preset",
      "load-latest", "load-workflow", "drop-file"]);

    const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
    const keysExactly = (o, required, optional) => {
      const keys = Object.keys(o);
      return required.every((k) => k in o) && keys.every((k) => required.includes(k) || (optional || []).includes(k));
    };
    const num = (v, lo, hi) => typeof v === "number" && Number.isFinite(v) && v >= lo && v <= hi;
    const int = (v, lo, hi) => Number.isInteger(v) && v >= lo && v <= hi;
    const parseDoc = (text, limit) => {
      if (typeof text !== "string" || text.length > limit) return undefined;
      try { return JSON.parse(text); } catch (_) { return undefined; }
    };

    // A crop document; the empty text means no crop.
    function validCrop(text, reference) {
      if (text === "") return true;
      const d = parseDoc(text, DOC_LIMIT);
      if (!isObject(d) || !keysExactly(d, ["version", "image", "source_size", "aspect", "bounds"])) return false;
      if (d.version !== 1 || typeof reference !== "string" || !REF_RE.test(reference) || d.image !== reference) return false;
      if (!Array.isArray(d.source_size) || d.source_size.length !== 2 || !d.source_size.every((v) => int(v, 1, 32768))) return false;
      if (!ASPECTS.includes(d.aspect)) return false;
      const b = d.bounds;
      if (!Array.isArray(b) || b.length !== 4 || !b.every((v) => num(v, 0, 1))) return false;
      return b[0] < b[2] && b[1] < b[3];
    }

    // A selection mask; returns the parsed document, null for "no selection", undefined when invalid.
    function parseSelection(text, reference) {
      if (text === "") return null;
      const d = parseDoc(text, BIG_LIMIT);
      if (!isObject(d) || !keysExactly(d, ["version", "image", "strokes"], ["inverted", "outpaint"])) return undefined;
      if (d.version !== 1 || typeof reference !== "string" || !REF_RE.test(reference) || d.image !== reference) return undefined;
      if ("inverted" in d && typeof d.inverted !== "boolean") return undefined;
      if ("outpaint" in d) {
        const o = d.outpaint;
        if (!isObject(o) || !keysExactly(o, [], ["scale", "x", "y", "overlap"])) return undefined;
        const ranges = { scale: [0.1, 1], x: [0, 1], y: [0, 1], overlap: [0, 128] };
        for (const [k, v] of Object.entries(o)) if (!num(v, ranges[k][0], ranges[k][1])) return undefined;
      }
      if (!Array.isArray(d.strokes) || d.strokes.length > 1000) return undefined;
      let points = 0;
      for (const s of d.strokes) {
        if (!isObject(s) || !keysExactly(s, ["size", "points"], ["erase", "shape"])) return undefined;
        if (typeof s.size !== "number" || !(s.size > 0 && s.size <= 1)) return undefined;
        if ("erase" in s && typeof s.erase !== "boolean") return undefined;
        if (!Array.isArray(s.points) || s.points.length < 1) return undefined;
        for (const p of s.points) if (!Array.isArray(p) || p.length !== 2 || !p.every((c) => num(c, 0, 1))) return undefined;
        if ("shape" in s && (s.shape !== "rectangle" || s.points.length !== 2)) return undefined;
        points += s.points.length;
        if (points > 10000) return undefined;
      }
      return d;
    }
    const validSelection = (text, reference) => parseSelection(text, reference) !== undefined;

    // A Reference B subject mask; returns the parsed document or undefined.
    function parseSubjectMask(text, reference) {
      const d = parseDoc(text, DOC_LIMIT);
      if (!isObject(d) || !keysExactly(d, ["version", "image", "source", "mask", "width", "height"])) return undefined;
      if (d.version !== 1 || typeof reference !== "string" || !REF_RE.test(reference) || d.image !== reference) return undefined;
      if (typeof d.source !== "string" || !HEX64_RE.test(d.source)) return undefined;
      if (typeof d.mask !== "string" || !MASK_RE.test(d.mask)) return undefined;
      if (!int(d.width, 1, 32768) || !int(d.height, 1, 32768)) return undefined;
      return d;
    }
    const sameSubjectMask = (a, b) => !!a && !!b &&
      ["version", "image", "source", "mask", "width", "height"].every((k) => a[k] === b[k]);

    // Painted-pixel test on a 128 x 128 grid; `makeCanvas` gives a 2D canvas or null.
    function hasSelection(mask, makeCanvas) {
      if (!isObject(mask)) return false;
      if (mask.outpaint) return true;
      const strokes = Array.isArray(mask.strokes) ? mask.strokes : [];
      const canvas = makeCanvas ? makeCanvas(128, 128) : null;
      const ctx = canvas && canvas.getContext ? canvas.getContext("2d") : null;
      if (!ctx) return !!mask.inverted || strokes.some((s) => !s.erase);
      ctx.lineCap = "round";
      ctx.lineJoin = "round";
      for (const s of strokes) {
        ctx.globalCompositeOperation = s.erase ? "destination-out" : "source-over";
        ctx.fillStyle = ctx.strokeStyle = "#fff";
        const pts = s.points.map(([x, y]) => [x * 127, y * 127]);
        if (s.shape === "rectangle") {
          const [[x0, y0], [x1, y1]] = pts;
          ctx.fillRect(Math.min(x0, x1), Math.min(y0, y1), Math.abs(x1 - x0), Math.abs(y1 - y0));
          continue;
        }
        ctx.lineWidth = Math.max(1, s.size * 128);
        ctx.beginPath();
        ctx.moveTo(pts[0][0], pts[0][1]);
        if (pts.length === 1) ctx.lineTo(pts[0][0] + 0.01, pts[0][1]);
        for (const p of pts.slice(1)) ctx.lineTo(p[0], p[1]);
        ctx.stroke();
      }
      const data = ctx.getImageData(0, 0, 128, 128).data;
      for (let i = 3; i < data.length; i += 4) {
        if (mask.inverted ? data[i] < 255 : data[i] > 0) return true;
      }
      return false;
    }

    // LoRA rows as read from the widget, or null when they cannot be shown.
    function readLoraRows(text) {
      let rows;
      if (text === "" || text == null) rows = [];
      else {
        try { rows = JSON.parse(text); } catch (_) { return null; }
      }
      if (!Array.isArray(rows)) return null;
      const out = [];
      for (let i = 0; i < rows.length; i++) {
        const r = rows[i];
        if (!isObject(r)) return null;
        const row = { id: r.id == null || r.id === "" ? String(i + 1) : String(r.id) };
        for (const k of Object.keys(LORA_DEFAULTS)) row[k] = k in r ? r[k] : LORA_DEFAULTS[k];
        for (const k of ["model_weight", "clip_weight"]) {
          if (typeof row[k] === "string" && row[k].trim() !== "" && Number.isFinite(Number(row[k]))) row[k] = Number(row[k]);
        }
        const name = String(row.lora_name);
        if (name.startsWith("/") || name.includes("\\") || name.includes(":") || name.split("/").includes("..")) return null;
        out.push(row);
      }
      return out;
    }

    // Validate `rows` against the current ones; returns the merged rows or throws the user-facing text.
    function validateLoras(rows, previous, installed) {
      const invalid = "The LoRA rows contain invalid controls or duplicate IDs.";
      if (!Array.isArray(rows) || rows.length > 128 || JSON.stringify(rows).length > BIG_LIMIT) throw new Error(invalid);
      const prev = new Map((previous || []).map((r) => [r.id, r]));
      const seen = new Set();
      const allowed = LORA_EDITABLE.concat(LORA_ADVANCED);
      const merged = [];
      for (const r of rows) {
        if (!isObject(r) || Object.keys(r).some((k) => !allowed.includes(k))) throw new Error(invalid);
        if (typeof r.id !== "string" || r.id.length < 1 || r.id.length > 128 || seen.has(r.id)) throw new Error(invalid);
        seen.add(r.id);
        if ("enabled" in r && typeof r.enabled !== "boolean") throw new Error(invalid);
        if ("lora_name" in r && typeof r.lora_name !== "string") throw new Error(invalid);
        for (const k of ["model_weight", "clip_weight"]) if (k in r && !num(r[k], -1000, 1000)) throw new Error(invalid);
        const base = prev.get(r.id) || Object.assign({ id: r.id }, LORA_DEFAULTS);
        for (const k of LORA_ADVANCED) {
          if (k in r && r[k] !== base[k]) throw new Error("Edit advanced LoRA block controls in the Advanced editor.");
        }
        const row = Object.assign({}, base, r);
        const old = prev.get(r.id);
        if (row.lora_name !== "None" && !(old && old.lora_name === row.lora_name) && !(installed || []).includes(row.lora_name)) {
          throw new Error("Choose an installed LoRA from the list.");
        }
        if (old && old.lora_name !== row.lora_name) row.lora_hash = "";
        merged.push(row);
      }
      return merged;
    }

    // Sorted-key JSON; `strip` applies the recipe's removals.
    function sortedJson(value, strip) {
      const walk = (v, top) => {
        if (Array.isArray(v)) return v.map((x) => walk(x, false));
        if (!isObject(v)) return v;
        const isNode = strip && typeof v.type === "string" && "id" in v;
        const out = {};
        for (const k of Object.keys(v).sort()) {
          if (isNode && ["pos", "size", "flags", "order", "color", "bgcolor"].includes(k)) continue;
          let child = v[k];
          if (strip && top && k === "extra" && isObject(child)) {
            child = Object.assign({}, child);
            delete child.bhz_output_destination;
            if (isObject(child.ds) && ("scale" in child.ds || "offset" in child.ds)) delete child.ds;
          }
          out[k] = walk(child, false);
        }
        return out;
      };
      return JSON.stringify(walk(value, true));
    }
    const recipe = (workflow) => sortedJson(workflow, true);
    const canonical = (workflow) => sortedJson(workflow, false);

    function stockWorkflow(graph, defaultGraph) {
      if (!isObject(graph) || !Array.isArray(graph.nodes) || graph.nodes.length === 0) return true;
      if (!isObject(defaultGraph)) return false;
      const shape = (g) => JSON.stringify([
        (g.nodes || []).map((n) => [n.id, n.type, n.widgets_values === undefined ? null : n.widgets_values])
          .sort((a, b) => String(a[0]).localeCompare(String(b[0]))),
        g.links || [],
      ]);
      return shape(graph) === shape(defaultGraph);
    }

    // The message guard. `state.parentOrigin` is set by the first accepted snapshot.
    function acceptRequest(event, ctx) {
      const d = event.data;
      if (event.source !== ctx.parent || !isObject(d)) return false;
      const origin = event.origin;
      if (!origin || origin === "null") return false;
      if (origin !== ctx.ownOrigin && origin !== DESKTOP_ORIGIN) return false;
      if (d.channel !== CHANNEL || d.sessionId !== ctx.sessionId) return false;
      if (typeof d.requestId !== "string" || d.requestId.length < 1 || d.requestId.length > 256) return false;
      if (!ACTIONS.has(d.action)) return false;
      if (ctx.parentOrigin == null) return d.action === "snapshot";
      return origin === ctx.parentOrigin;
    }

    const safeInt = (v) => Number.isSafeInteger(v) && v >= 0;

    // What a compiled prompt node needs from the backend: {classes, models: [[folder, name]]}.
    function requirements(node) {
      const i = (node && node.inputs) || {};
      const on = (v) => v === true || v === "true" || v === 1;
      const out = { classes: [], models: [] };
      const m = (folder, name) => { if (typeof name === "string" && name !== "" && name !== "None") out.models.push([folder, name]); };
      switch (node.class_type) {
        case "UNETLoader": m("diffusion_models", i.unet_name); break;
        case "CLIPLoader": m("text_encoders", i.clip_name); break;
        case "VAELoader": m("vae", i.vae_name); break;
        case "BrindleVAELoader":
          m("vae", i.vae_name);
          if (i.vae_name === "Wan2.1_VAE_upscale2x_imageonly_real_v1.safetensors") out.classes.push("VAEUtils_PatchWanUpscaleVAE");
          break;
        case "UpscaleModelLoader": m("upscale_models", i.model_name); break;
        case "SAMLoader": m("sams", i.model_name); break;
        case "UltralyticsDetectorProvider": m("ultralytics", i.model_name); break;
        case "BrindleLoRALoader": {
          let slots = [];
          try { slots = JSON.parse(i.slots_json || "[]"); } catch (_) { slots = []; }
          if (Array.isArray(slots)) for (const s of slots) if (isObject(s) && s.enabled !== false) m("loras", s.lora_name);
          break;
        }
        case "BrindleEditStudio":
          if (on(i.enabled)) {
            m("loras", i.lora_name);
            if (on(i.use_reference_b) && i.mask_b_mode === "Auto subject") {
              m("background_removal", i.mask_b_model);
              out.classes.push("LoadBackgroundRemovalModel", "RemoveBackground");
            } else if (on(i.use_reference_b) && i.mask_b_mode === "Prompt selection") {
              m("checkpoints", "sam3.1_multiplex_fp16.safetensors");
              out.classes.push("SAM3_Detect");
            }
          }
          break;
        case "BrindleSampler":
          if (on(i.sda_enabled)) m("loras", "krea2/krea2_turbo_sda_v1.0_comfy.safetensors");
          break;
        case "BrindleToneLab":
          if (on(i.enabled)) m("brindle_tone", i.model_name);
          break;
        case "BrindleTiledUpscale":
        case "BrindleSeedVR2Upscale":
          if (node.class_type === "BrindleTiledUpscale" ? i.upscale_engine === "SeedVR2" : on(i.enabled)) {
            out.classes.push("SeedVR2Preprocess", "SeedVR2Conditioning", "SeedVR2PostProcessing");
            m("diffusion_models", i.seedvr2_model_name);
            m("vae", i.seedvr2_vae_name);
          }
          break;
        default: break;
      }
      return out;
    }

    function missingMessage(classes, models) {
      const parts = [];
      if (classes.length) parts.push("Missing node types: " + classes.join(", "));
      if (models.length) parts.push("Missing models: " + models.join(", "));
      return parts.join(". ") + ". Install the selected models and node packs before generating.";
    }

    // A start-up that failed (a script of the editor's page or one of the editor's modules did not
    // load) tries again by reloading the page: the attempts of one session are counted in `store`
    // (the page's session storage), up to START_RETRIES, until the editor is up. Answers the delay
    // before the next reload, or null when there is none left or nothing can be counted.
    const START_RETRIES = 5;
    function nextStartRetry(store, key) {
      let tries;
      try {
        tries = Number(store.getItem(key)) || 0;
        if (tries >= START_RETRIES) return null;
        store.setItem(key, String(tries + 1));
      } catch (_) { return null; }
      return Math.min(1000 * 2 ** tries, 10000);
    }

    return { FIELDS, FIELD, INTEGER_FIELDS, REFERENCE_FIELDS, CROP_REFERENCE, REFERENCE_CROP, REF_RE, MASK_RE,
      ASPECTS, DOC_LIMIT, BIG_LIMIT, WORKFLOW_LIMIT, LORA_EDITABLE, LORA_ADVANCED, LORA_DEFAULTS, CHANNEL,
      DESKTOP_ORIGIN, ACTIONS, isObject, validCrop, parseSelection, validSelection, parseSubjectMask, sameSubjectMask,
      hasSelection, readLoraRows, validateLoras, recipe, canonical, stockWorkflow, acceptRequest, safeInt,
      requirements, missingMessage, START_RETRIES, nextStartRetry };
  })();

  if (typeof module === "object" && module && module.exports) module.exports = rules;
  if (typeof window === "undefined") return;

  // ------------------------------------------------------------ BrindleUI
  (function installBrindleUI(w) {
    if (w.__brindleui_injected) return;
    w.__brindleui_injected = true;
    const PREFIX = "[BrindleUI]";
    const ui = {
      version: "0.1.0-bhz",
      plugins: {},
      pluginMeta: {},
      theme: { accent: "#ff6b9d", accentDim: "rgba(255,107,157,0.3)", bg: "#1a1a2e", bgLight: "#2a2a4a",
        text: "#e0e0e0", textDim: "#888888", success: "#4caf50", error: "#f44336", warning: "#ff9800" },
      log: (...a) => console.log(PREFIX, ...a),
      warn: (...a) => console.warn(PREFIX, ...a),
      error: (...a) => console.error(PREFIX, ...a),
    };
    let ready = false;
    const waiting = [];
    const patched = new Set();
    const errors = {};
    let frame = 0;
    let counting = false;
    const stateCache = new WeakMap();

    ui.onReady = (cb) => { if (ready) cb(); else waiting.push(cb); };
    ui.getPlugin = (type) => ui.plugins[type] || null;
    ui.getWidgetValue = (state, name) => {
      const wd = (state.widgets || []).find((x) => x.name === name);
      return wd ? wd.value : undefined;
    };
    ui.drawRoundRect = (ctx, x, y, wd, h, r) => {
      r = Math.max(0, Math.min(r, wd / 2, h / 2));
      ctx.beginPath();
      ctx.moveTo(x + r, y);
      ctx.lineTo(x + wd - r, y);
      ctx.quadraticCurveTo(x + wd, y, x + wd, y + r);
      ctx.lineTo(x + wd, y + h - r);
      ctx.quadraticCurveTo(x + wd, y + h, x + wd - r, y + h);
      ctx.lineTo(x + r, y + h);
      ctx.quadraticCurveTo(x, y + h, x, y + h - r);
      ctx.lineTo(x, y + r);
      ctx.quadraticCurveTo(x, y, x + r, y);
      ctx.closePath();
    };
    ui.drawProgressBar = (ctx, x, y, wd, h, progress, color, bgColor) => {
      const p = Math.max(0, Math.min(1, Number(progress) || 0));
      ctx.fillStyle = bgColor || "rgba(255,255,255,0.1)";
      ui.drawRoundRect(ctx, x, y, wd, h, h / 2);
      ctx.fill();
      if (p > 0) {
        ctx.fillStyle = color || "#ff6b9d";
        ui.drawRoundRect(ctx, x, y, wd * p, h, h / 2);
        ctx.fill();
      }
    };
    ui.drawEllipsisText = (ctx, text, x, y, maxWidth) => {
      text = String(text);
      if (ctx.measureText(text).width <= maxWidth) { ctx.fillText(text, x, y); return; }
      let lo = 0;
      let hi = text.length;
      while (lo < hi) {
        const mid = (lo + hi + 1) >> 1;
        if (ctx.measureText(text.slice(0, mid) + "...").width <= maxWidth) lo = mid; else hi = mid - 1;
      }
      ctx.fillText(text.slice(0, lo) + "...", x, y);
    };
    ui.getNodeState = (node) => {
      const cached = stateCache.get(node);
      if (counting && cached && cached.frame === frame) return cached.state;
      const size = node.size || [200, 100];
      const LG = w.LiteGraph || {};
      const state = {
        id: node.id, title: node.title || node.type, type: node.type,
        width: size[0] != null ? size[0] : 200, height: size[1] != null ? size[1] : 100,
        headerHeight: LG.NODE_TITLE_HEIGHT || 30,
        widgets: (node.widgets || []).map((x) => ({ name: x.name, type: x.type, value: x.value })),
        inputs: (node.inputs || []).map((x) => ({ name: x.name, type: x.type, link: x.link })),
        outputs: (node.outputs || []).map((x) => ({ name: x.name, type: x.type, links: x.links })),
        properties: node.properties || {}, flags: node.flags || {}, mode: node.mode,
        executing: !!(node.graph && w.app && w.app.runningNodeId != null && String(w.app.runningNodeId) === String(node.id)),
        bgColor: node.bgcolor, color: node.color,
      };
      if (counting) stateCache.set(node, { frame, state });
      return state;
    };
    function startCounter() {
      if (counting) return;
      counting = true;
      const tick = () => { frame++; w.requestAnimationFrame(tick); };
      w.requestAnimationFrame(tick);
    }
    function fail(plugin, type, err) {
      const name = plugin.name || type;
      ui.error("renderer " + name + " failed:", err);
      errors[name] = (errors[name] || 0) + 1;
      if (errors[name] >= 5) {
        for (const [t, p] of Object.entries(ui.plugins)) if (p === plugin) delete ui.plugins[t];
        ui.pluginMeta[name] = Object.assign({}, ui.pluginMeta[name], { status: "error" });
        ui.warn("plug-in " + name + " exceeded its error budget of 5 and is disabled");
      }
    }
    function patchType(type, proto) {
      if (patched.has(type) || !proto) return false;
      patched.add(type);
      const bg = proto.onDrawBackground;
      const fg = proto.onDrawForeground;
      proto.onDrawBackground = function (ctx, ...rest) {
        const plugin = ui.plugins[type];
        if (plugin && (plugin.renderFull || plugin.render)) {
          try {
            if (plugin.renderFull) return plugin.renderFull(ctx, ui.getNodeState(this));
            const r = bg ? bg.call(this, ctx, ...rest) : undefined;
            plugin.render(ctx, ui.getNodeState(this));
            return r;
          } catch (err) {
            fail(plugin, type, err);
            if (plugin.renderFull) return bg ? bg.call(this, ctx, ...rest) : undefined;
            return undefined;
          }
        }
        return bg ? bg.call(this, ctx, ...rest) : undefined;
      };
      proto.onDrawForeground = function (ctx, ...rest) {
        const r = fg ? fg.call(this, ctx, ...rest) : undefined;
        const plugin = ui.plugins[type];
        if (plugin && plugin.renderForeground) {
          try { plugin.renderForeground(ctx, ui.getNodeState(this)); } catch (err) { fail(plugin, type, err); }
        }
        return r;
      };
      return true;
    }
    ui.register = (type, plugin) => {
      ui.plugins[type] = plugin;
      const name = plugin.name || type;
      ui.pluginMeta[name] = Object.assign({ status: "active" }, ui.pluginMeta[name], { status: "active" });
      startCounter();
    };
    ui.patchExistingNodes = () => {
      const LG = w.LiteGraph;
      const types = (LG && LG.registered_node_types) || {};
      let count = 0;
      for (const [type, ctor] of Object.entries(types)) {
        if (ui.plugins[type] && !patched.has(type) && patchType(type, ctor.prototype)) count++;
      }
      ui.log("patched " + count + " existing node type(s)");
      return count;
    };

    // Adaptive frame rate and a bitmap cache for panning and zooming.
    function installCanvas(canvas) {
      if (!canvas || canvas.__brindleui_canvas) return;
      canvas.__brindleui_canvas = true;
      const el = canvas.canvas;
      const now = () => w.performance.now();
      let minFrame = 1000 / 30;
      let last = -Infinity;
      let relax = null;
      const fast = () => { minFrame = 1000 / 60; if (relax) w.clearTimeout(relax); relax = null; };
      const slowLater = () => { if (relax) w.clearTimeout(relax); relax = w.setTimeout(() => { minFrame = 1000 / 30; relax = null; }, 500); };
      if (el) {
        el.style.willChange = "transform";
        el.addEventListener("pointerdown", fast);
        el.addEventListener("wheel", () => { fast(); slowLater(); }, { passive: true });
      }
      w.addEventListener("pointerup", slowLater);
      const draw = canvas.draw.bind(canvas);
      const throttled = (force, bgForce) => {
        const t = now();
        if (t - last < minFrame) return;
        last = t;
        draw(force, bgForce);
      };
      let mode = "idle";
      let cache = null;
      let settle = null;
      let oversized = null;
      let lastScale = null;
      const ds = () => canvas.ds || { scale: 1, offset: [0, 0] };
      const dpr = () => w.devicePixelRatio || 1;
      function oversizedRender() {
        oversized = null;
        if (mode !== "idle" || !el) return;
        const W = el.width;
        const H = el.height;
        const c = w.document.createElement("canvas");
        c.width = Math.round(W * 1.5);
        c.height = Math.round(H * 1.5);
        const d = ds();
        const mx = W / 4;
        const my = H / 4;
        const saved = { canvas: canvas.canvas, ctx: canvas.ctx, offset: d.offset.slice(), fg: canvas.onDrawForeground, size: canvas.ds && canvas.ds.visible_area };
        const scale = d.scale;
        try {
          canvas.canvas = c;
          canvas.ctx = c.getContext("2d");
          d.offset[0] = saved.offset[0] + mx / (scale * dpr());
          d.offset[1] = saved.offset[1] + my / (scale * dpr());
          canvas.onDrawForeground = null;
          draw(true, true);
        } finally {
          canvas.canvas = saved.canvas;
          canvas.ctx = saved.ctx;
          d.offset[0] = saved.offset[0];
          d.offset[1] = saved.offset[1];
          canvas.onDrawForeground = saved.fg;
        }
        cache = { bitmap: c, scale, offset: saved.offset.slice(), mx, my };
      }
      canvas.draw = function (force, bgForce) {
        const d = ds();
        const interacting = !!(canvas.dragging_canvas || (lastScale != null && d.scale !== lastScale));
        lastScale = d.scale;
        if (interacting) {
          if (settle) w.clearTimeout(settle);
          if (oversized) { w.clearTimeout(oversized); oversized = null; }
          settle = w.setTimeout(() => {
            settle = null;
            if (mode !== "cached") return;
            mode = "idle";
            canvas.setDirty(true, true);
            oversized = w.setTimeout(oversizedRender, 2000);
          }, 300);
          if (mode === "idle") {
            mode = "cached";
            if (!cache && el) {
              const c = w.document.createElement("canvas");
              c.width = el.width;
              c.height = el.height;
              c.getContext("2d").drawImage(el, 0, 0);
              cache = { bitmap: c, scale: d.scale, offset: d.offset.slice(), mx: 0, my: 0 };
            }
          }
        }
        if (mode === "cached" && cache && el) {
          const t = now();
          if (t - last < minFrame) return;
          last = t;
          const ctx = el.getContext("2d");
          ctx.setTransform(1, 0, 0, 1, 0, 0);
          ctx.fillStyle = "#202020";
          ctx.fillRect(0, 0, el.width, el.height);
          const k = d.scale / cache.scale;
          const px = dpr();
          const dx = (d.offset[0] - cache.offset[0]) * d.scale * px - cache.mx * k;
          const dy = (d.offset[1] - cache.offset[1]) * d.scale * px - cache.my * k;
          ctx.drawImage(cache.bitmap, dx, dy, cache.bitmap.width * k, cache.bitmap.height * k);
          if (canvas.computeVisibleArea) canvas.computeVisibleArea();
          else if (d.computeVisibleArea) d.computeVisibleArea(canvas.viewport);
          if (canvas.onDrawForeground) canvas.onDrawForeground(ctx, d.visible_area);
          return;
        }
        cache = null;
        throttled(force, bgForce);
      };
    }

    w.BrindleUI = ui;

    const started = Date.now();
    (function waitForApp() {
      const app = w.app;
      if (!app || typeof app.registerExtension !== "function") {
        if (Date.now() - started > 300000) { ui.error("ComfyUI did not start; renderer layer inactive"); return; }
        w.setTimeout(waitForApp, 200);
        return;
      }
      app.registerExtension({
        name: "BrindleUI.PluginBridge",
        beforeRegisterNodeDef(nodeType, nodeData) {
          const type = (nodeData && nodeData.name) || nodeType.type || nodeType.comfyClass;
          if (ui.plugins[type]) patchType(type, nodeType.prototype);
        },
      });
      ready = true;
      const installWhenCanvas = () => {
        if (app.canvas && typeof app.canvas.draw === "function") installCanvas(app.canvas);
        else w.setTimeout(installWhenCanvas, 200);
      };
      installWhenCanvas();
      for (const cb of waiting.splice(0)) {
        try { cb(); } catch (err) { ui.error("ready callback failed:", err); }
      }
    })();
  })(window);

  // ------------------------------------------------------------ adapter
  (function installAdapter(w, R) {
    const config = w.__BHZ_CREATE__;
    if (!config || !config.prefix || w.__BHZ_CREATE_ADAPTER__) return;
    w.__BHZ_CREATE_ADAPTER__ = true;
    const doc = w.document;
    const base = new URL(config.prefix, w.location.origin);
    const basePath = base.pathname;
    const at = (route) => new URL(route, base).href;
    const draftKey = "bhz-create:v5:draft:" + (config.backendKey || "");
    const S = {
      app: null, api: null, initialized: false, loading: false, ready: false, ignoreInitialDefault: false,
      savedDraft: null, defaultGraph: null, error: "", parentOrigin: null, chain: Promise.resolve(),
      attempt: null, latest: { revision: 0, workflow: null }, loadedRunRevision: 0, loadedRecipe: null,
      presetRevision: null, destination: "preview", nodeInfo: null, loraNames: [], queued: [],
      uploadedRefs: new Set(), uploadedMasks: [], comfyLoad: null,
    };
    const TEXTS = {
      loading: "Loading the v5 editor\u2026",
      saved: "Draft is saved locally for this backend.",
      busy: "The ComfyUI editor is still loading.",
      newer: "A newer run is available in this workspace. Load it from the basic controls to replace this draft.",
      scriptFailed: "The editor could not load one of its scripts.",
    };

    // -------- status bar
    let bar = null;
    function notice(message, isError) {
      if (!doc.body) { doc.addEventListener("DOMContentLoaded", () => notice(message, isError), { once: true }); return; }
      if (!bar) {
        bar = doc.createElement("div");
        bar.id = "brindle-create-status";
        bar.setAttribute("role", "status");
        bar.setAttribute("aria-live", "polite");
        const title = doc.createElement("span");
        title.className = "brindle-create-title";
        title.textContent = "Brindle Create \u00b7 v5";
        const msg = doc.createElement("span");
        msg.className = "brindle-create-message";
        const button = doc.createElement("button");
        button.type = "button";
        button.textContent = "Load setup preset";
        button.addEventListener("click", () => { enqueue(() => loadPreset()).catch(() => {}); });
        bar.append(title, msg, button);
        doc.body.appendChild(bar);
      }
      bar.querySelector(".brindle-create-message").textContent = message;
      bar.classList.toggle("brindle-create-error", !!isError);
    }
    function showError(err) {
      S.error = err && err.message ? err.message : String(err);
      notice(S.error, true);
    }
    const fail = (text) => { throw new Error(text); };

    // -------- network
    async function getJson(route, failure) {
      let res;
      try { res = await fetch(at(route), { credentials: "same-origin" }); } catch (_) { fail(failure); }
      if (!res.ok) { const e = new Error(failure); e.status = res.status; throw e; }
      try { return await res.json(); } catch (_) { return fail(failure); }
    }
    async function preset() {
      const wf = await getJson("workflow.json", "The v5 workflow could not be loaded. Retry setup.");
      const meta = wf && wf.extra && wf.extra.brindle_workflow;
      if (meta && R.safeInt(meta.controls_revision)) S.presetRevision = meta.controls_revision;
      return wf;
    }
    async function readLatest(revisionOnly) {
      let res;
      const failure = "The latest shared workflow could not be read. Check the studio connection.";
      try { res = await fetch(at("bhz/workflow" + (revisionOnly ? "?revision_only=1" : "")), { credentials: "same-origin" }); } catch (_) { fail(failure); }
      if (res.status === 404) return { revision: 0, workflow: null };
      if (!res.ok) fail(failure);
      let body;
      try { body = await res.json(); } catch (_) { fail(failure); }
      if (!R.isObject(body) || !R.safeInt(body.revision)) return { revision: 0, workflow: null };
      return { revision: body.revision, workflow: R.isObject(body.workflow) ? body.workflow : null };
    }

    // -------- graph access
    const graph = () => S.app && S.app.graph;
    const serialize = () => graph().serialize();
    function childGraph(node) { return node && (node.subgraph || null); }
    function resolvePath(path) {
      let g = graph();
      let node = null;
      for (let i = 0; i < path.length; i++) {
        if (!g) return null;
        node = g.getNodeById ? g.getNodeById(path[i]) : null;
        if (!node) return null;
        if (i < path.length - 1) g = childGraph(node);
      }
      return node;
    }
    function graphAt(path) {
      let g = graph();
      for (const id of path) {
        const n = g && g.getNodeById ? g.getNodeById(id) : null;
        g = childGraph(n);
      }
      return g;
    }
    function allNodes() {
      const out = [];
      const seen = new Set();
      const walk = (g) => {
        if (!g || seen.has(g)) return;
        seen.add(g);
        for (const n of g._nodes || g.nodes || []) { out.push(n); walk(childGraph(n)); }
      };
      walk(graph());
      return out;
    }
    const widgetOf = (node, name) => (node && node.widgets ? node.widgets.find((x) => x.name === name) : null) || null;
    const samePath = (a, b) => Array.isArray(a) && a.length === b.length && a.every((v, i) => String(v) === String(b[i]));

    function bindings() {
      const controls = [];
      for (const n of allNodes()) {
        const c = n.properties && n.properties.brindle_app_controls;
        for (const grp of (c && Array.isArray(c.groups) ? c.groups : [])) {
          for (const ctl of (grp && Array.isArray(grp.controls) ? grp.controls : [])) if (R.isObject(ctl)) controls.push(ctl);
        }
      }
      const map = new Map();
      for (const field of R.FIELDS) {
        const sameWidget = (c) => c.widget === field.widget || (field.widget === "$mode" && c.mode === "bypass");
        let ctl = controls.find((c) => sameWidget(c) && samePath(c.path, field.path));
        if (!ctl && field.title) ctl = controls.find((c) => c.widget === field.widget && c.title === field.title);
        if (!ctl) continue;
        const path = Array.isArray(ctl.path) && ctl.path.length ? ctl.path : field.path;
        let node = resolvePath(path);
        if (!node && ctl.fallback_type) {
          const g = graphAt(path.slice(0, -1));
          node = ((g && (g._nodes || g.nodes)) || []).find((n) => n.type === ctl.fallback_type ||
            (n.properties && n.properties["Node name for S&R"] === ctl.fallback_type)) || null;
        }
        if (!node) continue;
        const widget = field.widget === "$mode" ? null : widgetOf(node, field.widget);
        if (field.widget !== "$mode" && !widget) continue;
        map.set(field.name, { field, node, widget, control: ctl });
      }
      const studio = resolvePath([881]);
      if (studio && studio.properties && studio.properties.brindle_shared_prompt && map.has("prompt")) {
        map.set("editPrompt", Object.assign({}, map.get("prompt"), { field: R.FIELD.get("editPrompt") }));
      }
      return map;
    }
    const readValue = (b) => (b.widget ? b.widget.value : (b.node.mode !== 4 && b.node.mode !== 2));

    function inputSpec(node, name) {
      const info = S.nodeInfo || {};
      const cls = info[node.comfyClass || node.type] || info[node.properties && node.properties["Node name for S&R"]];
      if (cls && cls.input) {
        const spec = (cls.input.required || {})[name] || (cls.input.optional || {})[name];
        if (spec) return spec;
      }
      const sg = childGraph(node);
      if (sg && Array.isArray(sg.inputs)) {
        const input = sg.inputs.find((i) => i.name === name);
        const link = input && input.linkIds && sg.links && (sg.links.get ? sg.links.get(input.linkIds[0]) : sg.links[input.linkIds[0]]);
        if (link) {
          const inner = sg.getNodeById(link.target_id);
          const slot = inner && inner.inputs && inner.inputs[link.target_slot];
          if (inner && slot) return inputSpec(inner, (slot.widget && slot.widget.name) || slot.name);
        }
      }
      return null;
    }

    function options(b) {
      const f = b.field;
      if (f.name === "editLora") return ["None"].concat(S.loraNames);
      let list = null;
      if (Array.isArray(b.control.choices)) list = b.control.choices;
      else if (b.widget && b.widget.options && b.widget.options.values != null) {
        const v = b.widget.options.values;
        list = typeof v === "function" ? v(b.widget, b.node) : v;
      } else {
        const spec = inputSpec(b.node, f.widget);
        if (spec && Array.isArray(spec[0])) list = spec[0];
        else if (spec && spec[1] && Array.isArray(spec[1].options)) list = spec[1].options;
      }
      list = (Array.isArray(list) ? list : []).filter((v) => ["string", "number", "boolean"].includes(typeof v));
      if (f.name === "maskBMode") {
        const input = (b.node.inputs || []).find((i) => i.name === "mask_b");
        if (!input || input.link == null) list = list.filter((v) => v !== "External mask");
      }
      return list;
    }

    function numberLimits(b) {
      const f = b.field;
      const o = (b.widget && b.widget.options) || {};
      const spec = inputSpec(b.node, f.widget);
      const s = (spec && R.isObject(spec[1])) ? spec[1] : {};
      let min = o.min != null ? o.min : (s.min != null ? s.min : 0);
      let max = o.max != null ? o.max : (s.max != null ? s.max : Number.MAX_SAFE_INTEGER);
      if (f.name === "seed") max = Math.min(max, Number.MAX_SAFE_INTEGER);
      if (f.name === "modelBlend" || f.name === "toneStrength") { min = 0; max = 1; }
      if (f.name === "nagStrength" || f.name === "sdaStrength") min = Math.max(0, min);
      if (f.name === "maskFeather") { min = 0; max = 128; }
      let step;
      if (R.INTEGER_FIELDS.has(f.name)) step = 1;
      else if (o.step2 != null) step = o.step2;
      else if (o.step != null) step = o.step / 10;
      else if (s.step != null) step = s.step;
      else step = 0.01;
      return { min, max, step };
    }

    const DOC_SCHEMAS = {
      crop: { type: "object", required: ["version", "image", "source_size", "aspect", "bounds"],
        properties: { version: { const: 1 }, image: { type: "string" }, source_size: { type: "array", items: { type: "integer", minimum: 1, maximum: 32768 }, minItems: 2, maxItems: 2 },
          aspect: { enum: R.ASPECTS }, bounds: { type: "array", items: { type: "number", minimum: 0, maximum: 1 }, minItems: 4, maxItems: 4 } } },
      mask: { type: "object", required: ["version", "image", "strokes"], maxLength: R.BIG_LIMIT,
        properties: { version: { const: 1 }, image: { type: "string" }, inverted: { type: "boolean" },
          strokes: { type: "array", maxItems: 1000, maxPoints: 10000 },
          outpaint: { type: "object", properties: { scale: { minimum: 0.1, maximum: 1 }, x: { minimum: 0, maximum: 1 }, y: { minimum: 0, maximum: 1 }, overlap: { minimum: 0, maximum: 128 } } } } },
      subject: { type: "object", required: ["version", "image", "source", "mask", "width", "height"] },
      loras: { type: "array", maxItems: 128, editable: R.LORA_EDITABLE, readOnly: R.LORA_ADVANCED },
    };

    function descriptor(b, all) {
      if (!b) return { value: null, kind: null, options: [], min: null, max: null, step: null, available: false };
      const f = b.field;
      const d = { value: null, kind: f.kind, options: [], min: null, max: null, step: null, available: true };
      let v = readValue(b);
      if (R.REFERENCE_FIELDS.includes(f.name)) v = typeof v === "string" && R.REF_RE.test(v) ? v : "";
      if (f.name === "decensor") v = v !== "Fusion only";
      d.value = ["string", "number", "boolean"].includes(typeof v) ? v : null;
      const inner = (name) => widgetOf(b.node, name);
      if (f.name === "sdaStrength" && inner("sda_enabled") && !inner("sda_enabled").value) d.value = 0;
      if (f.name === "toneStrength" && inner("enabled") && !inner("enabled").value) d.value = 0;
      if (f.name === "nagStrength") {
        const s = resolvePath([1014, 993]);
        const sw = widgetOf(s, "nag_enabled");
        if (sw && !sw.value) d.value = 0;
      }
      if (f.name === "modelBlend") {
        const rm = inner("ratio_mode");
        const fr = inner("fusion_ratio");
        d.mixed = !!((rm && rm.value !== "Grouped") || (fr && fr.value !== v));
      }
      if (f.kind === "loras") {
        const rows = R.readLoraRows(v);
        if (rows === null) { d.available = false; d.value = ""; } else d.value = JSON.stringify(rows);
        d.options = ["None"].concat(S.loraNames);
        d.min = -1000; d.max = 1000; d.step = 0.01;
        d.schema = DOC_SCHEMAS.loras;
      } else if (f.name in R.CROP_REFERENCE) {
        d.schema = DOC_SCHEMAS.crop;
        const ref = all.get(R.CROP_REFERENCE[f.name]);
        if (typeof d.value === "string" && !R.validCrop(d.value, ref ? readValue(ref) : null)) d.value = "";
      } else if (f.name === "editMask") {
        d.schema = DOC_SCHEMAS.mask;
        const ref = all.get("referenceA");
        if (typeof d.value === "string" && !R.validSelection(d.value, ref ? readValue(ref) : null)) d.value = "";
      } else if (f.name === "maskBData") {
        d.schema = DOC_SCHEMAS.subject;
        const ref = all.get("referenceB");
        if (typeof d.value === "string" && d.value !== "" && !R.parseSubjectMask(d.value, ref ? readValue(ref) : null)) d.value = "";
      }
      if (f.kind === "select") {
        d.options = options(b);
        d.available = d.options.length > 0;
      } else if (f.kind === "number") {
        Object.assign(d, numberLimits(b));
      }
      return d;
    }
    function fieldsSnapshot() {
      const all = bindings();
      const out = {};
      for (const f of R.FIELDS) out[f.name] = descriptor(all.get(f.name), all);
      return out;
    }

    // -------- draft
    function saveDraft() {
      if (!S.initialized || S.loading || !graph()) return;
      let text;
      try { text = JSON.stringify(serialize()); } catch (_) { return; }
      if (text === S.savedDraft) return;
      try { w.localStorage.setItem(draftKey, text); S.savedDraft = text; } catch (_) {
        notice("The browser could not save this studio draft. Keep the studio open or save the workflow from ComfyUI.", true);
      }
    }
    function readDraft() {
      let text = null;
      try { text = w.localStorage.getItem(draftKey); } catch (_) { text = null; }
      if (text == null) return null;
      try {
        const g = JSON.parse(text);
        if (R.isObject(g)) return g;
      } catch (_) { /* shown below */ }
      notice("The saved draft could not be read. Load the setup preset to start a new draft.", true);
      return null;
    }

    // -------- loading
    async function comfyLoad(wf) {
      const prev = S.loading;
      S.loading = true;
      try {
        await S.comfyLoad.call(S.app, wf);
        return true;
      } catch (err) {
        console.error("[BrindleCreate] load failed", err);
        return false;
      } finally { S.loading = prev; }
    }
    async function finishLoad() {
      S.initialized = true;
      S.loadedRecipe = R.recipe(serialize());
      try {
        if (S.presetRevision == null) await preset().catch(() => {});
        await checkCapabilities(null);
        const all = bindings();
        if (all.has("loras") || all.has("editLora")) await refreshLoras();
        S.error = "";
        notice(TEXTS.saved, false);
      } catch (err) { showError(err); }
      saveDraft();
    }
    async function refreshLoras() {
      let list;
      try {
        const res = await fetch(at("models/loras"), { credentials: "same-origin" });
        if (!res.ok) throw new Error();
        list = await res.json();
      } catch (_) { fail("The installed LoRA list could not be read."); }
      if (!Array.isArray(list) || !list.every((x) => typeof x === "string")) fail("The backend returned an invalid LoRA list.");
      S.loraNames = list;
    }
    function requireEditor() {
      if (!S.ready || !S.initialized || S.loading || !graph()) fail(TEXTS.busy);
    }
    async function loadPreset() {
      requireEditor();
      const wf = await preset();
      if (!(await comfyLoad(wf))) fail("The setup workflow could not be loaded. Check the Advanced editor.");
      S.loadedRunRevision = 0;
      await finishLoad();
    }
    async function loadLatest() {
      requireEditor();
      const latest = await readLatest(false);
      if (!latest.workflow) fail("No workflow has been run in this workspace yet.");
      if (!(await comfyLoad(latest.workflow))) fail("The latest workflow could not be loaded. Check the Advanced editor.");
      S.latest = latest;
      S.loadedRunRevision = latest.revision;
      await finishLoad();
    }
    async function loadWorkflow(wf) {
      requireEditor();
      let text = null;
      if (R.isObject(wf) && Array.isArray(wf.nodes) && wf.nodes.length) {
        try { text = JSON.stringify(wf); } catch (_) { text = null; }
      }
      if (text == null || text.length > R.WORKFLOW_LIMIT) fail("This image has no valid editable workflow.");
      const kept = serialize();
      if (!(await comfyLoad(wf))) {
        await comfyLoad(kept);
        fail("The attached workflow could not be loaded.");
      }
      S.loadedRunRevision = 0;
      await finishLoad();
    }

    // -------- capabilities
    async function checkCapabilities(prompt) {
      if (!prompt) {
        const compiled = await S.app.graphToPrompt();
        prompt = compiled.output;
      }
      S.nodeInfo = await getJson("object_info", "Model discovery failed for object_info. Check backend readiness.");
      const classes = [];
      const models = [];
      const folders = new Map();
      const folder = async (name) => {
        if (!folders.has(name)) {
          let list;
          try {
            const res = await fetch(at("models/" + name), { credentials: "same-origin" });
            if (!res.ok) throw new Error();
            list = await res.json();
            if (!Array.isArray(list)) throw new Error();
          } catch (_) { fail("Model discovery failed for " + name + ". Check backend readiness."); }
          folders.set(name, new Set(list));
          if (name === "loras") S.loraNames = list.filter((x) => typeof x === "string");
        }
        return folders.get(name);
      };
      for (const node of Object.values(prompt || {})) {
        const cls = node && node.class_type;
        if (!cls) { if (!classes.includes("Unregistered workflow node")) classes.push("Unregistered workflow node"); continue; }
        if (!(cls in S.nodeInfo) && !classes.includes(cls)) classes.push(cls);
        const need = R.requirements(node);
        for (const c of need.classes) if (!(c in S.nodeInfo) && !classes.includes(c)) classes.push(c);
        for (const [fold, name] of need.models) {
          if (!(await folder(fold)).has(name) && !models.includes(fold + "/" + name)) models.push(fold + "/" + name);
        }
      }
      if (classes.length || models.length) fail(R.missingMessage(classes, models));
    }

    // -------- patch
    const nextTurn = () => new Promise((r) => w.setTimeout(r, 0));
    function widgetChange(b, value) {
      if (b.widget) {
        if (b.widget.value === value) return false;
        const g = b.node.graph || graph();
        if (g && g.beforeChange) g.beforeChange();
        b.widget.value = value;
        if (typeof b.widget.callback === "function") b.widget.callback(value, S.app.canvas, b.node);
        if (g && g.afterChange) g.afterChange();
      } else {
        const mode = value ? 0 : 4;
        if (b.node.mode === mode || (value && readValue(b))) return false;
        b.node.mode = mode;
      }
      if (S.app.canvas && S.app.canvas.setDirty) S.app.canvas.setDirty(true, true);
      return true;
    }
    const setNodeWidget = (node, name, value) => {
      const wd = widgetOf(node, name);
      return wd ? widgetChange({ node, widget: wd }, value) : false;
    };

    async function applyPatch(payload) {
      requireEditor();
      if (!R.isObject(payload) || Object.keys(payload).length === 0) fail("Choose a supported control to change.");
      const all = bindings();
      const desc = new Map();
      const get = (name) => { if (!desc.has(name)) desc.set(name, descriptor(all.get(name), all)); return desc.get(name); };
      const changes = new Map();
      for (const [name, value] of Object.entries(payload)) {
        if (!R.FIELD.has(name)) fail("Unsupported control: " + name);
        const d = get(name);
        if (!d.available) fail("This workflow does not expose " + name + ". Open the Advanced editor.");
        const invalid = "Invalid value for " + name + ".";
        const f = R.FIELD.get(name);
        if (f.kind === "boolean") { if (typeof value !== "boolean") fail(invalid); }
        else if (f.kind === "text" || f.kind === "loras") {
          const limit = name === "editMask" || f.kind === "loras" ? R.BIG_LIMIT : name === "maskBPrompt" ? 2048 : 65536;
          if (typeof value !== "string" || value.length > limit) fail(invalid);
        } else if (f.kind === "select") { if (!d.options.includes(value)) fail(invalid); }
        else if (f.kind === "number") {
          if (typeof value !== "number" || !Number.isFinite(value) || value < d.min || value > d.max ||
            (R.INTEGER_FIELDS.has(name) && !Number.isInteger(value))) fail(invalid);
        }
        changes.set(name, value);
      }
      // Values as they will be after the patch, for the cross-field checks.
      const after = (name) => (changes.has(name) ? changes.get(name) : (all.get(name) ? readValue(all.get(name)) : null));
      const boundRefs = new Set(R.REFERENCE_FIELDS.map((n) => all.get(n) && readValue(all.get(n))).filter((v) => typeof v === "string"));
      for (const ref of R.REFERENCE_FIELDS) {
        if (!changes.has(ref)) continue;
        const v = changes.get(ref);
        if (v !== "" && (!R.REF_RE.test(v) || !(S.uploadedRefs.has(v) || boundRefs.has(v)))) fail("Upload a reference in this studio before selecting it.");
      }
      // Consequences of a changed reference.
      for (const ref of R.REFERENCE_FIELDS) {
        if (!changes.has(ref) || !all.get(ref) || changes.get(ref) === readValue(all.get(ref))) continue;
        const crop = R.REFERENCE_CROP[ref];
        if (!(crop in payload) && all.has(crop)) changes.set(crop, "");
        if (ref === "referenceA") {
          if (!("editMask" in payload) && all.has("editMask")) changes.set("editMask", "");
          if (!("inpaint" in payload) && all.has("inpaint")) changes.set("inpaint", false);
        }
        if (ref === "referenceB") {
          if (!("maskBData" in payload) && all.has("maskBData")) changes.set("maskBData", "");
          if (!("maskBMode" in payload) && all.has("maskBMode") && readValue(all.get("maskBMode")) === "Saved mask") changes.set("maskBMode", "Off");
        }
      }
      for (const [crop, ref] of Object.entries(R.CROP_REFERENCE)) {
        if (changes.has(crop) && !R.validCrop(changes.get(crop), after(ref))) fail("Invalid value for " + crop + ".");
      }
      if (changes.has("editMask") && !R.validSelection(changes.get("editMask"), after("referenceA"))) fail("Invalid value for editMask.");
      if (changes.has("maskBData") && changes.get("maskBData") !== "") {
        const m = R.parseSubjectMask(changes.get("maskBData"), after("referenceB"));
        if (!m) fail("Invalid value for maskBData.");
        const current = all.get("maskBData") ? R.parseSubjectMask(readValue(all.get("maskBData")), after("referenceB")) : null;
        if (!S.uploadedMasks.some((u) => R.sameSubjectMask(u, m)) && !R.sameSubjectMask(current, m)) fail("Upload this Reference B mask through the studio.");
      }
      if (changes.has("loras")) {
        let rows;
        try { rows = JSON.parse(changes.get("loras")); } catch (_) { fail("The LoRA rows contain invalid controls or duplicate IDs."); }
        const prev = R.readLoraRows(readValue(all.get("loras"))) || [];
        changes.set("loras", JSON.stringify(R.validateLoras(rows, prev, S.loraNames)));
      }
      const writes = new Map();
      for (const [name, value] of changes) {
        const b = all.get(name);
        if (!b) continue;
        let v = value;
        if (name === "decensor") {
          v = value ? "Fusion + UncensorFix weights" : "Fusion only";
          const opts = b.widget && b.widget.options && b.widget.options.values;
          const list = typeof opts === "function" ? opts(b.widget, b.node) : opts;
          if (Array.isArray(list) && !list.includes(v)) fail("This backend does not support the independent decensor control.");
        }
        const key = b.widget || b.node;
        if (writes.has(key) && writes.get(key).value !== v) fail("Prompt and edit instruction share the same workflow control. Choose one value.");
        writes.set(key, { binding: b, value: v, name });
      }
      // Apply with roll-back.
      const kept = serialize();
      const before = R.canonical(kept);
      const touched = new Set();
      try {
        const ordered = [...writes.values()];
        const preset = ordered.find((x) => x.name === "compatibilityPreset");
        if (preset) {
          widgetChange(preset.binding, preset.value);
          const fusion = resolvePath([1014, 1118]);
          const inner = widgetOf(fusion, "compatibility_preset");
          if (!inner || typeof inner.callback !== "function") fail("The backend preset controls are still loading.");
          const g = fusion.graph;
          if (g && g.beforeChange) g.beforeChange();
          inner.value = preset.value;
          inner.callback(preset.value, S.app.canvas, fusion);
          if (g && g.afterChange) g.afterChange();
          if (!changes.has("tapStrength") && all.has("tapStrength")) {
            const tv = widgetOf(fusion, "tap_strength");
            if (tv) widgetChange(all.get("tapStrength"), tv.value);
          }
        }
        for (const x of ordered) {
          if (x === preset) continue;
          widgetChange(x.binding, x.value);
          touched.add(x.binding.node);
          const node = x.binding.node;
          if (x.name === "modelBlend") {
            setNodeWidget(node, "ratio_mode", "Grouped");
            for (const n of ["fusion_ratio", "tmlp.", "txtmlp.", "tproj."]) setNodeWidget(node, n, x.value);
          } else if (x.name === "nagStrength") {
            for (const id of [993, 984, 989, 983]) {
              const n = resolvePath([1014, id]);
              setNodeWidget(n, "nag_alpha", x.value);
              setNodeWidget(n, "nag_enabled", x.value > 0);
            }
          } else if (x.name === "sdaStrength") setNodeWidget(node, "sda_enabled", x.value > 0);
          else if (x.name === "toneStrength") setNodeWidget(node, "enabled", x.value > 0);
          else if (x.name === "stylePrompt" && x.value !== "") {
            const cond = resolvePath([1014, 996]);
            const sep = widgetOf(cond, "separator");
            if (cond && cond.properties && cond.properties.bhz_prompt_role === "main" && sep && sep.value === "") setNodeWidget(cond, "separator", " ");
          } else if (x.name === "tapStrength") {
            setNodeWidget(resolvePath([1014, 1118]), "tap_strength", x.value);
          }
        }
      } catch (err) {
        await comfyLoad(kept);
        throw err;
      }
      nextTurn().then(() => {
        for (const n of allNodes()) {
          const t = n.type;
          if (t === "BrindleWorkflowPanel" || t === "BrindleLoRALoader" || touched.has(n)) {
            if (typeof n.redraw === "function") { try { n.redraw(); } catch (_) { /* panel redraw is cosmetic */ } }
          }
        }
      });
      S.error = "";
      saveDraft();
      return R.canonical(serialize()) !== before;
    }

    // -------- uploads and drops
    const IMAGE_TYPES = ["image/png", "image/jpeg", "image/webp", "image/gif", "image/bmp", "image/tiff"];
    const isFile = (v) => typeof Blob !== "undefined" && v instanceof Blob;
    async function uploadReference(payload) {
      requireEditor();
      if (!R.isObject(payload) || Object.keys(payload).some((k) => k !== "file" && k !== "target")) fail("Choose an image file up to 32 MiB.");
      const target = payload.target == null ? "referenceA" : payload.target;
      if (!R.REFERENCE_FIELDS.includes(target)) fail("Choose a valid reference input.");
      const file = payload.file;
      if (!isFile(file) || !IMAGE_TYPES.includes(file.type) || file.size < 1 || file.size > 33554432) fail("Choose an image file up to 32 MiB.");
      const all = bindings();
      if (!all.has(target)) fail("This workflow has no selected reference controls. Load the setup preset.");
      const form = new FormData();
      form.append("image", file, "reference");
      const res = await fetch(at("brindle/edit-studio/reference"), { method: "POST", body: form, credentials: "same-origin" });
      if (!res.ok) fail("The reference upload failed (" + res.status + ").");
      let body = null;
      try { body = await res.json(); } catch (_) { body = null; }
      if (!body || typeof body.reference !== "string" || !R.REF_RE.test(body.reference)) fail("The backend did not return a scoped reference.");
      S.uploadedRefs.add(body.reference);
      // An identical re-upload still starts a fresh selection: clear dependants explicitly.
      const patch = { [target]: body.reference };
      patch[R.REFERENCE_CROP[target]] = "";
      if (target === "referenceA" || target === "referenceB") { if (all.has("editing")) patch.editing = true; }
      if (target === "referenceB" && all.has("useReferenceB")) patch.useReferenceB = true;
      if (target.startsWith("guidance") && all.has("referenceGuidance")) patch.referenceGuidance = true;
      if (target === "guidanceReferenceB" && all.has("guidanceUseReferenceB")) patch.guidanceUseReferenceB = true;
      if (target === "referenceA") { if (all.has("editMask")) patch.editMask = ""; if (all.has("inpaint")) patch.inpaint = false; }
      if (target === "referenceB") {
        if (all.has("maskBData")) patch.maskBData = "";
        if (all.has("maskBMode") && readValue(all.get("maskBMode")) === "Saved mask") patch.maskBMode = "Off";
      }
      for (const k of Object.keys(patch)) if (!all.has(k)) delete patch[k];
      const changed = await applyPatch(patch);
      return { mutationChanged: changed };
    }
    async function uploadMask(payload) {
      requireEditor();
      const msg = "Choose a mask image up to 32 MiB, matching the original Reference B dimensions.";
      if (!R.isObject(payload) || Object.keys(payload).some((k) => k !== "file")) fail(msg);
      const file = payload.file;
      if (!isFile(file) || !IMAGE_TYPES.includes(file.type) || file.size < 1 || file.size > 33554432) fail(msg);
      const all = bindings();
      const ref = all.get("referenceB") ? readValue(all.get("referenceB")) : null;
      if (typeof ref !== "string" || !R.REF_RE.test(ref) || !all.has("maskBData") || !all.has("maskBMode")) fail("Upload Reference B before adding its subject mask.");
      const form = new FormData();
      form.append("reference", ref);
      form.append("mask", file, "mask.png");
      const res = await fetch(at("brindle/edit-studio/subject-mask"), { method: "POST", body: form, credentials: "same-origin" });
      const failure = "The Reference B mask upload failed (" + res.status + "). Check its dimensions and selection.";
      if (!res.ok) fail(failure);
      let body = null;
      try { body = await res.json(); } catch (_) { body = null; }
      const text = body == null ? "" : JSON.stringify(body);
      const doc = R.parseSubjectMask(text, ref);
      if (!doc) fail(failure);
      S.uploadedMasks.push(doc);
      const patch = { maskBData: text, maskBMode: "Saved mask" };
      if (all.has("useReferenceB")) patch.useReferenceB = true;
      return { mutationChanged: await applyPatch(patch) };
    }
    async function readPngWorkflow(file) {
      let mod;
      try { mod = await import(at("scripts/pnginfo.js")); } catch (_) { mod = null; }
      const reader = mod && (file.type === "image/webp" ? mod.getWebpMetadata : mod.getPngMetadata);
      if (typeof reader !== "function") fail("The backend cannot read image workflow metadata yet. Retry the connection.");
      const meta = (await reader(file)) || {};
      const raw = meta.workflow || meta.Workflow;
      if (raw == null || raw === "") return null;
      if (typeof raw !== "string") return raw;
      try { return JSON.parse(raw); } catch (_) { return fail("The image workflow is invalid. Your current draft was kept."); }
    }
    async function dropFile(payload) {
      requireEditor();
      const sizeMsg = "Choose an image or workflow JSON within the supported size limit.";
      if (!R.isObject(payload) || Object.keys(payload).some((k) => k !== "file" && k !== "target")) fail(sizeMsg);
      const file = payload.file;
      if (!isFile(file)) fail(sizeMsg);
      const json = file.type === "application/json";
      if (file.size < 1 || file.size > (json ? R.WORKFLOW_LIMIT : 33554432)) fail(sizeMsg);
      if (payload.target != null && !R.REFERENCE_FIELDS.includes(payload.target)) fail("Choose a valid reference input.");
      if (!json && payload.target != null) return Object.assign(await uploadReference(payload), { fileImport: "reference" });
      let wf = null;
      if (json) {
        let parsed;
        try { parsed = JSON.parse(await file.text()); } catch (_) { fail("This file is not valid workflow JSON. Your current draft was kept."); }
        if (R.isObject(parsed) && Array.isArray(parsed.nodes)) wf = parsed;
        else if (R.isObject(parsed) && R.isObject(parsed.workflow)) wf = parsed.workflow;
        if (!wf) fail("This JSON does not contain an editable workflow. Your current draft was kept.");
      } else if (file.type === "image/png" || file.type === "image/webp") {
        wf = await readPngWorkflow(file);
      }
      if (wf) {
        await loadWorkflow(wf);
        return { mutationChanged: true, fileImport: "workflow" };
      }
      const r = await uploadReference({ file, target: payload.target == null ? "referenceA" : payload.target });
      return { mutationChanged: r.mutationChanged, fileImport: "reference" };
    }

    // -------- generation
    function destination(payload) {
      if (R.isObject(payload) && "outputDestination" in payload) {
        const d = payload.outputDestination;
        if (d !== "preview" && d !== "comfy") fail("Choose a valid output destination.");
        S.destination = d;
      }
    }
    async function generate(payload) {
      requireEditor();
      destination(payload);
      const all = bindings();
      const val = (n) => (all.has(n) ? readValue(all.get(n)) : null);
      const isRef = (v) => typeof v === "string" && R.REF_RE.test(v);
      const editing = val("editing") === true;
      if (editing) {
        if (!isRef(val("referenceA"))) fail("Upload a reference image before editing.");
        if (val("useReferenceB") && !isRef(val("referenceB"))) fail("Upload Reference B or turn the second reference off.");
        if (val("inpaint")) {
          const m = R.parseSelection(val("editMask") || "", val("referenceA"));
          const mk = (wd, h) => { const c = doc.createElement("canvas"); c.width = wd; c.height = h; return c; };
          if (!m || !R.hasSelection(m, mk)) fail("Paint an area to edit, or turn the selection off.");
        }
        if (val("useReferenceB") && val("maskBMode") === "Saved mask" && !R.parseSubjectMask(val("maskBData") || "", val("referenceB"))) {
          fail("Upload a Reference B subject mask or turn its masking off.");
        }
        if (val("useReferenceB") && val("maskBMode") === "Prompt selection" && !String(val("maskBPrompt") || "").trim()) {
          fail("Describe the subject to select from Reference B.");
        }
        if (val("geometryMode") === "Independent crops") {
          if (!R.validCrop(val("cropA") || "", val("referenceA"))) fail("Invalid value for cropA.");
          if ((val("useReferenceB") || val("aspectRatio") === "Auto \u00b7 Reference B") && !R.validCrop(val("cropB") || "", val("referenceB"))) fail("Invalid value for cropB.");
        }
      } else if (val("referenceGuidance") === true) {
        if (!isRef(val("guidanceReferenceA"))) fail("Upload Reference Guidance A or turn guidance off.");
        if (val("guidanceUseReferenceB") && !isRef(val("guidanceReferenceB"))) fail("Upload Reference Guidance B or turn its second reference off.");
        if (val("guidanceGeometryMode") === "Independent crops") {
          if (!R.validCrop(val("guidanceCropA") || "", val("guidanceReferenceA"))) fail("Invalid value for guidanceCropA.");
          if (val("guidanceUseReferenceB") && !R.validCrop(val("guidanceCropB") || "", val("guidanceReferenceB"))) fail("Invalid value for guidanceCropB.");
        }
      }
      if (typeof S.app.queuePrompt !== "function") fail("The ComfyUI Run action is not available yet.");
      saveDraft();
      const attempt = { accepted: 0, error: null };
      S.attempt = attempt;
      try {
        await S.app.queuePrompt(0, 1);
      } finally { S.attempt = null; }
      if (attempt.error) throw attempt.error;
      if (attempt.accepted === 0) fail("ComfyUI did not queue this workflow. Check the Advanced editor for validation errors.");
      return { mutationChanged: false };
    }
    function wrapQueue(api) {
      const original = api.queuePrompt.bind(api);
      api.queuePrompt = async function (number, data, ...rest) {
        const attempt = S.attempt;
        try {
          const run = Object.assign({}, data);
          await checkCapabilities(run.output);
          saveDraft();
          let wf = run.workflow;
          if (R.isObject(wf)) {
            wf = Object.assign({}, wf, { extra: Object.assign({}, R.isObject(wf.extra) ? wf.extra : {}, { bhz_output_destination: S.destination }) });
            run.workflow = wf;
          }
          let reply;
          try { reply = await original(number, run, ...rest); } catch (err) {
            const r = err && err.response;
            if (r && (r.error || r.node_errors)) {
              fail((r.error && (r.error.message || r.error)) || "The backend rejected this workflow. Check the Advanced editor for node errors.");
            }
            throw err;
          }
          if (reply && (reply.error || (reply.node_errors && Object.keys(reply.node_errors).length))) {
            fail((reply.error && (reply.error.message || (typeof reply.error === "string" ? reply.error : ""))) ||
              "The backend rejected this workflow. Check the Advanced editor for node errors.");
          }
          if (reply && reply.prompt_id) {
            if (attempt) attempt.accepted++;
            S.queued.push(String(reply.prompt_id));
            if (S.queued.length > 128) S.queued.splice(0, S.queued.length - 128);
          }
          if (reply && R.safeInt(reply.bhz_workflow_revision)) {
            const rev = reply.bhz_workflow_revision;
            S.loadedRunRevision = Math.max(S.loadedRunRevision, rev);
            S.latest = { revision: Math.max(S.latest.revision, rev), workflow: null };
            if (R.isObject(wf)) S.loadedRecipe = R.recipe(wf);
          } else if (R.isObject(wf)) {
            const latest = await readLatest(false).catch(() => null);
            if (latest && latest.workflow && R.recipe(latest.workflow) === R.recipe(wf)) {
              S.latest = latest;
              S.loadedRunRevision = latest.revision;
              S.loadedRecipe = R.recipe(wf);
            }
          }
          return reply;
        } catch (err) {
          if (attempt) attempt.error = err;
          showError(err);
          throw err;
        }
      };
    }

    // -------- snapshot
    async function refreshShared() {
      if (!S.initialized || S.loading || S.attempt) return;
      const rev = await readLatest(true);
      if (rev.revision > S.latest.revision || (rev.revision > S.loadedRunRevision && !S.latest.workflow)) {
        const latest = await readLatest(false);
        S.latest = latest;
        if (latest.workflow) {
          const r = R.recipe(latest.workflow);
          if (r === S.loadedRecipe || (graph() && r === R.recipe(serialize()))) S.loadedRunRevision = latest.revision;
          else notice(TEXTS.newer, false);
        }
      }
    }
    function snapshot(extra) {
      const meta = graph() && S.initialized ? (serialize().extra || {}).brindle_workflow : null;
      const snap = {
        ready: !!(S.ready && S.initialized && !S.loading),
        fields: graph() ? fieldsSnapshot() : {},
        lastQueuedPromptIds: S.queued.slice(),
        workflowUpgradeAvailable: !!(meta && meta.release === "V5" && R.safeInt(meta.controls_revision) &&
          S.presetRevision != null && meta.controls_revision < S.presetRevision),
        latestRunRevision: S.latest.revision,
        latestAvailable: S.latest.revision > S.loadedRunRevision,
      };
      if (S.error) snap.error = S.error;
      return Object.assign(snap, extra || {});
    }

    // -------- channel
    function enqueue(job) {
      const run = S.chain.then(job);
      S.chain = run.catch(() => {});
      return run;
    }
    async function perform(action, payload) {
      switch (action) {
        case "snapshot": destination(payload); await refreshShared(); return {};
        case "patch": return { mutationChanged: await applyPatch(payload) };
        case "generate": return generate(payload);
        case "upload-reference": { const r = await uploadReference(payload); return { mutationChanged: r.mutationChanged }; }
        case "upload-mask": return uploadMask(payload);
        case "load-preset": await loadPreset(); return { mutationChanged: true };
        case "load-latest": await loadLatest(); return { mutationChanged: true };
        case "load-workflow": await loadWorkflow(payload && payload.workflow); return { mutationChanged: true };
        case "drop-file": return dropFile(payload);
        default: return fail("Unsupported action.");
      }
    }
    w.addEventListener("message", (event) => {
      const ctx = { parent: w.parent, ownOrigin: w.location.origin, sessionId: config.sessionId, parentOrigin: S.parentOrigin };
      if (w.parent === w || !R.acceptRequest(event, ctx)) return;
      const d = event.data;
      const origin = event.origin;
      if (S.parentOrigin == null) S.parentOrigin = origin;
      const reply = (body) => w.parent.postMessage(Object.assign({ channel: R.CHANNEL, sessionId: config.sessionId, requestId: d.requestId }, body), S.parentOrigin);
      enqueue(() => perform(d.action, d.payload)).then(
        (extra) => reply({ ok: true, snapshot: snapshot(extra) }),
        (err) => { showError(err); reply({ ok: false, error: S.error }); });
    });
    const stop = (e) => { e.preventDefault(); e.stopPropagation(); };
    w.addEventListener("dragover", (e) => { e.preventDefault(); }, true);
    w.addEventListener("drop", (e) => {
      stop(e);
      const files = e.dataTransfer ? Array.from(e.dataTransfer.files || []) : [];
      if (S.parentOrigin && files.length && w.parent !== w) {
        w.parent.postMessage({ channel: R.CHANNEL, sessionId: config.sessionId, event: "file-drop", files }, S.parentOrigin);
      }
    }, true);

    // -------- start-up
    const retryKey = "bhz-create:start-retries:" + config.sessionId;
    let restarting = false;
    function retryStart(err) {
      showError(err);
      if (restarting) return;
      let store = null;
      try { store = w.sessionStorage; } catch (_) { store = null; }
      const delay = store ? R.nextStartRetry(store, retryKey) : null;
      if (delay == null) return;
      restarting = true;
      w.setTimeout(() => w.location.reload(), delay);
    }
    // A script of the page that did not load leaves the editor without it even when the imports in
    // init() succeed: the editor's own entry need not be among them, and a browser may fetch a module
    // that failed again for a later import (WebKit does). Until the editor is up, that is a failed
    // start-up as well.
    const scriptFailed = () => { if (!S.ready) retryStart(new Error(TEXTS.scriptFailed)); };
    w.addEventListener("error", (event) => { if (event.target instanceof w.HTMLScriptElement) scriptFailed(); }, true);
    if (Array.isArray(config.failedScripts) && config.failedScripts.length) scriptFailed();
    async function init() {
      notice(TEXTS.loading, false);
      const [appMod, apiMod] = await Promise.all([import(at("scripts/app.js")), import(at("scripts/api.js"))]);
      S.app = appMod.app;
      S.api = apiMod.api;
      w.app = S.app;
      const api = S.api;
      api.api_base = basePath.replace(/\/$/, "");
      for (const fn of ["apiURL", "fileURL"]) {
        if (typeof api[fn] !== "function") continue;
        const orig = api[fn].bind(api);
        api[fn] = (route) => (typeof route === "string" && route.startsWith(basePath) ? route : orig(route));
      }
      try {
        const mod = await import(at("scripts/defaultGraph.js"));
        S.defaultGraph = mod.defaultGraph || null;
      } catch (_) { S.defaultGraph = null; }
      try { S.latest = await readLatest(false); } catch (err) { showError(err); S.latest = { revision: 0, workflow: null }; }
      S.comfyLoad = S.app.loadGraphData;
      S.app.loadGraphData = async function (graphData, ...rest) {
        if (S.loading) return S.comfyLoad.call(this, graphData, ...rest);
        const stock = R.stockWorkflow(graphData, S.defaultGraph);
        if (S.initialized) {
          if (stock && S.ignoreInitialDefault) { S.ignoreInitialDefault = false; return undefined; }
          return S.comfyLoad.call(this, graphData, ...rest);
        }
        let chosen = graphData;
        let fromLatest = false;
        try {
          if (S.latest.workflow) { chosen = S.latest.workflow; fromLatest = true; }
          else if (stock) chosen = readDraft() || (await preset());
        } catch (err) { showError(err); }
        if (!(await comfyLoad(chosen))) {
          showError(new Error("The studio workflow could not be loaded. Check the Advanced editor."));
          return undefined;
        }
        S.ready = true;
        if (fromLatest) S.loadedRunRevision = S.latest.revision;
        await finishLoad();
        return undefined;
      };
      wrapQueue(api);
      S.app.registerExtension({ name: "BrindleCreate.Studio", setup() { S.ready = true; } });
      const started = Date.now();
      const poll = async () => {
        const a = S.app;
        const LG = w.LiteGraph;
        const panels = LG && LG.registered_node_types && LG.registered_node_types.BrindleWorkflowPanel;
        if (!(a.graph && a.canvas && panels)) {
          if (Date.now() - started > 300000) { showError(new Error("The v5 editor did not finish loading. Required BrindleNodes browser panels may be missing.")); return; }
          w.setTimeout(poll, 200);
          return;
        }
        // The editor is up: a later start-up of this session may try as often again.
        try { w.sessionStorage.removeItem(retryKey); } catch (_) { /* nothing was counted */ }
        S.ready = true;
        if (S.initialized) return;
        const nodes = a.graph._nodes || a.graph.nodes || [];
        if (nodes.length) {
          const g = serialize();
          if (S.latest.workflow || R.stockWorkflow(g, S.defaultGraph)) await a.loadGraphData(g);
          else await finishLoad();
        } else {
          S.ignoreInitialDefault = true;
          await a.loadGraphData({ nodes: [], links: [] });
        }
      };
      w.setTimeout(poll, 0);
      w.setInterval(saveDraft, 1500);
      w.addEventListener("pagehide", saveDraft);
      doc.addEventListener("visibilitychange", () => { if (doc.visibilityState === "hidden") saveDraft(); });
    }
    init().catch(retryStart);
  })(window, rules);
})();

// Stand-in for the backend editor's app module: node graph with subgraphs, widgets with callbacks,
// extensions, a canvas with a view transform, loading, prompt compilation and the Run path.
import { api } from "./api.js";
import { defaultGraph } from "./defaultGraph.js";

const FRONTEND_ONLY = new Set(["BrindleWorkflowPanel", "BrindleModelDownloads", "BrindleLatestPreview", "Note"]);
const clone = (v) => JSON.parse(JSON.stringify(v));

const LiteGraph = (window.LiteGraph = window.LiteGraph || {
  NODE_TITLE_HEIGHT: 30,
  registered_node_types: {},
  registerNodeType(type, ctor) { this.registered_node_types[type] = ctor; },
});

function widgetsFor(spec) {
  const out = [];
  for (const [name, s] of Object.entries((spec && spec.input && spec.input.required) || {})) {
    if (Array.isArray(s[0])) out.push({ name, type: "combo", options: { values: s[0] } });
    else if (["INT", "FLOAT", "STRING", "BOOLEAN"].includes(s[0])) {
      const o = s[1] || {};
      out.push({ name, type: s[0].toLowerCase(), options: { min: o.min, max: o.max, step: o.step != null ? o.step * 10 : undefined } });
    }
  }
  return out;
}

class Graph {
  constructor(record, defs, app) {
    this.record = record;
    this.defs = defs;
    this.app = app;
    this._nodes = [];
    this.links = {};
    for (const l of record.links || []) {
      const [id, origin_id, origin_slot, target_id, target_slot, type] = Array.isArray(l) ? l : [l.id, l.origin_id, l.origin_slot, l.target_id, l.target_slot, l.type];
      this.links[id] = { id, origin_id, origin_slot, target_id, target_slot, type };
    }
    this.inputs = record.inputs || [];
    for (const n of record.nodes || []) this._nodes.push(this.makeNode(n));
  }
  makeNode(rec) {
    const sub = this.defs.get(rec.type);
    const ctor = LiteGraph.registered_node_types[rec.type];
    const node = ctor ? new ctor() : {};
    Object.assign(node, { id: rec.id, type: rec.type, comfyClass: rec.type, title: rec.title || rec.type, mode: rec.mode || 0,
      properties: rec.properties || {}, inputs: rec.inputs || [], outputs: rec.outputs || [], pos: rec.pos, size: rec.size,
      flags: rec.flags || {}, graph: this, record: rec });
    let widgets = [];
    if (sub) {
      node.subgraph = new Graph(sub, this.defs, this.app);
      widgets = sub.inputs.filter((i) => i.widget).map((i) => ({ name: i.name, type: i.type.toLowerCase(), options: {} }));
    } else if (this.app.nodeDefs[rec.type]) widgets = widgetsFor(this.app.nodeDefs[rec.type]);
    const values = rec.widgets_values || [];
    node.widgets = widgets.map((w, i) => Object.assign(w, { value: values[i], callback: null }));
    if (node.onNodeCreated) node.onNodeCreated();
    return node;
  }
  getNodeById(id) { return this._nodes.find((n) => String(n.id) === String(id)) || null; }
  beforeChange() { this.app.changes.push("before"); }
  afterChange() { this.app.changes.push("after"); }
  write() {
    for (const n of this._nodes) {
      n.record.mode = n.mode;
      n.record.widgets_values = n.widgets.map((w) => w.value);
      if (n.subgraph) n.subgraph.write();
    }
  }
  serialize() { this.write(); return clone(this.record); }
}

class Canvas {
  constructor(app) {
    this.app = app;
    this.canvas = document.createElement("canvas");
    this.canvas.id = "graph-canvas";
    this.canvas.width = 1200;
    this.canvas.height = 800;
    this.ctx = this.canvas.getContext("2d");
    this.ds = { scale: 1, offset: [0, 0], visible_area: [0, 0, 1200, 800] };
    this.dragging_canvas = false;
    this.draws = 0;
    // The width of the surface each graph draw painted, so a test can tell a view-sized draw from a larger one.
    this.drawWidths = [];
    document.body.appendChild(this.canvas);
    // Like the real editor: a frame loop that draws whenever something marked the canvas dirty.
    const frame = () => {
      if (this.dirty) { this.dirty = false; this.draw(true, true); }
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  }
  setDirty() { this.dirty = true; }
  computeVisibleArea() { this.ds.visible_area = [-this.ds.offset[0], -this.ds.offset[1], this.canvas.width / this.ds.scale, this.canvas.height / this.ds.scale]; }
  draw() {
    this.draws++;
    this.drawWidths.push(this.canvas.width);
    const ctx = this.ctx;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.fillStyle = "#222";
    ctx.fillRect(0, 0, this.canvas.width, this.canvas.height);
    ctx.setTransform(this.ds.scale, 0, 0, this.ds.scale, this.ds.offset[0] * this.ds.scale, this.ds.offset[1] * this.ds.scale);
    for (const n of (this.app.graph && this.app.graph._nodes) || []) {
      ctx.save();
      ctx.translate(n.pos ? n.pos[0] : 0, n.pos ? n.pos[1] : 0);
      if (n.onDrawBackground) n.onDrawBackground(ctx);
      if (n.onDrawForeground) n.onDrawForeground(ctx);
      ctx.restore();
    }
    if (this.onDrawForeground) this.onDrawForeground(ctx, this.ds.visible_area);
    this.computeVisibleArea();
  }
}

class App {
  constructor() {
    this.extensions = [];
    this.nodeDefs = {};
    this.graph = null;
    this.canvas = null;
    this.changes = [];
  }
  registerExtension(ext) { this.extensions.push(ext); if (this.isSetUp && ext.setup) ext.setup(this); }
  async setup() {
    this.nodeDefs = await api.getNodeDefs();
    const base = function () {};
    // A node body, title bar and one row per widget, drawn with text as an editor draws them.
    base.prototype.onDrawBackground = function (ctx) {
      const [w, h] = this.size || [200, 100];
      ctx.fillStyle = "#353535";
      ctx.fillRect(0, 0, w, h);
      ctx.fillStyle = "#222";
      ctx.fillRect(0, -LiteGraph.NODE_TITLE_HEIGHT, w, LiteGraph.NODE_TITLE_HEIGHT);
      ctx.font = "14px sans-serif";
      ctx.fillStyle = "#ddd";
      ctx.fillText(String(this.title), 8, -10);
      ctx.font = "12px sans-serif";
      (this.widgets || []).forEach((x, i) => {
        ctx.fillStyle = "#2a2a2a";
        ctx.fillRect(6, 6 + i * 22, w - 12, 18);
        ctx.fillStyle = "#aaa";
        ctx.fillText(x.name + ": " + String(x.value).slice(0, 24), 12, 19 + i * 22);
      });
    };
    const types = Object.keys(this.nodeDefs).concat([...FRONTEND_ONLY]);
    for (const type of types) {
      const ctor = function () {};
      ctor.prototype = Object.create(base.prototype);
      ctor.type = type;
      for (const ext of this.extensions) if (ext.beforeRegisterNodeDef) await ext.beforeRegisterNodeDef(ctor, { name: type }, this);
      LiteGraph.registerNodeType(type, ctor);
    }
    this.canvas = new Canvas(this);
    this.graph = new Graph({ nodes: [], links: [] }, new Map(), this);
    this.isSetUp = true;
    for (const ext of this.extensions) if (ext.setup) await ext.setup(this);
    // The stock graph arrives late, as the real editor's restore does.
    setTimeout(() => this.loadGraphData(clone(defaultGraph)), 50);
  }
  async loadGraphData(data) {
    if (!data || !Array.isArray(data.nodes)) throw new Error("invalid workflow");
    const record = clone(data);
    const defs = new Map(((record.definitions && record.definitions.subgraphs) || []).map((s) => [s.id, s]));
    this.graph = new Graph(record, defs, this);
    this.loads = (this.loads || 0) + 1;
    if (this.canvas) this.canvas.setDirty(true, true);
  }
  async graphToPrompt() {
    const output = {};
    const walk = (graph, prefix, outer) => {
      for (const n of graph._nodes) {
        if (n.mode === 2 || n.mode === 4 || FRONTEND_ONLY.has(n.type)) continue;
        const id = prefix + n.id;
        if (n.subgraph) { walk(n.subgraph, id + ":", n); continue; }
        const inputs = {};
        for (const w of n.widgets) inputs[w.name] = w.value;
        for (const input of n.inputs || []) {
          const link = input.link != null ? graph.links[input.link] : null;
          if (!link) continue;
          if (link.origin_id === -10 && outer) {
            const promoted = graph.inputs.find((i) => (i.linkIds || []).includes(link.id));
            const w = promoted && outer.widgets.find((x) => x.name === promoted.name);
            if (w) inputs[input.name] = w.value;
            continue;
          }
          const origin = graph.getNodeById(link.origin_id);
          if (origin && !origin.subgraph && !FRONTEND_ONLY.has(origin.type) && origin.mode !== 2 && origin.mode !== 4) {
            inputs[input.name] = [prefix + link.origin_id, link.origin_slot];
          }
        }
        output[id] = { class_type: n.type, inputs };
      }
    };
    walk(this.graph, "", null);
    return { output, workflow: this.graph.serialize() };
  }
  async queuePrompt(number, batchCount) {
    try {
      for (let i = 0; i < (batchCount || 1); i++) {
        const p = await this.graphToPrompt();
        await api.queuePrompt(number, p);
      }
      return true;
    } catch (err) {
      this.lastError = err;
      return false;
    }
  }
}

export const app = new App();
export const ComfyApp = App;

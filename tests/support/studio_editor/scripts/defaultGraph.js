// The editor's stock graph.
export const defaultGraph = {
  last_node_id: 2, last_link_id: 0, links: [], groups: [], config: {}, extra: {}, version: 0.4,
  nodes: [
    { id: 1, type: "UNETLoader", pos: [10, 10], size: [300, 100], flags: {}, order: 0, mode: 0, inputs: [], outputs: [], properties: {}, widgets_values: ["krea2_turbo_bf16.safetensors", "default"] },
    { id: 2, type: "DF_Text_Box", pos: [400, 10], size: [300, 100], flags: {}, order: 1, mode: 0, inputs: [], outputs: [], properties: {}, widgets_values: ["stock"] },
  ],
};

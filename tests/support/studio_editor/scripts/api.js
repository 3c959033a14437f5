// Stand-in for the backend editor's API module: the calls the studio page script relies on.
class Api extends EventTarget {
  constructor() {
    super();
    // Like the real editor: the page's own folder is the API base.
    this.api_base = location.pathname.split("/").slice(0, -1).join("/");
    this.clientId = "editor-" + Math.random().toString(16).slice(2);
  }
  apiURL(route) { return this.api_base + route; }
  fileURL(route) { return this.api_base + route; }
  fetchApi(route, options) { return fetch(this.apiURL(route), options); }
  async getNodeDefs() { return (await this.fetchApi("/object_info")).json(); }
  async queuePrompt(number, { output, workflow }) {
    const body = { client_id: this.clientId, prompt: output, extra_data: { extra_pnginfo: { workflow } } };
    const res = await this.fetchApi("/prompt", { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) });
    const json = await res.json().catch(() => ({}));
    if (!res.ok) { const e = new Error(json.detail || json.error || "queue failed"); e.response = json; throw e; }
    return json;
  }
}
export const api = new Api();

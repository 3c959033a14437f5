// What the page reaches of the program: the app scheme (the embedded front end) and the asset scheme
// (files the asset scope admits), and the page's script messages, answered as promises. A message
// runs only from the app origin's page and with this run's secret; "shell:" operations (the window's
// buttons, opening links, autostart, the page's fetch, the open-file dialog) are the shell's own,
// every other command goes to the program's handler.
#ifdef TESSARA_HAVE_GTK

#include <cctype>
#include <cstdint>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

#include <boost/asio/post.hpp>
#include <curl/curl.h>
#include <fmt/core.h>
#include <openssl/crypto.h>

#include "core/json.h"
#include "core/runtime.h"
#include "platform/autostart.h"
#include "platform/embedded_assets.h"
#include "platform/gtk_shell_internal.h"

namespace tessara::platform {

namespace gtk_detail {

std::string scheme_of(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos) return "";
  std::string s(uri.substr(0, colon));
  // tolower is undefined for negative values, which a plain char can hold for bytes above 127;
  // hence the cast to unsigned char first.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One pending page promise. Whatever thread settles it, the reply goes out on the loop's thread;
// one never settled (the process ended first) is released there too.
class PendingReply {
 public:
  // Holds a reference to the reply and one to its script context, so both outlive the message
  // callback while an answer is still being worked out on another thread.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* ctx)
      : reply_(webkit_script_message_reply_ref(reply)), ctx_(JSC_CONTEXT(g_object_ref(ctx))) {}
  // The closure captures the two pointers and not `this`, since the object is gone by the time the
  // loop runs it.
  ~PendingReply() {
    auto* reply = reply_;
    auto* ctx = ctx_;
    on_loop([reply, ctx] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
  }
  // The first call wins; later ones are dropped under the lock, so threads racing to answer cannot
  // send two replies. The closure takes references of its own and so does not depend on this
  // object staying alive until the loop reaches it.
  void settle(bool ok, std::string value) {
    std::lock_guard lock(mu_);
    if (settled_) return;
    settled_ = true;
    auto* reply = webkit_script_message_reply_ref(reply_);
    auto* ctx = JSC_CONTEXT(g_object_ref(ctx_));
    on_loop([reply, ctx, ok, value = std::move(value)] {
      if (ok) {
        // The reply travels as its JSON text: WebKit's own conversion of objects between the
        // processes does not keep the order of their members.
        // Built directly rather than parsed from JSON: a large reply (a dropped file's bytes) would
        // otherwise be escaped and parsed once more on its way.
        JSCValue* v = jsc_value_new_object(ctx, nullptr, nullptr);
        // The bytes only borrow `value`, which the closure owns until it has finished running.
        // Passing the size keeps any NUL inside the text from cutting it short.
        GBytes* bytes = g_bytes_new_static(value.data(), value.size());
        JSCValue* text = jsc_value_new_string_from_bytes(ctx, bytes);
        g_bytes_unref(bytes);
        jsc_value_object_set_property(v, "__json", text);
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(text);
        g_object_unref(v);
      } else {
        // Here `value` is plain error text, not JSON; the page's promise is rejected with it.
        webkit_script_message_reply_return_error_message(reply, value.c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
  }

 private:
  std::mutex mu_;
  bool settled_ = false;
  WebKitScriptMessageReply* reply_;
  JSCContext* ctx_;
};

// Lets the shell's other sources settle a reply while they see PendingReply only as a forward
// declaration.
void respond_with(const std::shared_ptr<PendingReply>& pending, bool ok, std::string value) {
  pending->settle(ok, std::move(value));
}

}  // namespace gtk_detail

namespace {

namespace fs = std::filesystem;
using core::Json;
using gtk_detail::respond_with;
using gtk_detail::scheme_of;

// 64 MiB, or 67,108,864 bytes: the largest response body a page fetch may collect in memory.
constexpr std::size_t kMaxFetchBytes = 64 * 1024 * 1024;

// CRYPTO_memcmp takes the same time wherever the first difference lies. It reads a.size() bytes
// from both strings, so the size check has to come first.
bool same_secret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The added slash closes the host part: an address that merely begins with the same text, such as
// a longer host name, does not match. A null URI counts as not the app's page.
bool is_app_page(const char* uri) {
  return uri && std::string_view(uri).rfind(std::string(kAppOrigin) + "/", 0) == 0;
}

// Names match exactly, case included; an unknown or empty one gives nullopt, which the caller
// reports as an invalid direction.
std::optional<GdkWindowEdge> edge_for(const std::string& direction) {
  static const std::pair<const char*, GdkWindowEdge> table[] = {
      {"East", GDK_WINDOW_EDGE_EAST},           {"North", GDK_WINDOW_EDGE_NORTH},
      {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST}, {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST},
      {"South", GDK_WINDOW_EDGE_SOUTH},         {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST},
      {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST}, {"West", GDK_WINDOW_EDGE_WEST}};
  for (const auto& [name, edge] : table)
    if (direction == name) return edge;
  return std::nullopt;
}

// curl's write callback, called once for each piece of the body. Returning less than it was given
// makes curl stop the transfer with a write error, which http_fetch throws; a body of exactly
// kMaxFetchBytes still passes.
size_t collect_body(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  if (out->size() + size * n > kMaxFetchBytes) return 0;
  out->append(data, size * n);
  return size * n;
}

// The page's fetch through the shell: http and https only, redirects included.
Json http_fetch(const Json& args) {
  // Json's value() throws when the member exists with another type; the caller's catch turns that
  // into a rejected promise.
  const std::string url = args.value("url", "");
  const std::string scheme = scheme_of(url);
  if (scheme != "http" && scheme != "https") throw std::runtime_error("url not allowed on the configured scope: " + url);
  CURL* curl = curl_easy_init();
  if (!curl) throw std::runtime_error("cannot start a request");
  std::string body;
  struct curl_slist* headers = nullptr;
  if (auto h = args.find("headers"); h != args.end() && h->is_object())
    for (auto it = h->begin(); it != h->end(); ++it)
      if (it->is_string()) headers = curl_slist_append(headers, (it.key() + ": " + it->get<std::string>()).c_str());
  const std::string method = args.value("method", "GET");
  std::string request_body;
  if (auto b = args.find("body"); b != args.end() && b->is_string()) request_body = b->get<std::string>();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // The scheme check above sees only the first address. These two options hold curl itself to http
  // and https, so a redirect cannot lead to another protocol.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // The request runs on a pool thread, where curl must not use signals for its timeouts.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // POSTFIELDS alone would make the request a POST; the custom method keeps a PUT or PATCH with a
  // body under its own name.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!request_body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    // curl keeps the pointer without copying, so `request_body` has to live until the transfer
    // ends. The explicit size lets the body hold NUL bytes, and gives an empty POST a length of 0.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request_body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request_body.size()));
  }
  // Without an unsigned `timeoutMs` curl's default stands, which sets no limit on the whole
  // transfer.
  if (auto t = args.find("timeoutMs"); t != args.end() && t->is_number_unsigned())
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(t->get<std::uint64_t>()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  // Read before the cleanup, which frees the handle. The header list, too, may be freed only once
  // the transfer is over.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // Only a failed transfer throws. An HTTP error is an ordinary answer: a missing page resolves
  // with status 404 and its body.
  if (rc != CURLE_OK) throw std::runtime_error(curl_easy_strerror(rc));
  Json reply;
  reply["status"] = status;
  reply["body"] = body;
  return reply;
}

// Answers a scheme request from memory. g_bytes_new copies the body, because WebKit may read the
// stream after this function has returned and `body` is gone.
void finish_bytes(WebKitURISchemeRequest* req, int status, std::string body, const std::string& content_type,
                  const std::optional<std::string>& csp) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(resp, status, nullptr);
  webkit_uri_scheme_response_set_content_type(resp, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kAppOrigin).c_str());
  if (csp) soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
  // The response takes ownership of the headers, so they are not released below with the other
  // objects.
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

// Serves from the embedded files alone, with no disk access; a path without an asset gets a 404
// with no content security policy.
void GtkShell::on_app_scheme(WebKitURISchemeRequest* req, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(req);
  auto asset = serve_embedded_asset(path ? path : "/");
  if (!asset) {
    finish_bytes(req, 404, "Not found", "text/plain", std::nullopt);
    return;
  }
  finish_bytes(req, 200, std::move(asset->body), asset->content_type, asset->content_security_policy);
}

// Turns the address back into an absolute path, checks it, then streams the file. For example, the
// prefix followed by "%2Fhome%2Fa%20b.png?v=1" gives "/home/a b.png".
void GtkShell::on_asset_scheme(WebKitURISchemeRequest* req, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  const std::string uri = webkit_uri_scheme_request_get_uri(req);
  const std::string prefix = std::string(kAssetOrigin) + "/";
  std::string path;
  if (uri.rfind(prefix, 0) == 0) {
    std::string encoded = uri.substr(prefix.size());
    // The query and fragment are cut before decoding, so a file name that itself holds an encoded
    // "?" or "#" stays whole.
    if (auto q = encoded.find_first_of("?#"); q != std::string::npos) encoded.resize(q);
    // An invalid escape gives null; `path` then stays empty and is refused below.
    if (gchar* decoded = g_uri_unescape_string(encoded.c_str(), nullptr)) {
      path = decoded;
      g_free(decoded);
    }
  }
  std::error_code ec;
  // A missing file and one outside the scope get the same 403, so the page cannot tell from the
  // status which it was.
  if (path.empty() || path[0] != '/' || !fs::is_regular_file(path, ec) || !shell->scope_->is_allowed(path)) {
    finish_bytes(req, 403, "Forbidden", "text/plain", std::nullopt);
    return;
  }
  GFile* file = g_file_new_for_path(fs::canonical(path, ec).c_str());
  GFileInputStream* stream = g_file_read(file, nullptr, nullptr);
  g_object_unref(file);
  if (!stream) {
    finish_bytes(req, 404, "Not found", "text/plain", std::nullopt);
    return;
  }
  gboolean uncertain = FALSE;
  // Guesses from the file name alone; no content is passed in.
  gchar* type = g_content_type_guess(path.c_str(), nullptr, 0, &uncertain);
  gchar* mime = type ? g_content_type_get_mime_type(type) : nullptr;
  // If the size cannot be read, file_size gives the largest unsigned value, which the cast turns
  // into -1, WebKit's mark for an unknown length.
  WebKitURISchemeResponse* resp =
      webkit_uri_scheme_response_new(G_INPUT_STREAM(stream), static_cast<gint64>(fs::file_size(path, ec)));
  webkit_uri_scheme_response_set_content_type(resp, mime ? mime : "application/octet-stream");
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_free(mime);
  g_free(type);
}

// Checks the page, then the message's shape and secret, and only then looks at the command. Every
// path settles `pending` or hands it on, as the page's promise would otherwise stay open.
void GtkShell::handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  // Only the app origin's page may call, and only with this run's secret; anything else runs nothing.
  if (!view_ || !is_app_page(webkit_web_view_get_uri(view_))) {
    respond_with(pending, false, "Not allowed");
    return;
  }
  gchar* text = jsc_value_to_json(value, 0);
  std::optional<Json> message = text ? core::parse_lenient(text) : std::nullopt;
  g_free(text);
  // The type tests come before the get calls, which throw on a mismatch. All these failures share
  // one answer that does not say which check failed.
  if (!message || !message->is_object() || !message->contains("secret") || !(*message)["secret"].is_string() ||
      !same_secret((*message)["secret"].get<std::string>(), secret_) || !message->contains("cmd") ||
      !(*message)["cmd"].is_string()) {
    respond_with(pending, false, "Not allowed");
    return;
  }
  const std::string cmd = (*message)["cmd"].get<std::string>();
  Json args = message->contains("args") ? (*message)["args"] : Json::object();
  if (cmd.rfind("shell:", 0) == 0) {
    // Drops the six characters of the prefix: "shell:window.close" runs "window.close".
    shell_operation(cmd.substr(6), args, pending);
    return;
  }
  // The callback shares ownership of `pending`, so the handler may answer later and from any
  // thread.
  IpcCall call{cmd, core::dump_compact(args), "main",
               [pending](bool ok, std::string v) { respond_with(pending, ok, std::move(v)); }};
  // A false result means no such command. `cmd` was copied into the call, so it is still whole
  // here for the error text.
  if (!ipc_ || !ipc_(std::move(call))) respond_with(pending, false, fmt::format("Command {} not found", cmd));
}

// Runs on the loop's thread, as GTK requires. Success values are JSON text, "null" when there is
// nothing to tell; failures are plain text. Without a window every operation fails, including
// those that do not touch it.
void GtkShell::shell_operation(const std::string& op, const Json& args, const std::shared_ptr<PendingReply>& reply) {
  GtkWindow* win = window_ ? GTK_WINDOW(window_) : nullptr;
  // `done` and `fail` capture the reply by reference, so they serve only within this call; work
  // that outlasts it must copy the shared pointer.
  auto done = [&](std::string json = "null") { respond_with(reply, true, std::move(json)); };
  auto fail = [&](std::string text) { respond_with(reply, false, std::move(text)); };
  if (!win) return fail("window not found");
  if (op == "window.minimize") {
    gtk_window_iconify(win);
    return done();
  }
  if (op == "window.maximize") {
    maximize();
    return done();
  }
  if (op == "window.unmaximize") {
    gtk_window_unmaximize(win);
    return done();
  }
  if (op == "window.is_maximized") return done(gtk_window_is_maximized(win) ? "true" : "false");
  if (op == "window.close") {
    // Asks for closing as the window's close button would, through the delete event, instead of
    // destroying the window outright.
    gtk_window_close(win);
    return done();
  }
  if (op == "window.start_dragging") {
    // The page's message arrives after the click, so the drag starts from the remembered press:
    // its button, screen position and time.
    gtk_window_begin_move_drag(win, static_cast<gint>(press_.button), press_.x_root, press_.y_root, press_.time);
    return done();
  }
  if (op == "window.start_resize_dragging") {
    auto edge = edge_for(args.value("direction", ""));
    if (!edge) return fail("invalid resize direction");
    gtk_window_begin_resize_drag(win, *edge, static_cast<gint>(press_.button), press_.x_root, press_.y_root, press_.time);
    return done();
  }
  if (op == "opener.open") {
    const std::string target = args.value("target", "");
    const std::string scheme = scheme_of(target);
    std::string uri;
    if (scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel") {
      uri = target;
    } else if (!target.empty() && target[0] == '/') {
      gchar* u = g_filename_to_uri(target.c_str(), nullptr, nullptr);
      if (u) uri = u;
      g_free(u);
    }
    if (uri.empty()) return fail("Not allowed to open " + target);
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      std::string text = error ? error->message : "cannot open";
      if (error) g_error_free(error);
      return fail(text);
    }
    return done();
  }
  if (op == "autostart.enable" || op == "autostart.disable" || op == "autostart.is_enabled") {
    // The autostart functions report failure by throwing; it is caught here so that it reaches the
    // page as a rejected promise and does not unwind into GTK's C callbacks.
    try {
      if (op == "autostart.enable") enable_autostart(options_.executable);
      if (op == "autostart.disable") disable_autostart();
      if (op == "autostart.is_enabled") return done(autostart_enabled() ? "true" : "false");
      return done();
    } catch (const std::exception& e) {
      return fail(e.what());
    }
  }
  if (op == "http.fetch") {
    // Network waits never run on the window's thread.
    boost::asio::post(core::blocking_pool(), [args, reply] {
      try {
        respond_with(reply, true, core::dump_compact(http_fetch(args)));
      } catch (const std::exception& e) {
        respond_with(reply, false, e.what());
      }
    });
    return;
  }
  // The dialog takes over the reply, so nothing is settled here.
  if (op == "dialog.open") return open_dialog(args, reply);
  // An unknown "shell:" operation ends here and is not passed on to the program's handler.
  fail(fmt::format("{} not allowed", op));
}

}  // namespace tessara::platform

#endif  // TESSARA_HAVE_GTK

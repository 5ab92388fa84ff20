// The three schemes our pages use: "app" (the embedded interface), "ipc" (the
// command channel) and "asset" (the user's local files), and the page API.
#include <gio/gunixinputstream.h>

#include "common/json_record.hpp"
#include "core/logging.hpp"
#include "app_inner.hpp"
#include "asset_range.hpp"
#include "channel_gate.hpp"
#include "embedded_assets.hpp"
#include "page_api_source.hpp"
#include "runtime.hpp"

namespace nembrosa::shell {

namespace {

constexpr std::string_view kTarget = "nembrosa_daverizezi::shell::schemes";

// The largest piece of a local file one ranged reply carries; players ask
// for the rest with further ranges.
constexpr std::uint64_t kMaxRangeReply = 8ull * 1024 * 1024;

using Headers = std::vector<std::pair<std::string, std::string>>;

// Takes over `stream`.
void finish_with_stream(WebKitURISchemeRequest* request, int status, GInputStream* stream, gint64 size,
                        std::string_view content_type, const Headers& headers) {
  // The response holds its own reference to the stream, and the request holds one to the response
  // for as long as it needs it. The two unrefs at the end therefore give up only this function's
  // share.
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, std::string(content_type).c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // With headers of our own the type must be among them, or the page sees none.
  soup_message_headers_append(h, "Content-Type", std::string(content_type).c_str());
  for (const auto& [name, value] : headers) soup_message_headers_append(h, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, h);  // takes ownership of h
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Sends a reply held in memory. The string moves to the heap and backs the GBytes, whose free
// function deletes it when the stream lets go, so WebKit can still read the bytes after this call
// returns. The size is taken first because the move leaves body with unspecified content.
void finish(WebKitURISchemeRequest* request, int status, std::string_view content_type,
            std::string body, const Headers& headers) {
  const gsize size = body.size();
  auto* copy = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(copy->data(), copy->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); },
                                             copy);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  finish_with_stream(request, status, stream, static_cast<gint64>(size), content_type, headers);
}

std::optional<std::string> header(WebKitURISchemeRequest* request, const char* name) {
  SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request);
  if (h == nullptr) return std::nullopt;
  const char* v = soup_message_headers_get_one(h, name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The label is data attached to the web view under "nembrosa-label". A request without a view, or
// from a view that carries no label, gives nullopt, which on_asset_request answers with a refusal.
std::optional<std::string> label_of(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  if (view == nullptr) return std::nullopt;
  const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "nembrosa-label"));
  if (label == nullptr) return std::nullopt;
  return std::string(label);
}

std::string page_uri_of(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  return uri ? uri : "";
}

// Turns each percent sign followed by two hex digits into one byte and copies everything else,
// plus signs included: "a%20b" becomes "a b", while "%zz" stays as it is. The result is raw bytes
// and is not checked to be UTF-8.
std::string percent_decode(std::string_view in) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Both digits must lie inside the input. For "%41", i + 2 is 2 and the size 3, so it decodes
    // to 4 * 16 + 1 = 65, an "A"; for "%4" the test 2 < 2 fails and the percent sign is copied.
    if (in[i] == '%' && i + 2 < in.size()) {
      const int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += in[i];
  }
  return out;
}

// Blocks the calling thread until the body has been read to its end, up to 64 KiB at a time. A
// request without a body stream gives an empty string, and a failed read drops what was gathered
// and returns the error. The stream reference is owned here, so both exits after the null check
// release it.
Result<std::string> read_body(WebKitURISchemeRequest* request) {
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  if (body == nullptr) return std::string();
  std::string out;
  char buf[64 * 1024];
  while (true) {
    GError* error = nullptr;
    const gssize n = g_input_stream_read(body, buf, sizeof buf, nullptr, &error);
    if (n < 0) {
      Error e(fmt::format("cannot read the request body: {}", error ? error->message : "?"));
      g_clear_error(&error);
      g_object_unref(body);
      return e;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  g_object_unref(body);
  return out;
}

// A whole file is streamed from disk rather than read into memory first, and
// from the descriptor that was checked: the path may name something else by
// now (a FIFO would block the main thread, another file would be served under
// this one's size). WebKit reads the stream asynchronously, off the main thread.
void finish_with_file(WebKitURISchemeRequest* request, AssetFile file, std::string_view content_type,
                      const Headers& headers) {
  // release() gives up the descriptor so that only the stream closes it; if both owned it, it
  // would be closed twice.
  GInputStream* stream = g_unix_input_stream_new(file.fd.release(), /*close_fd=*/TRUE);
  finish_with_stream(request, 200, stream, static_cast<gint64>(file.size), content_type, headers);
}

// The ipc and asset schemes are other origins than the page, so its scripts can read these replies
// only when the page's own origin is allowed by name.
Headers cross_origin_headers(const AppInner& app) {
  return {{"Access-Control-Allow-Origin", app.page_origin},
          {"Cache-Control", "no-store"}};
}

// ---- app: the embedded interface ------------------------------------------

void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  // The path is only a key into the embedded table, so an unknown one ends in 404 and the disk is
  // not consulted. The content security policy travels with each successful reply, which is why
  // register_schemes builds app.csp before it registers this handler.
  auto* app = static_cast<AppInner*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  const EmbeddedAsset* asset = find_embedded_asset(path);
  if (asset == nullptr) {
    finish(request, 404, "text/plain", fmt::format("{} is not part of the interface", path), {});
    return;
  }
  auto bytes = decompress_asset(*asset);
  if (!bytes.ok()) {
    log::error(kTarget, "cannot serve {}: {}", path, bytes.error().chain_text());
    finish(request, 500, "text/plain", "the interface file is damaged", {});
    return;
  }
  finish(request, 200, asset->mime, std::move(*bytes),
         {{"Content-Security-Policy", app->csp}, {"Cache-Control", "no-cache"}});
}

// ---- ipc: the command channel ----------------------------------------------

void refuse(WebKitURISchemeRequest* request, const AppInner& app, int status,
            const std::string& message) {
  // The message goes out as a JSON string, quotes included, so that a refusal parses as JSON just
  // like a command's own reply.
  finish(request, status, "application/json", nlohmann::json(message).dump(),
         cross_origin_headers(app));
}

// Handles one command call in a fixed order: the gate first, then the command name, the body and
// the arguments, and last the routing. Nothing of the body is read until the gate has accepted the
// request, and each early return has already finished the request.
void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<AppInner*>(data);
  ChannelRequest probe;
  probe.method = webkit_uri_scheme_request_get_http_method(request)
                     ? webkit_uri_scheme_request_get_http_method(request)
                     : "";
  probe.origin_header = header(request, "Origin");
  probe.window_label = label_of(request);
  probe.page_uri = page_uri_of(request);
  // The key is injected into top frames only, so a frame without it cannot call.
  probe.from_main_frame = true;
  probe.key_header = header(request, "Nembrosa-Invoke-Key");
  if (auto gate = check_channel_request(probe, app->launch_key, app->page_origin); !gate.ok()) {
    log::warn(kTarget, "command channel refused a request: {}", gate.error().short_form());
    refuse(request, *app, 403, gate.error().short_form());
    return;
  }

  // The name is the path without its leading slash, decoded: "/plugin%3Aresources%7Cclose" becomes
  // "plugin:resources|close".
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  const std::string command = percent_decode(path);

  auto body = read_body(request);
  if (!body.ok()) {
    refuse(request, *app, 400, body.error().full_form());
    return;
  }
  nlohmann::json args;
  // A missing type counts as JSON. The prefix test also accepts a type followed by parameters, and
  // such a body is kept as bytes without any parsing.
  const auto type = header(request, "Content-Type").value_or("application/json");
  if (type.starts_with("application/octet-stream")) {
    args = nlohmann::json::binary(std::vector<std::uint8_t>(body->begin(), body->end()));
  } else if (body->empty()) {
    // A command without arguments may send no body; it then gets an empty object, where parsing
    // the empty text would fail.
    args = nlohmann::json::object();
  } else {
    auto parsed = parse_json_strict(*body);
    if (!parsed.ok()) {
      refuse(request, *app, 400, fmt::format("invalid arguments for command {}: {}", command,
                                             parsed.error().short_form()));
      return;
    }
    args = std::move(*parsed);
  }

  // A raw body leaves no room for named arguments, so those come in a header and are kept apart
  // from args. For a JSON body, or when the header is absent, this stays an empty object.
  nlohmann::json body_args = nlohmann::json::object();
  if (args.is_binary()) {
    if (auto h = header(request, "Nembrosa-Args")) {
      // Percent-encoding keeps quotes and non-ASCII text out of the header value:
      // "%7B%22rid%22%3A3%7D" decodes to {"rid":3}.
      auto parsed = parse_json_strict(percent_decode(*h));
      if (!parsed.ok() || !parsed->is_object()) {
        refuse(request, *app, 400, fmt::format("invalid arguments for command {}: the Nembrosa-Args header is no JSON object", command));
        return;
      }
      body_args = std::move(*parsed);
    }
  }

  // The command may answer long after this handler has returned, so the request needs a reference
  // of its own until one of the resolver's callbacks has finished it.
  g_object_ref(request);
  auto self = app->self.lock();
  const auto headers = cross_origin_headers(*app);
  // Either finish runs once; both unref the request.
  Resolver resolver(
      [request, headers](bool ok, std::string text) {
        // Replies go back through the main loop, whichever thread answered.
        post_to_main([request, ok, text = std::move(text), headers]() mutable {
          // The status alone tells success from failure, 200 or 400; the text is passed on as it
          // is and must already be JSON.
          finish(request, ok ? 200 : 400, "application/json", std::move(text), headers);
          g_object_unref(request);
        });
      },
      [request, headers](std::string bytes) {
        post_to_main([request, bytes = std::move(bytes), headers]() mutable {
          finish(request, 200, "application/octet-stream", std::move(bytes), headers);
          g_object_unref(request);
        });
      });
  // Dereferencing the label is valid only because the gate has to refuse requests without one;
  // loosening that check would make this undefined behaviour.
  Invoke invoke{command, std::move(args), *probe.window_label, self, resolver};
  invoke.body_args = std::move(body_args);
  route_invoke(self, std::move(invoke));
}

// ---- asset: the user's local files -----------------------------------------

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* app = static_cast<const AppInner*>(data);
  // Only our own pages may read local files.
  if (!label_of(request) || !is_page_of(app->page_origin, page_uri_of(request))) {
    // Unlike the other replies of this handler, this one carries no cross-origin headers, so a
    // foreign page cannot read even the refusal text.
    finish(request, 403, "text/plain", "local files are served to the application's pages only", {});
    return;
  }
  const char* m = webkit_uri_scheme_request_get_http_method(request);
  const std::string method = m ? m : "GET";
  auto target = resolve_asset_path(webkit_uri_scheme_request_get_path(request));
  if (!target.ok()) {
    finish(request, 404, "text/plain", target.error().short_form(), cross_origin_headers(*app));
    return;
  }
  // The file is opened before the reply is planned, so the size used for the range belongs to the
  // very file whose bytes are sent, even if the path is replaced in between.
  auto file = open_asset_file(target->path);
  if (!file.ok()) {
    finish(request, 404, "text/plain", file.error().short_form(), cross_origin_headers(*app));
    return;
  }
  const auto plan = plan_asset_response(method, header(request, "Range"), file->size, kMaxRangeReply);
  Headers headers = cross_origin_headers(*app);
  headers.emplace_back("Accept-Ranges", "bytes");
  // Pages read these to page through media; cross-origin they stay hidden unless exposed.
  headers.emplace_back("Access-Control-Expose-Headers", "Content-Range, Accept-Ranges, Content-Length");
  if (plan.content_range) headers.emplace_back("Content-Range", *plan.content_range);
  const std::string mime(mime_for_path(target->path.string()));
  // There are three ways out from here: a whole file is streamed, a reply without bytes is
  // finished at once with its headers, and a part of a file goes to a worker. That part is held in
  // memory as a whole, which is why the plan is given a limit of 8 * 1024 * 1024 = 8388608 bytes.
  if (plan.status == 200 && plan.send_body) {
    finish_with_file(request, std::move(*file), mime, headers);
    return;
  }
  if (!plan.send_body || plan.length == 0) {
    finish(request, plan.status, mime, "", headers);
    return;
  }
  // A window of the file is read on the runtime, so a slow disk never stalls
  // the windows; the reply goes back through the main loop.
  g_object_ref(request);
  // std::function needs a callable it can copy. The shared pointer provides that without copying
  // the AssetFile, and it keeps the file open until the worker has read its window.
  auto checked = std::make_shared<AssetFile>(std::move(*file));
  Runtime::shared().spawn([request, checked, plan, mime, headers, plain = cross_origin_headers(*app)] {
    auto body = read_asset_window(*checked, plan.offset, plan.length);
    post_to_main([request, plan, mime, headers, plain, body = std::move(body)]() mutable {
      if (body.ok()) {
        finish(request, plan.status, mime, std::move(*body), headers);
      } else {
        // The read failed before any header was sent, so the status can still become 500. It uses
        // the plain headers, since Content-Range would describe bytes that are not there.
        finish(request, 500, "text/plain", body.error().chain_text(), plain);
      }
      g_object_unref(request);
    });
  });
}

// ---- automation ---------------------------------------------------------------

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  // Automation is given the view of the existing main window instead of a new one, and null when
  // there is no such window.
  auto* app = static_cast<AppInner*>(data);
  WindowImpl* main = app->window("main");
  return main ? main->view : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* app = static_cast<AppInner*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(app->context.identity.product_name).c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), app);
}

}  // namespace

void register_schemes(AppInner& app) {
  // The handlers and the signal get the address of app with no destroy notification, so app must
  // stay at the same address and outlive the web context.
  app.csp = build_csp(app.context.csp_variant, {});
  app.web_context = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(app.web_context);
  // As a secure scheme, "app" gives its pages the web features that are limited to secure
  // contexts; the CORS registration lets cross-origin requests to it be answered.
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  webkit_web_context_register_uri_scheme(app.web_context, "app", on_app_request, &app, nullptr);
  webkit_web_context_register_uri_scheme(app.web_context, "ipc", on_ipc_request, &app, nullptr);
  webkit_web_context_register_uri_scheme(app.web_context, "asset", on_asset_request, &app, nullptr);
  if (app.automation) {
    webkit_web_context_set_automation_allowed(app.web_context, TRUE);
    g_signal_connect(app.web_context, "automation-started", G_CALLBACK(on_automation_started), &app);
  }
}

// Builds the script that sets up the page API for one window. kPageApiSource has to be a function
// expression, because the text appended to it is a call with the configuration as its argument.
// That configuration holds the launch key, which on_ipc_request checks on each call, so the script
// must reach only frames that may issue commands.
std::string page_api_script(const AppInner& app, std::string_view label) {
  nlohmann::json namespaces = nlohmann::json::array();
  for (const auto& [ns, plugin] : page_namespaces()) namespaces.push_back({ns, plugin});
  // Each entry is a pair that starts with a string, so the outer braces become a JSON object,
  // while the three drag event names become an array. dump() also quotes and escapes the label, so
  // no label can break out of the script.
  const nlohmann::json config = {{"key", app.launch_key},
                                 {"label", label},
                                 {"namespaces", namespaces},
                                 {"closeRequestedEvent", kCloseRequestedEvent},
                                 {"dragEvents", {kDragEnterEvent, kDragLeaveEvent, kDragDropEvent}}};
  std::string script = std::string(kPageApiSource) + "(" + config.dump() + ");\n";
  // The plugin scripts come after the API call because they receive window.__NEMBROSA__ as their
  // argument; the guard skips them where the call did not create it. Entries with an empty ns add
  // nothing.
  for (const auto& plugin : kPagePluginScripts) {
    if (plugin.ns.empty()) continue;
    script += fmt::format("if (window.__NEMBROSA__) ({})(window.__NEMBROSA__);\n", plugin.source);
  }
  return script;
}

}  // namespace nembrosa::shell

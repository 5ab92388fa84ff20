/*
 * Opens URLs and files with the desktop's default handler and shows files in the file manager,
 * without waiting for either. Each request allocates a job that holds the callback and what is
 * needed for messages or a fallback, and the GIO callback takes it back and frees it. Revealing
 * falls back to opening the parent folder, so both routes can end in open_with_default_app. Every
 * outcome passes through finish, which logs failures and then calls the callback. For page
 * commands that callback is answer, which settles the request.
 */
#include "opener.hpp"

#include <gdk/gdk.h>
#include <gio/gio.h>

#include "core/command_args.hpp"
#include "core/logging.hpp"

namespace nembrosa::shell {

namespace {

constexpr std::string_view kTarget = "nembrosa_daverizezi::shell::opener";
// A file manager that has not answered in this long is not coming.
constexpr int kFileManagerTimeoutMs = 5000;

// Consumes the error: it is freed here and the caller's pointer is not reset, so the caller must
// not touch it again. A null error gives a fixed text.
std::string gerror_text(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

struct LaunchJob {
  std::string uri;
  LaunchDone done;
};

// The callback may be empty, as it is by default in both open functions; a failure is still logged
// then.
void finish(LaunchDone& done, Status status) {
  if (!status.ok()) log::warn(kTarget, "{}", status.error().chain_text());
  if (done) done(std::move(status));
}

void on_launched(GObject*, GAsyncResult* result, gpointer data) {
  // Owns the job from here on; it must outlive the finish calls below, which use its uri and
  // callback.
  std::unique_ptr<LaunchJob> job(static_cast<LaunchJob*>(data));
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
    return finish(job->done, Error(gerror_text(error)).context(fmt::format("could not open {}", job->uri)));
  }
  finish(job->done, {});
}

Result<std::string> to_uri(std::string_view uri_or_path) {
  if (uri_or_path.starts_with("/")) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(std::string(uri_or_path).c_str(), nullptr, &error);
    if (uri == nullptr) return Error(gerror_text(error));
    std::string out = uri;
    g_free(uri);
    return out;
  }
  gchar* scheme = g_uri_parse_scheme(std::string(uri_or_path).c_str());
  if (scheme == nullptr) {
    return Error(fmt::format("{} is neither an absolute path nor a URI", uri_or_path));
  }
  g_free(scheme);
  return std::string(uri_or_path);
}

// Keeps the path as well as the callback, because the fallback needs its parent folder after
// reveal_in_file_manager has returned.
struct RevealJob {
  std::filesystem::path path;
  LaunchDone done;
};

void on_show_items(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RevealJob> job(static_cast<RevealJob*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply != nullptr) {
    g_variant_unref(reply);
    return finish(job->done, {});
  }
  // Any failure lands here, a timeout included, and is not reported to the caller: the callback
  // moves on and reports how opening the folder went.
  log::debug(kTarget, "no file manager to show {} in ({}); opening its folder",
             job->path.string(), gerror_text(error));
  open_with_default_app(job->path.parent_path().string(), std::move(job->done));
}

void answer(const Invoke& invoke, const Status& status) {
  if (status.ok()) {
    invoke.resolver.resolve(nullptr);
  } else {
    invoke.resolver.reject(status.error().chain_text());
  }
}

class OpenerPlugin : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }
  void handle(std::string_view command, Invoke invoke, const CallScope& scope) override {
    const std::string cmd = invoke.command;
    if (command == "open_url") {
      auto url = read_arg<std::string>(invoke.args, "url", cmd);
      if (!url.ok()) return invoke.resolver.reject(url.error().short_form());
      if (auto why = open_url_refusal(scope, *url)) return invoke.resolver.reject(*why);
      // The lambda copies the Invoke, so the request can still be answered after handle has
      // returned.
      open_with_default_app(*url, [invoke](Status s) { answer(invoke, s); });
    } else if (command == "open_path" || command == "reveal_item_in_dir") {
      auto path = read_arg<std::string>(invoke.args, "path", cmd);
      if (!path.ok()) return invoke.resolver.reject(path.error().short_form());
      auto normalized = normalize_scope_path(*path);
      if (!normalized.ok()) return invoke.resolver.reject(normalized.error().short_form());
      std::error_code ec;
      // With the error code overload a failed check does not throw; it yields false and the page
      // is told that the path does not exist.
      if (!std::filesystem::exists(*normalized, ec)) {
        return invoke.resolver.reject(fmt::format("{} does not exist", normalized->string()));
      }
      auto done = [invoke](Status s) { answer(invoke, s); };
      if (command == "open_path") {
        open_with_default_app(normalized->string(), done);
      } else {
        reveal_in_file_manager(*normalized, done);
      }
    } else {
      invoke.resolver.reject(fmt::format("Command {} not found", cmd));
    }
  }
};

}  // namespace

std::optional<std::string> open_url_refusal(const CallScope& scope, std::string_view url) {
  if (url_allowed(scope, url)) return std::nullopt;
  return fmt::format("Not allowed to open url {}: only mailto:, tel:, http: and https: addresses open",
                     url);
}

void open_with_default_app(std::string_view uri_or_path, LaunchDone done) {
  auto uri = to_uri(uri_or_path);
  // On this path the callback runs before the function returns, so callers must be ready for an
  // immediate answer.
  if (!uri.ok()) return finish(done, std::move(uri).error().context("nothing to open"));
  // Without a display the context stays null and the launch goes ahead without one.
  GAppLaunchContext* context = nullptr;
  if (GdkDisplay* display = gdk_display_get_default()) {
    context = G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display));
  }
  // The job is released to on_launched, which runs once for this launch. Its own copy of the URI
  // outlives the local result and serves the error text.
  auto* job = new LaunchJob{*uri, std::move(done)};
  g_app_info_launch_default_for_uri_async(job->uri.c_str(), context, nullptr, on_launched, job);
  if (context != nullptr) g_object_unref(context);
}

void reveal_in_file_manager(const std::filesystem::path& path, LaunchDone done) {
  auto uri = to_uri(path.string());
  if (!uri.ok()) return finish(done, std::move(uri).error().context("nothing to reveal"));
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    log::debug(kTarget, "no session bus ({}); opening the folder", gerror_text(error));
    // With no bus there is nobody to ask, so "/home/a/b.txt" opens "/home/a".
    return open_with_default_app(path.parent_path().string(), std::move(done));
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri->c_str());
  // ShowItems takes a list of URIs, here just one, and a startup id, left empty. The null reply
  // type accepts any reply, since only success or failure matters to on_show_items.
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems",
                         g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                         kFileManagerTimeoutMs, nullptr, on_show_items,
                         new RevealJob{path, std::move(done)});
  g_object_unref(bus);
}

std::unique_ptr<Plugin> opener_plugin() { return std::make_unique<OpenerPlugin>(); }

}  // namespace nembrosa::shell

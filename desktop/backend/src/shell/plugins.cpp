/*
 * Answers the built-in plugin commands that pages send to the shell. A call reaches a plugin's
 * handle(), which matches the bare command name, reads its arguments with read_arg and settles the
 * call's resolver with a value or an error text. Arguments are checked before anything is changed,
 * so a malformed call is refused without side effects. The event plugin keeps its id counter and
 * marks close listeners on the calling window, while the others hold no changing state of their
 * own. core_plugins() builds the set, filling the names that have no implementation with plugins
 * that refuse each command.
 */
#include "plugins.hpp"

#include <webkit2/webkit2.h>

#include "core/command_args.hpp"
#include "core/logging.hpp"
#include "app_inner.hpp"
#include "plugins/path.hpp"
#include "resources.hpp"
#include "runtime.hpp"

namespace nembrosa::shell {

namespace {

constexpr std::string_view kTarget = "nembrosa_daverizezi::shell::plugins";

// Stands in for a plugin by name, so a page gets a clear rejection. With the name "menu" and the
// command "popup" the text reads "plugin:menu|popup is not available in this build yet".
class UnavailablePlugin : public Plugin {
 public:
  // The name is owned here because name() hands out a view into it, which must stay valid as long
  // as the plugin does.
  explicit UnavailablePlugin(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  void handle(std::string_view command, Invoke invoke, const CallScope&) override {
    invoke.resolver.reject(fmt::format("plugin:{}|{} is not available in this build yet", name_, command));
  }

 private:
  std::string name_;
};

void not_found(const Invoke& invoke) {
  invoke.resolver.reject(fmt::format("Command {} not found", invoke.command));
}

// "app": the application's identity.
class AppPlugin : public Plugin {
 public:
  std::string_view name() const override { return "app"; }
  void handle(std::string_view command, Invoke invoke, const CallScope&) override {
    const AppContext& ctx = invoke.handle().context();
    if (command == "name") {
      invoke.resolver.resolve(ctx.identity.product_name);
    } else if (command == "version") {
      invoke.resolver.resolve(ctx.identity.version);
    } else if (command == "identifier") {
      invoke.resolver.resolve(ctx.identity.identifier);
    } else if (command == kShellVersionCommand) {
      // These functions report the WebKitGTK library loaded at run time, which may be newer than
      // the headers the program was built with. The three numbers are joined with dots.
      invoke.resolver.resolve(fmt::format("{}.{}.{}", webkit_get_major_version(),
                                          webkit_get_minor_version(), webkit_get_micro_version()));
    } else if (command == "bundle_type") {
      // A null answer is still a success, so a page that asks does not have to handle a rejection.
      invoke.resolver.resolve(nullptr);
    } else {
      not_found(invoke);
    }
  }
};

// "event": listening is local to the page; emits from a page are limited to
// the events the interface sends.
class EventPlugin : public Plugin {
 public:
  std::string_view name() const override { return "event"; }
  void handle(std::string_view command, Invoke invoke, const CallScope&) override {
    if (command == "listen") {
      // Each listen takes a new number, whichever event it names, so an id is not reused while
      // this plugin lives. The first one is 1.
      const std::uint64_t id = next_id_++;
      if (asks_for_close(invoke)) {
        // The id is noted on the window the call came from, not on one named in the arguments. If
        // that window is already gone the note is skipped and the page still receives its id.
        if (WindowImpl* w = invoke.app->window(invoke.window_label)) w->close_listeners.insert(id);
      }
      invoke.resolver.resolve(id);
    } else if (command == "unlisten") {
      // "eventId" is read only for the close event. For other events the shell kept nothing, so
      // unlisten succeeds even without an id.
      if (asks_for_close(invoke)) {
        auto id = read_arg<std::uint64_t>(invoke.args, "eventId", "plugin:event|unlisten");
        if (!id.ok()) return invoke.resolver.reject(id.error().short_form());
        if (WindowImpl* w = invoke.app->window(invoke.window_label)) w->close_listeners.erase(*id);
      }
      invoke.resolver.resolve(nullptr);
    } else if (command == "emit" || command == "emit_to") {
      emit(command == "emit_to", std::move(invoke));
    } else {
      not_found(invoke);
    }
  }

 private:
  // Listening happens in the page; only the close request needs the shell to know.
  static bool asks_for_close(const Invoke& invoke) {
    // Arguments that are not an object give end() here, and the string test must come before
    // get_ref, which throws on another type. A missing or non-string "event" therefore counts as
    // not asking for close.
    const auto it = invoke.args.is_object() ? invoke.args.find("event") : invoke.args.end();
    return it != invoke.args.end() && it->is_string() && it->get_ref<const std::string&>() == kCloseRequestedEvent;
  }

  // Shared by both emit commands. The event name, the payload and the permission are settled
  // before anything is delivered, and a refused event reaches no listener. The command text in cmd
  // serves only the argument errors.
  void emit(bool to_one, Invoke invoke) {
    const char* cmd = to_one ? "plugin:event|emit_to" : "plugin:event|emit";
    auto event = read_arg<std::string>(invoke.args, "event", cmd);
    if (!event.ok()) return invoke.resolver.reject(event.error().short_form());
    auto payload = read_arg<std::optional<nlohmann::json>>(invoke.args, "payload", cmd);
    if (!payload.ok()) return invoke.resolver.reject(payload.error().short_form());
    // This check covers emit and emit_to alike, so naming a target does not widen what a page may
    // send.
    if (!invoke.app->page_may_emit(*event)) {
      invoke.resolver.reject(fmt::format("event {} may not be sent from a page", *event));
      return;
    }
    // An omitted payload is delivered as JSON null, so listeners always receive a value.
    const nlohmann::json value = payload->value_or(nullptr);
    App app = invoke.handle();
    if (to_one) {
      auto target = read_arg<std::string>(invoke.args, "target", cmd);
      if (!target.ok()) return invoke.resolver.reject(target.error().short_form());
      // A failed delivery ends the call here, before the backend is notified, so native listeners
      // do not hear of an event whose target could not be reached.
      if (auto s = app.emit_to(*target, *event, value); !s.ok())
        return invoke.resolver.reject(s.error().short_form());
      // The backend hears what pages send each other, too.
      auto inner = invoke.app;
      // The task runs later on the main loop, after this call may have returned, so it takes its
      // own copies of the name and the payload and keeps its own handle on the app.
      post_to_main([inner, e = *event, value] { inner->notify_native(e, value); });
    } else {
      app.emit(*event, value);
    }
    invoke.resolver.resolve(nullptr);
  }
  // Atomic so that listens handled on different threads still get distinct ids.
  std::atomic<std::uint64_t> next_id_{1};
};

// "window": the calls our pages make on their own window.
class WindowPlugin : public Plugin {
 public:
  std::string_view name() const override { return "window"; }
  // Commands that change the window leave their outcome in one Status, settled at the end. Queries
  // have a value to return, so they settle the resolver themselves and return early. A call must
  // not do both, or it would be answered twice.
  void handle(std::string_view command, Invoke invoke, const CallScope&) override {
    const std::string cmd = invoke.command;
    auto label = read_arg<std::optional<std::string>>(invoke.args, "label", cmd);
    if (!label.ok()) return invoke.resolver.reject(label.error().short_form());
    // Without a "label" the command applies to the window that sent it; with one, to the window of
    // that label.
    auto window = invoke.handle().get_window(label->value_or(invoke.window_label));
    if (!window) return invoke.resolver.reject("window not found");
    Status s;
    if (command == "show") {
      s = window->show();
    } else if (command == "hide") {
      s = window->hide();
    } else if (command == "close" || command == "destroy") {
      s = window->close();
    } else if (command == "set_focus") {
      s = window->set_focus();
    } else if (command == "unminimize") {
      s = window->unminimize();
    } else if (command == "is_visible") {
      auto v = window->is_visible();
      return v.ok() ? invoke.resolver.resolve(*v) : invoke.resolver.reject(v.error().short_form());
    } else if (command == "inner_size") {
      auto v = window->inner_size();
      if (!v.ok()) return invoke.resolver.reject(v.error().short_form());
      // The pair becomes an object, so 800 and 600 are sent as {"width": 800, "height": 600}.
      return invoke.resolver.resolve({{"width", v->first}, {"height", v->second}});
    } else if (command == "scale_factor") {
      auto v = window->scale_factor();
      return v.ok() ? invoke.resolver.resolve(*v) : invoke.resolver.reject(v.error().short_form());
    } else {
      // Anything unmatched lands here, so a misspelt command gets this same text and not "not
      // found".
      invoke.resolver.reject(fmt::format("{} is not available in this build yet", cmd));
      return;
    }
    if (s.ok()) {
      invoke.resolver.resolve(nullptr);
    } else {
      invoke.resolver.reject(s.error().short_form());
    }
  }
};

// "resources": closing what a page holds by number (files made by "fs").
class ResourcesPlugin : public Plugin {
 public:
  std::string_view name() const override { return "resources"; }
  void handle(std::string_view command, Invoke invoke, const CallScope&) override {
    if (command != "close") return not_found(invoke);
    auto rid = read_arg<std::uint32_t>(invoke.args, "rid", invoke.command);
    if (!rid.ok()) return invoke.resolver.reject(rid.error().short_form());
    // The number is looked up in the one shared table, so it must be a number that table gave out.
    // A failure to close is passed on to the page.
    if (auto s = ResourceTable::shared().close(*rid); !s.ok()) return invoke.resolver.reject(s.error().short_form());
    invoke.resolver.resolve(nullptr);
  }
};

}  // namespace

std::unique_ptr<Plugin> unavailable_plugin(std::string_view name) {
  return std::make_unique<UnavailablePlugin>(std::string(name));
}

std::vector<std::unique_ptr<Plugin>> core_plugins() {
  std::vector<std::unique_ptr<Plugin>> out;
  out.push_back(std::make_unique<AppPlugin>());
  out.push_back(std::make_unique<EventPlugin>());
  out.push_back(std::make_unique<WindowPlugin>());
  out.push_back(path_plugin());
  out.push_back(std::make_unique<ResourcesPlugin>());
  // When one of these gets a real plugin, take its name out of this list so that two plugins do
  // not share a name.
  for (auto name : {"webview", "menu", "tray"}) out.push_back(unavailable_plugin(name));
  log::trace(kTarget, "core plugins ready");
  return out;
}

}  // namespace nembrosa::shell

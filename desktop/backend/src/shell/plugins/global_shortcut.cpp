#include "global_shortcut.hpp"

#include <algorithm>
#include <vector>

#include "core/command_args.hpp"
#include "core/logging.hpp"
#include "shell/accelerator.hpp"
#include "shell/runtime.hpp"

// Last: Xlib's macros ("Status", "None", "Bool") would break the headers above.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status

namespace nembrosa::shell {

namespace {

constexpr std::string_view kTarget = "nembrosa_daverizezi::shell";
// More than any page registers at once; a longer list is refused whole.
constexpr std::size_t kMaxShortcutsPerCall = 32;

// The channel one "register" call brought. Once its page is gone (reloaded
// or closed) nothing is sent on it any more: a new page numbers its channels
// from the start again, so the old number may be someone else's now.
struct Delivery {
  Channel channel;
  bool live = true;
  explicit Delivery(Channel c) : channel(std::move(c)) {}
  ~Delivery() {
    if (live) channel.close();
  }
  void send(const std::string& shortcut, std::string_view state) const {
    if (live) channel.send({{"shortcut", shortcut}, {"state", state}});
  }
};

struct Grab {
  std::string shortcut;  // as the page wrote it, which the events carry
  Accelerator accelerator;
  KeyCode keycode = 0;
  unsigned int modifiers = 0;  // X modifier mask
  std::string window;
  std::shared_ptr<Delivery> delivery;  // none once the page that registered is gone
  bool pressed = false;
};

// What the X server is asked and tells; main thread only.
struct XKeys {
  GdkDisplay* gdk = nullptr;
  Display* display = nullptr;
  ::Window root = 0;
  unsigned int alt = Mod1Mask;
  unsigned int super = Mod4Mask;
  // Caps, Num and Scroll Lock as this keyboard maps them (none where unmapped).
  std::vector<unsigned int> locks;
};

// Every combination of the lock masks, so a shortcut works whatever lock is on.
std::vector<unsigned int> lock_combinations(const std::vector<unsigned int>& locks) {
  std::vector<unsigned int> out;
  for (unsigned int set = 0; set < (1u << locks.size()); ++set) {
    unsigned int mask = 0;
    for (std::size_t i = 0; i < locks.size(); ++i)
      if (set & (1u << i)) mask |= locks[i];
    if (std::find(out.begin(), out.end(), mask) == out.end()) out.push_back(mask);
  }
  return out;
}

class State {
 public:
  void initialize(App& app) {
    app.observe_windows(WindowObserver{
        .created =
            [this](const Window& w) {
              const std::string label = w.label();
              auto s = w.on_page_load([this, label](PageLoad kind, const std::string&) {
                if (kind == PageLoad::Started) page_gone(label);
              });
              if (!s.ok()) log::warn(kTarget, "global shortcuts: no page loads of {}: {}", label, s.error().short_form());
            },
        .changed = {},
        .closing = [this](const Window& w) { window_closed(w.label()); },
        // The channels hold the application; the grabs end with the connection.
        .loop_ended =
            [this] {
              for (auto& g : grabs_)
                if (g.delivery) g.delivery->live = false;
              grabs_.clear();
            },
    });
  }

  Status register_shortcuts(const std::vector<std::string>& shortcuts, Channel channel,
                            const std::string& window) {
    // Made first, so a refused call closes the page's channel too.
    auto delivery = std::make_shared<Delivery>(std::move(channel));
    std::vector<Accelerator> parsed;
    for (const auto& text : shortcuts) {
      auto a = NEMBROSA_TRY(parse_accelerator(text));
      if (find(a) != grabs_.end()) return Error(fmt::format("shortcut \"{}\" is already registered", text));
      if (std::find(parsed.begin(), parsed.end(), a) != parsed.end()) {
        return Error(fmt::format("shortcut \"{}\" is given twice", text));
      }
      parsed.push_back(std::move(a));
    }
    XKeys* x = NEMBROSA_TRY(keys());
    std::vector<Grab> made;
    for (std::size_t i = 0; i < shortcuts.size(); ++i) {
      auto grab = grab_key(*x, shortcuts[i], parsed[i]);
      if (!grab.ok()) {
        for (const auto& g : made) ungrab_key(*x, g);
        return std::move(grab).error();
      }
      grab->window = window;
      grab->delivery = delivery;
      made.push_back(std::move(*grab));
    }
    for (auto& g : made) {
      log::info(kTarget, "global shortcut {} registered for {}", g.shortcut, window);
      grabs_.push_back(std::move(g));
    }
    return {};
  }

  Status unregister_shortcuts(const std::vector<std::string>& shortcuts) {
    std::vector<Accelerator> parsed;
    for (const auto& text : shortcuts) parsed.push_back(NEMBROSA_TRY(parse_accelerator(text)));
    for (const auto& a : parsed) {
      const auto it = find(a);
      if (it == grabs_.end()) continue;
      release(*it);
      grabs_.erase(it);
    }
    return {};
  }

  Result<bool> is_registered(const std::string& shortcut) {
    const auto a = NEMBROSA_TRY(parse_accelerator(shortcut));
    return find(a) != grabs_.end();
  }

  void unregister_all() {
    log::debug(kTarget, "global shortcuts cleared ({} registered)", grabs_.size());
    for (const auto& g : grabs_) release(g);
    grabs_.clear();
  }

  // The X events GDK reads: presses and releases of our grabs on the root window.
  GdkFilterReturn on_event(const XEvent& e) {
    if ((e.type != KeyPress && e.type != KeyRelease) || !x_ || e.xkey.window != x_->root) {
      return GDK_FILTER_CONTINUE;
    }
    unsigned int ignored = 0;
    for (unsigned int m : x_->locks) ignored |= m;
    const unsigned int state = e.xkey.state & ~ignored &
                               (ShiftMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask);
    for (auto& g : grabs_) {
      if (g.keycode != e.xkey.keycode) continue;
      if (e.type == KeyPress) {
        if (g.modifiers != state) continue;
        // With detectable auto-repeat a held key repeats its press alone.
        if (g.pressed) {
          log::debug(kTarget, "global shortcut {}: key repeat not delivered", g.shortcut);
          return GDK_FILTER_REMOVE;
        }
        g.pressed = true;
        if (g.delivery) g.delivery->send(g.shortcut, "Pressed");
        return GDK_FILTER_REMOVE;
      }
      // The modifiers may have been let go first: the release belongs to the press.
      if (!g.pressed) continue;
      g.pressed = false;
      if (g.delivery) g.delivery->send(g.shortcut, "Released");
      return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
  }

 private:
  std::vector<Grab>::iterator find(const Accelerator& a) {
    return std::find_if(grabs_.begin(), grabs_.end(), [&](const Grab& g) { return g.accelerator == a; });
  }

  // The grabs stay (the next page clears them at its start) but deliver nothing.
  void page_gone(const std::string& label) {
    for (auto& g : grabs_) {
      if (g.window != label || !g.delivery) continue;
      g.delivery->live = false;
      g.delivery.reset();
    }
  }

  void window_closed(const std::string& label) {
    page_gone(label);
    std::erase_if(grabs_, [&](const Grab& g) {
      if (g.window != label) return false;
      release(g);
      return true;
    });
  }

  void release(const Grab& g) {
    if (x_) ungrab_key(*x_, g);
    log::info(kTarget, "global shortcut {} unregistered", g.shortcut);
  }

  // The X display GDK runs on, looked at once.
  Result<XKeys*> keys() {
    if (x_) return x_.get();
    GdkDisplay* gdk = gdk_display_get_default();
    if (gdk == nullptr || !GDK_IS_X11_DISPLAY(gdk)) {
      return Error("global shortcuts need an X11 display, and this session has none (Wayland or no display)");
    }
    auto x = std::make_unique<XKeys>();
    x->gdk = gdk;
    x->display = GDK_DISPLAY_XDISPLAY(gdk);
    x->root = DefaultRootWindow(x->display);
    if (unsigned int m = XkbKeysymToModifiers(x->display, XK_Alt_L)) x->alt = m;
    if (unsigned int m = XkbKeysymToModifiers(x->display, XK_Super_L)) x->super = m;
    for (unsigned int m : {static_cast<unsigned int>(LockMask), XkbKeysymToModifiers(x->display, XK_Num_Lock),
                           XkbKeysymToModifiers(x->display, XK_Scroll_Lock)}) {
      if (m != 0 && std::find(x->locks.begin(), x->locks.end(), m) == x->locks.end()) x->locks.push_back(m);
    }
    Bool supported = False;
    XkbSetDetectableAutoRepeat(x->display, True, &supported);
    if (!supported) log::warn(kTarget, "the X server has no detectable auto-repeat: a held shortcut may repeat");
    gdk_window_add_filter(
        gdk_screen_get_root_window(gdk_display_get_default_screen(gdk)),
        [](GdkXEvent* xevent, GdkEvent*, gpointer data) {
          return static_cast<State*>(data)->on_event(*static_cast<XEvent*>(xevent));
        },
        this);
    x_ = std::move(x);
    return x_.get();
  }

  unsigned int x_modifiers(const XKeys& x, std::uint8_t mods) const {
    unsigned int out = 0;
    if (mods & kModCtrl) out |= ControlMask;
    if (mods & kModShift) out |= ShiftMask;
    if (mods & kModAlt) out |= x.alt;
    if (mods & kModSuper) out |= x.super;
    return out;
  }

  // One grab per combination of the lock keys. A key another client holds
  // fails with BadAccess, which GDK's error trap (an error handler and an
  // XSync) catches; what was grabbed of it by then is let go again.
  Result<Grab> grab_key(const XKeys& x, const std::string& text, const Accelerator& a) {
    const KeySym sym = XStringToKeysym(a.key.c_str());
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(x.display, sym);
    if (code == 0) return Error(fmt::format("shortcut \"{}\": this keyboard has no key {}", text, a.key));
    Grab g;
    g.shortcut = text;
    g.accelerator = a;
    g.keycode = code;
    g.modifiers = x_modifiers(x, a.modifiers);
    gdk_x11_display_error_trap_push(x.gdk);
    for (unsigned int locks : lock_combinations(x.locks)) {
      XGrabKey(x.display, code, g.modifiers | locks, x.root, False, GrabModeAsync, GrabModeAsync);
    }
    const int error = gdk_x11_display_error_trap_pop(x.gdk);
    if (error == 0) return g;
    ungrab_key(x, g);
    if (error == BadAccess) {
      return Error(fmt::format("shortcut \"{}\" is already taken by another application", text));
    }
    return Error(fmt::format("shortcut \"{}\" could not be grabbed (X error {})", text, error));
  }

  void ungrab_key(const XKeys& x, const Grab& g) const {
    gdk_x11_display_error_trap_push(x.gdk);
    for (unsigned int locks : lock_combinations(x.locks)) {
      XUngrabKey(x.display, g.keycode, g.modifiers | locks, x.root);
    }
    gdk_x11_display_error_trap_pop_ignored(x.gdk);
  }

  std::unique_ptr<XKeys> x_;
  std::vector<Grab> grabs_;
};

Result<std::vector<std::string>> read_shortcuts(const Invoke& invoke) {
  auto list = NEMBROSA_TRY(read_arg<std::vector<std::string>>(invoke.args, "shortcuts", invoke.command));
  if (list.size() > kMaxShortcutsPerCall) {
    return Error(fmt::format("at most {} shortcuts at once, not {}", kMaxShortcutsPerCall, list.size()));
  }
  return list;
}

class GlobalShortcutPlugin : public Plugin {
 public:
  std::string_view name() const override { return "global-shortcut"; }

  Status initialize(App& app) override {
    state_->initialize(app);
    return {};
  }

  void handle(std::string_view command, Invoke invoke, const CallScope&) override {
    // The state lives as long as the plugin, which outlives the main loop.
    State* state = state_.get();
    const Resolver resolver = invoke.resolver;
    const auto answer = [resolver](const Status& s) {
      if (s.ok()) return resolver.resolve(nullptr);
      resolver.reject(s.error().short_form());
    };
    if (command == "register") {
      auto shortcuts = read_shortcuts(invoke);
      if (!shortcuts.ok()) return answer(std::move(shortcuts).error());
      auto handler = read_arg<nlohmann::json>(invoke.args, "handler", invoke.command);
      if (!handler.ok()) return answer(std::move(handler).error());
      auto channel = Channel::from_arg(invoke, *handler);
      if (!channel.ok()) return answer(std::move(channel).error());
      post_to_main([state, answer, shortcuts = std::move(*shortcuts), channel = std::move(*channel),
                    window = invoke.window_label] {
        answer(state->register_shortcuts(shortcuts, channel, window));
      });
    } else if (command == "unregister") {
      auto shortcuts = read_shortcuts(invoke);
      if (!shortcuts.ok()) return answer(std::move(shortcuts).error());
      post_to_main([state, answer, shortcuts = std::move(*shortcuts)] {
        answer(state->unregister_shortcuts(shortcuts));
      });
    } else if (command == "is_registered") {
      auto shortcut = read_arg<std::string>(invoke.args, "shortcut", invoke.command);
      if (!shortcut.ok()) return answer(std::move(shortcut).error());
      post_to_main([state, resolver, shortcut = std::move(*shortcut)] {
        auto r = state->is_registered(shortcut);
        if (r.ok()) return resolver.resolve(*r);
        resolver.reject(r.error().short_form());
      });
    } else if (command == "unregister_all") {
      post_to_main([state, resolver] {
        state->unregister_all();
        resolver.resolve(nullptr);
      });
    } else {
      resolver.reject(fmt::format("Command {} not found", invoke.command));
    }
  }

 private:
  std::unique_ptr<State> state_ = std::make_unique<State>();
};

}  // namespace

std::unique_ptr<Plugin> global_shortcut_plugin() { return std::make_unique<GlobalShortcutPlugin>(); }

}  // namespace nembrosa::shell

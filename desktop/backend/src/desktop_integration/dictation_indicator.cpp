#include "desktop_integration/dictation_indicator.hpp"

#include <cmath>
#include <limits>

#include "config/config_store.hpp"
#include "core/logging.hpp"

namespace nembrosa {

namespace {

constexpr std::string_view kTarget = "nembrosa_daverizezi::dictation_indicator";
constexpr std::string_view kEnabledKey = "dictation_indicator_enabled";
constexpr std::string_view kMainLabel = "main";

int to_pixel(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);  // halves away from zero
  if (r <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  if (r >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  return static_cast<int>(r);
}

shell::Monitor to_physical(const shell::Monitor& m) {
  const double f = m.scale_factor;
  return shell::Monitor{to_pixel(m.x * f), to_pixel(m.y * f), to_pixel(m.width * f),
                        to_pixel(m.height * f), f};
}

std::shared_ptr<DictationIndicatorRuntime> runtime(const shell::App& app) {
  return app.try_state<DictationIndicatorRuntime>();
}

bool has_stored_state(const shell::App& app) {
  auto rt = runtime(app);
  if (!rt) return false;
  std::lock_guard lock(rt->mutex);
  return rt->payload.has_value();
}

void on_page_load(const shell::App& app, shell::PageLoad kind, const std::string& url) {
  if (kind != shell::PageLoad::Finished) return;
  log::info(kTarget, "Dictation indicator page loaded: {}", url);
  if (has_stored_state(app)) return;
  if (auto w = app.get_window(kIndicatorLabel)) (void)w->hide();  // a gone window needs no hiding
}

template <class T>
std::string query_text(const Result<T>& r) {
  if (!r.ok()) return fmt::format("Err({})", r.error().short_form());
  if constexpr (std::is_same_v<T, std::pair<int, int>>) {
    return fmt::format("Ok(({}, {}))", r->first, r->second);
  } else {
    return fmt::format("Ok({})", *r);
  }
}

// Physical pixels: GTK's window geometry is in logical ones.
Result<std::pair<int, int>> scaled(Result<std::pair<int, int>> logical, const Result<double>& scale) {
  if (!logical.ok()) return logical;
  if (!scale.ok()) return scale.error();
  return std::pair{to_pixel(logical->first * *scale), to_pixel(logical->second * *scale)};
}

void log_shown(const shell::Window& w) {
  const auto scale = w.scale_factor();
  log::info(kTarget, "Dictation indicator shown (visible={}, position={}, size={}, title={}, url={})",
            query_text(w.is_visible()), query_text(scaled(w.position(), scale)),
            query_text(scaled(w.inner_size(), scale)), query_text(w.title()), query_text(w.url()));
}

}  // namespace

bool is_dictation_indicator_enabled(const shell::App& app) {
  auto store = open_config_store(app);
  if (!store.ok()) return true;
  const auto v = (*store)->get(kEnabledKey);
  return !(v && v->is_boolean()) || v->get<bool>();
}

std::pair<int, int> indicator_position_on(const shell::Monitor& m) {
  const double f = m.scale_factor;
  const double x = m.x + (m.width - kIndicatorWidth * f) / 2.0;
  const double y = m.y + m.height - kIndicatorHeight * f - kIndicatorBottomMargin * f;
  return {to_pixel(x), to_pixel(y)};
}

Result<std::optional<std::pair<int, int>>> choose_indicator_position(const IndicatorPlacementInput& in) {
  if (!in.pointer) return Error("the pointer position is not known");
  const auto& monitor = in.monitor_at_pointer ? in.monitor_at_pointer : in.primary;
  if (monitor) return std::optional{indicator_position_on(*monitor)};
  if (!in.main_position) return std::optional<std::pair<int, int>>();
  if (!in.main_position->ok()) return in.main_position->error();
  return std::optional{**in.main_position};
}

Status position_dictation_indicator(const shell::App& app, const shell::Window& window) {
  IndicatorPlacementInput in;
  in.pointer = shell::cursor_position();
  if (in.pointer) {
    if (auto m = shell::monitor_at_point(in.pointer->first, in.pointer->second)) {
      in.monitor_at_pointer = to_physical(*m);
    }
    if (!in.monitor_at_pointer) {
      if (auto m = shell::primary_monitor()) in.primary = to_physical(*m);
    }
  }
  std::optional<shell::Window> main;
  if (!in.monitor_at_pointer && !in.primary) {
    main = app.get_window(kMainLabel);
    if (main) in.main_position = main->position();
  }
  const auto chosen = NEMBROSA_TRY(choose_indicator_position(in));
  if (!chosen) return {};
  // The main window's position is taken over as it is, in the units it came in.
  if (main) return window.set_position(chosen->first, chosen->second);
  const double scale = NEMBROSA_TRY(window.scale_factor());
  return window.set_position(to_pixel(chosen->first / scale), to_pixel(chosen->second / scale));
}

Result<shell::Window> create_dictation_indicator_window(const shell::App& app) {
  auto o = shell::overlay_window_options(std::string(kIndicatorLabel), "index.html?window=dictation-indicator",
                                         kIndicatorWidth, kIndicatorHeight);
  o.title = "Nembrosa Daverizezi";
  o.visible = true;
  auto window = NEMBROSA_TRY(app.create_window(o));
  NEMBROSA_TRY(window.on_page_load(
      [app](shell::PageLoad kind, const std::string& url) { on_page_load(app, kind, url); }));
  NEMBROSA_TRY(window.set_size(kIndicatorWidth, kIndicatorHeight));
  NEMBROSA_TRY(window.set_ignore_cursor_events(true));
  NEMBROSA_TRY(position_dictation_indicator(app, window));
  return window;
}

void init_dictation_indicator(const shell::App& app) {
  const bool enabled = is_dictation_indicator_enabled(app);
  log::info(kTarget, "Initializing dictation indicator (enabled={})", enabled);
  if (!enabled || app.get_window(kIndicatorLabel)) return;
  if (auto w = create_dictation_indicator_window(app); w.ok()) {
    log::info(kTarget, "Dictation indicator window initialized hidden");
  } else {
    log::error(kTarget, "Could not initialize dictation indicator: {}", w.error().short_form());
  }
}

Status show_dictation_indicator(const shell::App& app, DictationIndicatorPayload state) {
  log::info(kTarget, "Showing dictation indicator: status={}, session={}", state.status, state.session_id);
  if (!is_dictation_indicator_enabled(app)) {
    log::info(kTarget, "Dictation indicator show skipped because it is disabled");
    return {};
  }
  auto rt = runtime(app);
  if (!rt) return Error("the dictation indicator state is not registered");
  const std::string payload = shell::write_json(to_json(state));
  {
    std::lock_guard lock(rt->mutex);
    rt->payload = std::move(state);
  }
  std::optional<shell::Window> window = app.get_window(kIndicatorLabel);
  if (!window) window = NEMBROSA_TRY(create_dictation_indicator_window(app));
  NEMBROSA_TRY(window->set_size(kIndicatorWidth, kIndicatorHeight));
  if (auto s = position_dictation_indicator(app, *window); !s.ok()) {
    log::error(kTarget, "Could not position dictation indicator: {}", s.error().short_form());
  }
  NEMBROSA_TRY(window->show());
  app.emit_json_text("dictation-indicator-state", payload);
  log_shown(*window);
  return {};
}

Status hide_dictation_indicator(const shell::App& app, std::uint64_t session_id) {
  log::info(kTarget, "Hiding dictation indicator: session={}", session_id);
  auto rt = runtime(app);
  if (!rt) return Error("the dictation indicator state is not registered");
  std::lock_guard lock(rt->mutex);
  // A hide for an older session, arriving after a newer session's show, changes nothing.
  if (!rt->payload || rt->payload->session_id != session_id) return {};
  rt->payload.reset();
  if (auto w = app.get_window(kIndicatorLabel)) return w->hide();
  return {};
}

Status set_dictation_indicator_enabled(const shell::App& app, bool enabled) {
  auto store = NEMBROSA_TRY(open_config_store(app));
  store->set(std::string(kEnabledKey), enabled);
  NEMBROSA_TRY(store->save());
  if (enabled) {
    if (!app.get_window(kIndicatorLabel)) NEMBROSA_TRY(create_dictation_indicator_window(app));
    return {};
  }
  if (auto rt = runtime(app)) {
    std::lock_guard lock(rt->mutex);
    rt->payload.reset();
  }
  if (auto w = app.get_window(kIndicatorLabel)) return w->close();
  return {};
}

}  // namespace nembrosa

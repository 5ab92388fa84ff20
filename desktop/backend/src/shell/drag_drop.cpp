#include "drag_drop.hpp"

#include "core/logging.hpp"
#include "app_inner.hpp"
#include "uri_list.hpp"

namespace nembrosa::shell {

namespace {

constexpr std::string_view kTarget = "nembrosa_daverizezi::shell::drag_drop";
// A source that never hands over the dropped data: the page's "enter" is undone.
constexpr guint kDropDataTimeoutSeconds = 10;

// One drag over one window, from the first motion to the leave or the drop.
struct DragState {
  std::weak_ptr<AppInner> app;
  std::string label;
  GdkDragContext* context = nullptr;  // held while the drag is over the window
  enum class Phase { Asking, Entered, Refused } phase = Phase::Asking;
  bool dropping = false;
  guint motion_time = 0;
  guint leave_source = 0;
  guint drop_timeout = 0;

  ~DragState() { reset(); }

  void reset() {
    if (leave_source != 0) g_source_remove(leave_source);
    if (drop_timeout != 0) g_source_remove(drop_timeout);
    leave_source = drop_timeout = 0;
    if (context != nullptr) g_object_unref(context);
    context = nullptr;
    phase = Phase::Asking;
    dropping = false;
  }

  void deliver(std::string_view event, const std::string& payload) const {
    auto inner = app.lock();
    if (!inner) return;
    if (WindowImpl* w = inner->window(label)) inner->deliver_to_page(*w, event, payload);
  }

  // The page saw "enter" for this drag, which now ends without a drop.
  void end_without_drop() {
    if (phase == Phase::Entered) deliver(kDragLeaveEvent, "null");
    reset();
  }
};

std::string paths_payload(const std::vector<std::string>& paths) {
  return write_json(nlohmann::json{{"paths", paths}});
}

// Copy is what a drop means here; a source that only moves or links gets its own choice.
GdkDragAction drop_action(GdkDragContext* context) {
  const GdkDragAction offered = gdk_drag_context_get_actions(context);
  if ((offered & GDK_ACTION_COPY) != 0) return GDK_ACTION_COPY;
  return gdk_drag_context_get_suggested_action(context);
}

std::vector<std::string> read_paths(GtkSelectionData* selection, const std::string& label) {
  const gint length = gtk_selection_data_get_length(selection);
  if (length <= 0) return {};
  const guchar* data = gtk_selection_data_get_data(selection);
  auto out = paths_from_uri_list(
      std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length)), g_get_host_name());
  if (!out.ok()) {
    log::warn(kTarget, "drop on {} refused: {}", label, out.error().short_form());
    return {};
  }
  if (out->skipped > 0) {
    log::info(kTarget, "drop on {}: {} entries were not local files or were left out", label, out->skipped);
  }
  return std::move(out->paths);
}

gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto* s = static_cast<DragState*>(data);
  const GdkAtom target = gtk_drag_dest_find_target(widget, context, nullptr);
  if (target == GDK_NONE) return FALSE;  // not files: GTK refuses it
  if (s->context != context) {
    // A new drag (or the old one back after its leave).
    s->end_without_drop();
    s->context = GDK_DRAG_CONTEXT(g_object_ref(context));
    s->motion_time = time;
    gtk_drag_get_data(widget, context, target, time);
    return TRUE;  // the status follows with the data
  }
  if (s->leave_source != 0) {
    g_source_remove(s->leave_source);
    s->leave_source = 0;
  }
  s->motion_time = time;
  switch (s->phase) {
    case DragState::Phase::Asking:
      break;
    case DragState::Phase::Entered:
      gdk_drag_status(context, drop_action(context), time);
      break;
    case DragState::Phase::Refused:
      gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
      break;
  }
  return TRUE;
}

gboolean leave_now(gpointer data) {
  auto* s = static_cast<DragState*>(data);
  s->leave_source = 0;
  s->end_without_drop();
  return G_SOURCE_REMOVE;
}

// GTK sends a leave just before every drop, in the same event: the leave only
// counts if no drop follows before the main loop idles.
void on_leave(GtkWidget*, GdkDragContext* context, guint, gpointer data) {
  auto* s = static_cast<DragState*>(data);
  if (context != s->context || s->dropping || s->leave_source != 0) return;
  s->leave_source = g_idle_add(leave_now, s);
}

gboolean drop_timed_out(gpointer data) {
  auto* s = static_cast<DragState*>(data);
  s->drop_timeout = 0;
  log::warn(kTarget, "drop on {}: the source sent no data in {} s", s->label, kDropDataTimeoutSeconds);
  if (s->context != nullptr) gtk_drag_finish(s->context, FALSE, FALSE, GDK_CURRENT_TIME);
  s->end_without_drop();
  return G_SOURCE_REMOVE;
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto* s = static_cast<DragState*>(data);
  if (s->leave_source != 0) {
    g_source_remove(s->leave_source);
    s->leave_source = 0;
  }
  const GdkAtom target = gtk_drag_dest_find_target(widget, context, nullptr);
  if (target == GDK_NONE) {
    gtk_drag_finish(context, FALSE, FALSE, time);
    s->end_without_drop();
    return TRUE;
  }
  if (s->context != context) {
    s->end_without_drop();
    s->context = GDK_DRAG_CONTEXT(g_object_ref(context));
  }
  s->dropping = true;
  s->drop_timeout = g_timeout_add_seconds(kDropDataTimeoutSeconds, drop_timed_out, s);
  gtk_drag_get_data(widget, context, target, time);
  return TRUE;
}

void on_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                      guint time, gpointer data) {
  auto* s = static_cast<DragState*>(data);
  if (context != s->context) return;  // an answer for a drag that has ended
  std::vector<std::string> paths = read_paths(selection, s->label);
  if (s->dropping) {
    gtk_drag_finish(context, paths.empty() ? FALSE : TRUE, FALSE, time);
    if (paths.empty()) {
      s->end_without_drop();
      return;
    }
    log::debug(kTarget, "{} paths dropped on {}", paths.size(), s->label);
    s->deliver(kDragDropEvent, paths_payload(paths));
    s->reset();
    return;
  }
  if (s->phase != DragState::Phase::Asking) return;
  if (paths.empty()) {
    s->phase = DragState::Phase::Refused;
    gdk_drag_status(context, static_cast<GdkDragAction>(0), s->motion_time);
    return;
  }
  s->phase = DragState::Phase::Entered;
  gdk_drag_status(context, drop_action(context), s->motion_time);
  s->deliver(kDragEnterEvent, paths_payload(paths));
}

}  // namespace

void accept_file_drops(const std::shared_ptr<AppInner>& app, WindowImpl& w) {
  // The web view is a drag destination of its own, which would open a dropped
  // file as a page or hand it to the page's DOM: it is one no more.
  gtk_drag_dest_unset(GTK_WIDGET(w.view));
  static const GtkTargetEntry kTargets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  gtk_drag_dest_set(w.window, static_cast<GtkDestDefaults>(0), kTargets, G_N_ELEMENTS(kTargets),
                    static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_MOVE | GDK_ACTION_LINK));
  auto* state = new DragState{app, w.label};
  g_object_set_data_full(G_OBJECT(w.window), "nembrosa-drag-state", state,
                         [](gpointer p) { delete static_cast<DragState*>(p); });
  g_signal_connect(w.window, "drag-motion", G_CALLBACK(on_motion), state);
  g_signal_connect(w.window, "drag-leave", G_CALLBACK(on_leave), state);
  g_signal_connect(w.window, "drag-drop", G_CALLBACK(on_drop), state);
  g_signal_connect(w.window, "drag-data-received", G_CALLBACK(on_data_received), state);
}

}  // namespace nembrosa::shell

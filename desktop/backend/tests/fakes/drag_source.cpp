// A window to drag files from, as a file manager offers them: pressing the
// mouse on it and moving starts a drag offering text/uri-list for the paths on
// the command line (an argument with "://" is passed on as a URI unchanged).
// It prints "ready" once shown and "end <status>" (dropped, failed) after each drag.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::vector<std::string> g_uris;
bool g_failed = false;

void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* selection, guint, guint, gpointer) {
  std::vector<gchar*> uris;
  for (auto& u : g_uris) uris.push_back(u.data());
  uris.push_back(nullptr);
  gtk_selection_data_set_uris(selection, uris.data());
}

void on_begin(GtkWidget*, GdkDragContext*, gpointer) { g_failed = false; }

gboolean on_failed(GtkWidget*, GdkDragContext*, GtkDragResult, gpointer) {
  g_failed = true;
  return TRUE;  // no snap-back animation
}

void on_end(GtkWidget*, GdkDragContext*, gpointer) {
  std::printf("end %s\n", g_failed ? "failed" : "dropped");
  std::fflush(stdout);
}

gboolean on_mapped(GtkWidget*, GdkEvent*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: drag_source PATH|URI...\n");
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.find("://") != std::string::npos) {
      g_uris.push_back(arg);
      continue;
    }
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(argv[i], nullptr, &error);
    if (uri == nullptr) {
      std::fprintf(stderr, "drag_source: %s: %s\n", argv[i], error->message);
      return 2;
    }
    g_uris.emplace_back(uri);
    g_free(uri);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag-source");
  gtk_window_set_default_size(GTK_WINDOW(window), 240, 160);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("drag me"));
  gtk_container_add(GTK_CONTAINER(window), box);
  static const GtkTargetEntry kTargets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, kTargets, 1,
                      static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_MOVE));
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_data_get), nullptr);
  g_signal_connect(box, "drag-begin", G_CALLBACK(on_begin), nullptr);
  g_signal_connect(box, "drag-failed", G_CALLBACK(on_failed), nullptr);
  g_signal_connect(box, "drag-end", G_CALLBACK(on_end), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

// A window to type into: one text view that takes the focus, whose text is
// written to the file named by the first argument after every change
// (replaced whole, so a reader never sees half a write).
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string g_out;

void on_changed(GtkTextBuffer* buffer, gpointer) {
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
  const std::string tmp = g_out + ".tmp";
  if (FILE* f = std::fopen(tmp.c_str(), "wb")) {
    std::fputs(text, f);
    std::fclose(f);
    std::rename(tmp.c_str(), g_out.c_str());
  }
  g_free(text);
}

// A busy machine's client, slow to get to its events: with
// NEMBROSA_TYPE_TARGET_STALL_MS set, the first non-ASCII key holds this
// window that long before it takes it (and the keys after it).
int g_stall_ms = 0;

gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer) {
  if (g_stall_ms > 0 && gdk_keyval_to_unicode(event->keyval) >= 0x80) {
    g_usleep(static_cast<gulong>(g_stall_ms) * 1000);
    g_stall_ms = 0;
  }
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: type_target OUTPUT_FILE\n");
    return 2;
  }
  g_out = argv[1];
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "type-target");
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 200);
  GtkWidget* view = gtk_text_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  if (const char* stall = g_getenv("NEMBROSA_TYPE_TARGET_STALL_MS")) g_stall_ms = std::atoi(stall);
  g_signal_connect(view, "key-press-event", G_CALLBACK(on_key_press), nullptr);
  g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), "changed", G_CALLBACK(on_changed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
  on_changed(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), nullptr);  // the file exists once we run
  gtk_main();
  return 0;
}

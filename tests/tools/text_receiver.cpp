// A GTK text view for the X11 tests: it takes the keyboard focus when shown and writes its whole
// text to OUT (temp file + rename) after every change, and writes OUT.ready once focused.
//   text_receiver OUT [--paste-delay-ms=N] [--ignore-paste] [--key-delay-ms=N]
// --paste-delay-ms answers Ctrl+V by asking for the clipboard N ms later (a slow application);
// --ignore-paste swallows Ctrl+V (as a terminal does); --key-delay-ms reads each key event N ms
// late (a busy application: it looks the key up under the keyboard map of that later moment).
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string g_out;
int g_paste_delay_ms = -1;
int g_key_delay_ms = 0;
bool g_ignore_paste = false;
GtkTextView* g_view = nullptr;

void write_whole(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  std::rename(tmp.c_str(), path.c_str());
}

void on_changed(GtkTextBuffer* buf, gpointer) {
  GtkTextIter a, b;
  gtk_text_buffer_get_bounds(buf, &a, &b);
  gchar* text = gtk_text_buffer_get_text(buf, &a, &b, TRUE);
  write_whole(g_out, text);
  g_free(text);
}

void paste_now(GtkClipboard*, const gchar* text, gpointer) {
  if (text) gtk_text_buffer_insert_at_cursor(gtk_text_view_get_buffer(g_view), text, -1);
}

gboolean on_key(GtkWidget*, GdkEventKey* ev, gpointer) {
  const bool ctrl_v =
      (ev->state & GDK_CONTROL_MASK) && gdk_keyval_to_lower(ev->keyval) == GDK_KEY_v;
  if (!ctrl_v) return FALSE;
  if (g_ignore_paste) return TRUE;
  if (g_paste_delay_ms < 0) return FALSE;
  g_timeout_add(
      g_paste_delay_ms,
      [](gpointer) -> gboolean {
        gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), paste_now, nullptr);
        return G_SOURCE_REMOVE;
      },
      nullptr);
  return TRUE;
}

// Runs as GDK reads each X event, before it looks keys up.
GdkFilterReturn slow_keys(GdkXEvent* xevent, GdkEvent*, gpointer) {
  const int type = static_cast<XEvent*>(xevent)->type;
  if (type == KeyPress || type == KeyRelease || type == GenericEvent)
    g_usleep(static_cast<gulong>(g_key_delay_ms) * 1000);
  return GDK_FILTER_CONTINUE;
}

gboolean on_map(GtkWidget* w, GdkEvent*, gpointer) {
  GdkWindow* win = gtk_widget_get_window(w);
  XSetInputFocus(GDK_WINDOW_XDISPLAY(win), GDK_WINDOW_XID(win), RevertToParent, CurrentTime);
  gtk_widget_grab_focus(GTK_WIDGET(g_view));
  XSync(GDK_WINDOW_XDISPLAY(win), False);
  g_timeout_add(
      100,
      [](gpointer) -> gboolean {
        write_whole(g_out + ".ready", "1");
        return G_SOURCE_REMOVE;
      },
      nullptr);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 2) return 2;
  g_out = argv[1];
  for (int i = 2; i < argc; ++i) {
    if (std::strncmp(argv[i], "--paste-delay-ms=", 17) == 0)
      g_paste_delay_ms = std::atoi(argv[i] + 17);
    if (std::strcmp(argv[i], "--ignore-paste") == 0) g_ignore_paste = true;
    if (std::strncmp(argv[i], "--key-delay-ms=", 15) == 0) g_key_delay_ms = std::atoi(argv[i] + 15);
  }
  if (g_key_delay_ms > 0) gdk_window_add_filter(nullptr, slow_keys, nullptr);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 400, 300);
  g_view = GTK_TEXT_VIEW(gtk_text_view_new());
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(g_view));
  g_signal_connect(gtk_text_view_get_buffer(g_view), "changed", G_CALLBACK(on_changed), nullptr);
  g_signal_connect(g_view, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(win, "map-event", G_CALLBACK(on_map), nullptr);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  write_whole(g_out, "");
  gtk_widget_show_all(win);
  gtk_main();
}

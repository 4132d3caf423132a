// A GTK text view for the X11 tests: it takes the keyboard focus when shown and writes its whole
// text to OUT (temp file + rename) after every change, and writes OUT.ready once focused.
//   text_receiver OUT [--paste-delay-ms=N] [--ignore-paste] [--key-delay-ms=N]
//                     [--paste-elsewhere] [--frame]
// --paste-delay-ms answers Ctrl+V by asking for the clipboard N ms later (a slow application);
// --ignore-paste swallows Ctrl+V (as a terminal does); --key-delay-ms reads each key event N ms
// late (a busy application: it looks the key up under the keyboard map of that later moment);
// --paste-elsewhere fetches the clipboard over a second X connection of its own (as Wine's
// clipboard process or some toolkits do); --frame puts the window inside a frame made by another
// client and focuses the frame, with the pointer over the window (as some window managers do).
#include <X11/Xatom.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string g_out;
int g_paste_delay_ms = -1;
int g_key_delay_ms = 0;
bool g_ignore_paste = false;
bool g_paste_elsewhere = false;
GtkTextView* g_view = nullptr;
Display* g_wm = nullptr;  // --frame: the window manager's connection
Window g_frame = 0;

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

// The clipboard's UTF-8 text fetched over a connection of its own, closed afterwards (5 s at
// most).
void paste_over_second_connection() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const Atom prop = XInternAtom(d, "MM_PASTED", False);
  XConvertSelection(d, XInternAtom(d, "CLIPBOARD", False), XInternAtom(d, "UTF8_STRING", False),
                    prop, w, CurrentTime);
  XFlush(d);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    if (XPending(d) == 0) {
      pollfd pfd{ConnectionNumber(d), POLLIN, 0};
      (void)poll(&pfd, 1, 20);
      continue;
    }
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type != SelectionNotify) continue;
    if (ev.xselection.property != None) {
      Atom type;
      int format;
      unsigned long n, after;
      unsigned char* data = nullptr;
      XGetWindowProperty(d, w, prop, 0, 1 << 20, True, AnyPropertyType, &type, &format, &n, &after,
                         &data);
      if (data) {
        paste_now(nullptr, reinterpret_cast<const gchar*>(data), nullptr);
        XFree(data);
      }
    }
    break;
  }
  XCloseDisplay(d);
}

gboolean on_key(GtkWidget*, GdkEventKey* ev, gpointer) {
  const bool ctrl_v =
      (ev->state & GDK_CONTROL_MASK) && gdk_keyval_to_lower(ev->keyval) == GDK_KEY_v;
  if (!ctrl_v) return FALSE;
  if (g_ignore_paste) return TRUE;
  if (g_paste_delay_ms < 0 && !g_paste_elsewhere) return FALSE;
  g_timeout_add(
      g_paste_delay_ms < 0 ? 0 : g_paste_delay_ms,
      [](gpointer) -> gboolean {
        if (g_paste_elsewhere)
          paste_over_second_connection();
        else
          gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), paste_now,
                                     nullptr);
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
  if (g_wm) {
    // Keys go to the window under the pointer when it lies inside the focused frame.
    XSetInputFocus(g_wm, g_frame, RevertToParent, CurrentTime);
    XWarpPointer(g_wm, None, GDK_WINDOW_XID(win), 0, 0, 0, 0, 20, 20);
    XSync(g_wm, False);
  } else {
    XSetInputFocus(GDK_WINDOW_XDISPLAY(win), GDK_WINDOW_XID(win), RevertToParent, CurrentTime);
  }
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
    if (std::strcmp(argv[i], "--paste-elsewhere") == 0) g_paste_elsewhere = true;
    if (std::strcmp(argv[i], "--frame") == 0) g_wm = XOpenDisplay(nullptr);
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
  if (g_wm) {
    g_frame = XCreateSimpleWindow(g_wm, DefaultRootWindow(g_wm), 0, 0, 440, 340, 0, 0, 0);
    XMapWindow(g_wm, g_frame);
    XSync(g_wm, False);
    gtk_widget_realize(win);
    GdkWindow* gw = gtk_widget_get_window(win);
    XReparentWindow(GDK_WINDOW_XDISPLAY(gw), GDK_WINDOW_XID(gw), g_frame, 10, 10);
    XSync(GDK_WINDOW_XDISPLAY(gw), False);
  }
  gtk_widget_show_all(win);
  gtk_main();
}

#include "x11/gtk_clipboard.hpp"

#include <X11/Xlib-xcb.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <xcb/xcb.h>

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

namespace x11 {

namespace {

// One call handed to the main thread by a caller that waits a bounded time for the main thread to
// take it. A caller that gave up marks it abandoned, and the main thread then does nothing: a
// late task must not put the dictation on the clipboard after the paste was given up.
template <class T>
struct Call {
  std::mutex mu;
  std::condition_variable cv;
  bool taken = false;
  bool abandoned = false;
  std::optional<T> value;

  // Main thread: whether to go ahead.
  bool take() {
    std::lock_guard lk(mu);
    if (abandoned) return false;
    taken = true;
    return true;
  }
  void set(T v) {
    {
      std::lock_guard lk(mu);
      value = std::move(v);
    }
    cv.notify_all();
  }
  // Waits up to `timeout` for the answer, or, when `finish_once_taken`, up to `timeout` for the
  // main thread to take the call and then until it has answered (its part is short). None: given
  // up, and the call is abandoned.
  std::optional<T> wait(std::chrono::milliseconds timeout, bool finish_once_taken) {
    std::unique_lock lk(mu);
    const bool in_time =
        cv.wait_for(lk, timeout, [&] { return value.has_value() || (finish_once_taken && taken); });
    if (!in_time) {
      abandoned = true;
      return std::nullopt;
    }
    cv.wait(lk, [&] { return value.has_value(); });
    return value;
  }
};

constexpr std::chrono::milliseconds kMainThreadWait{500};

// Who asked for the text GTK is handing over now (main thread). A SelectionRequest from another
// client is the event GTK is dispatching; a request from this process (one of our own windows
// pasting) GTK serves in-process, with no event, and it is told by the resource-id base of our own
// connection, so that it reads as coming from our windows' client.
uint64_t current_requestor(GtkClipboard* cb) {
  uint64_t out = 0;
  GdkEvent* ev = gtk_get_current_event();
  if (ev && ev->type == GDK_SELECTION_REQUEST) {
    if (ev->selection.requestor) out = GDK_WINDOW_XID(ev->selection.requestor);
  } else {
    Display* d = GDK_DISPLAY_XDISPLAY(gtk_clipboard_get_display(cb));
    out = xcb_get_setup(XGetXCBConnection(d))->resource_id_base;
  }
  if (ev) gdk_event_free(ev);
  return out;
}

// The offer, owned by GTK from `gtk_clipboard_set_with_data` until its clear callback.
struct OfferRef {
  std::shared_ptr<platform::ClipboardOffer> offer;
};

void get_text(GtkClipboard* cb, GtkSelectionData* data, guint, gpointer user) {
  auto* ref = static_cast<OfferRef*>(user);
  const std::string& text = ref->offer->text();
  gtk_selection_data_set_text(data, text.data(), static_cast<gint>(text.size()));
  ref->offer->note_served(current_requestor(cb));
}

void clear_text(GtkClipboard*, gpointer user) {
  auto* ref = static_cast<OfferRef*>(user);
  ref->offer->note_lost();
  delete ref;
}

// Main thread: makes `offer` the clipboard's content, storable by a clipboard manager (so it
// survives our exit).
bool set_clipboard(const std::shared_ptr<platform::ClipboardOffer>& offer) {
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  static const GtkTargetEntry kTargets[] = {
      {const_cast<gchar*>("UTF8_STRING"), 0, 0},
      {const_cast<gchar*>("text/plain;charset=utf-8"), 0, 0},
      {const_cast<gchar*>("STRING"), 0, 0},
      {const_cast<gchar*>("TEXT"), 0, 0},
      {const_cast<gchar*>("text/plain"), 0, 0},
  };
  auto* ref = new OfferRef{offer};
  if (!gtk_clipboard_set_with_data(cb, kTargets, G_N_ELEMENTS(kTargets), get_text, clear_text,
                                   ref)) {
    delete ref;
    return false;
  }
  gtk_clipboard_set_can_store(cb, nullptr, 0);
  return true;
}

// The paste whose user's text has not been put back yet (main thread only): the offer on the
// clipboard and that text.
struct PutBack {
  std::shared_ptr<platform::ClipboardOffer> offer;
  std::string text;
};
std::optional<PutBack> g_put_back;

// Main thread: `text` goes back on the clipboard unless `current` has lost it meanwhile (a text
// another application put there since is kept).
void put_back(const std::shared_ptr<platform::ClipboardOffer>& current, const std::string& text) {
  if (g_put_back && g_put_back->offer == current) g_put_back.reset();
  if (current->owned()) (void)set_clipboard(std::make_shared<platform::ClipboardOffer>(text));
}

}  // namespace

Result<std::optional<std::string>> GtkClipboardText::read_text(std::chrono::milliseconds timeout) {
  using Text = std::optional<std::string>;
  auto call = std::make_shared<Call<Text>>();
  post_main_([call] {
    if (!call->take()) return;
    auto* keep = new std::shared_ptr<Call<Text>>(call);
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, const gchar* text, gpointer user) {
          auto* c = static_cast<std::shared_ptr<Call<Text>>*>(user);
          (*c)->set(text ? Text(text) : std::nullopt);
          delete c;
        },
        keep);
  });
  // The owner answers in its own time (it may be another, slow application): the whole read is
  // bounded, and an answer that comes later is dropped.
  auto v = call->wait(timeout, false);
  if (!v) return fail(fmt::format("no answer within {} ms", timeout.count()));
  return *v;
}

Result<std::shared_ptr<platform::ClipboardOffer>> GtkClipboardText::offer_text(
    std::string text, std::optional<std::string> put_back) {
  auto offer = std::make_shared<platform::ClipboardOffer>(std::move(text));
  auto call = std::make_shared<Call<bool>>();
  post_main_([offer, call, put_back = std::move(put_back)]() mutable {
    if (!call->take()) return;
    const bool set = set_clipboard(offer);
    if (set && put_back)
      g_put_back = PutBack{offer, std::move(*put_back)};
    else if (set)
      g_put_back.reset();
    call->set(set);
  });
  auto ok = call->wait(kMainThreadWait, true);
  if (!ok) return fail("the main thread did not answer within 500 ms");
  if (!*ok) return fail("the display refused the clipboard");
  return offer;
}

void GtkClipboardText::restore_text(std::shared_ptr<platform::ClipboardOffer> current,
                                    std::string text) {
  post_main_([current = std::move(current), text = std::move(text)] { put_back(current, text); });
}

void hand_over_clipboard() {
  // A paste still waiting for its target (or its put-back still queued behind this exit) is cut
  // short: the user's text goes back first, and the later put-back finds the offer gone.
  if (g_put_back) {
    const PutBack pending = *g_put_back;
    put_back(pending.offer, pending.text);
  }
  // GTK hands what we own to a running clipboard manager (and waits for it); without a manager,
  // or when the clipboard is another application's, it does nothing.
  gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
}

}  // namespace x11

#include "x11/gtk_clipboard.hpp"

#include <gtk/gtk.h>

#include <condition_variable>
#include <mutex>

namespace x11 {

namespace {

// One answer handed from the main thread to a waiting caller, which may have given up already.
template <class T>
struct Answer {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  void set(T v) {
    {
      std::lock_guard lk(mu);
      value = std::move(v);
    }
    cv.notify_all();
  }
  std::optional<T> wait(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, timeout, [&] { return value.has_value(); });
    return value;
  }
};

constexpr std::chrono::milliseconds kMainThreadWait{500};

// The offer, owned by GTK from `gtk_clipboard_set_with_data` until its clear callback.
struct OfferRef {
  std::shared_ptr<platform::ClipboardOffer> offer;
};

void get_text(GtkClipboard*, GtkSelectionData* data, guint, gpointer user) {
  auto* ref = static_cast<OfferRef*>(user);
  const std::string& text = ref->offer->text();
  gtk_selection_data_set_text(data, text.data(), static_cast<gint>(text.size()));
  ref->offer->note_served();
}

void clear_text(GtkClipboard*, gpointer user) {
  auto* ref = static_cast<OfferRef*>(user);
  ref->offer->note_lost();
  delete ref;
}

}  // namespace

std::optional<std::string> GtkClipboardText::read_text(std::chrono::milliseconds timeout) {
  auto answer = std::make_shared<Answer<std::optional<std::string>>>();
  post_main_([answer] {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    auto* keep = new std::shared_ptr<Answer<std::optional<std::string>>>(answer);
    gtk_clipboard_request_text(
        cb,
        [](GtkClipboard*, const gchar* text, gpointer user) {
          auto* a = static_cast<std::shared_ptr<Answer<std::optional<std::string>>>*>(user);
          (*a)->set(text ? std::optional<std::string>(text) : std::nullopt);
          delete a;
        },
        keep);
  });
  auto v = answer->wait(timeout);
  return v ? *v : std::nullopt;
}

Result<std::shared_ptr<platform::ClipboardOffer>> GtkClipboardText::offer_text(std::string text) {
  auto offer = std::make_shared<platform::ClipboardOffer>(std::move(text));
  auto answer = std::make_shared<Answer<bool>>();
  post_main_([offer, answer] {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    static const GtkTargetEntry kTargets[] = {
        {const_cast<gchar*>("UTF8_STRING"), 0, 0},
        {const_cast<gchar*>("text/plain;charset=utf-8"), 0, 0},
        {const_cast<gchar*>("STRING"), 0, 0},
        {const_cast<gchar*>("TEXT"), 0, 0},
        {const_cast<gchar*>("text/plain"), 0, 0},
    };
    auto* ref = new OfferRef{offer};
    const bool ok = gtk_clipboard_set_with_data(cb, kTargets, G_N_ELEMENTS(kTargets), get_text,
                                                clear_text, ref);
    if (!ok) delete ref;
    answer->set(ok);
  });
  auto ok = answer->wait(kMainThreadWait);
  if (!ok) return fail("the main thread did not answer within 500 ms");
  if (!*ok) return fail("the display refused the clipboard");
  return offer;
}

}  // namespace x11

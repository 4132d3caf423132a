// The page-call round trip as both the desktop shell and its bare WebKitGTK peer measure it: the
// main page sends `kRoundTrips` "get_status" calls one after the other, and the time of each
// call's arrival at the page's message handler is taken by a GLib emission hook on the handler's
// signal (the same hook in both programs, before either one's own handler). The gaps between
// arrivals are one full round trip each: page timers are 1 ms coarse, the handler's clock is not.
// Main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace bench_loop {

inline constexpr int kRoundTrips = 2000;
// Each call carries its number, so the page's own "get_status" calls are not counted.
inline constexpr std::string_view kCallPrefix =
    R"({"kind":"invoke","cmd":"get_status","args":{"round":)";

inline std::vector<std::chrono::steady_clock::time_point>& arrivals() {
  static std::vector<std::chrono::steady_clock::time_point> a;
  return a;
}

inline gboolean on_emission(GSignalInvocationHint*, guint n, const GValue* values, gpointer) {
  if (n >= 2 && G_VALUE_HOLDS_OBJECT(&values[1])) {
    auto* v = static_cast<JSCValue*>(g_value_get_object(&values[1]));
    if (v && jsc_value_is_string(v)) {
      char* text = jsc_value_to_string(v);
      if (text && std::string_view(text).starts_with(kCallPrefix))
        arrivals().push_back(std::chrono::steady_clock::now());
      g_free(text);
    }
  }
  return TRUE;  // stays installed
}

inline void install_hook() {
  g_type_class_unref(g_type_class_ref(WEBKIT_TYPE_USER_CONTENT_MANAGER));  // its signals exist
  g_signal_add_emission_hook(
      g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER), 0,
      on_emission, nullptr, nullptr);
}

// Runs the calls in `view`'s page; `done` is set when the page's loop has ended.
inline void run(WebKitWebView* view, bool* done) {
  const std::string body =
      "const h = window.webkit.messageHandlers.murmurline;"
      "for (let i = 0; i < " +
      std::to_string(kRoundTrips) +
      "; ++i) {"
      "  const text = '" +
      std::string(kCallPrefix) +
      "' + i + '}}';"
      "  try { await h.postMessage(text); } catch (e) {}"
      "}"
      "return 1;";
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        GError* e = nullptr;
        if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(src), res, &e))
          g_object_unref(v);
        if (e) std::fprintf(stderr, "round trips: %s\n", e->message);
        g_clear_error(&e);
        *static_cast<bool*>(p) = true;
      },
      done);
}

// One JSON line on stdout: {"gaps_us": [...]} between consecutive arrivals.
inline void print_gaps() {
  const auto& a = arrivals();
  std::string out = "{\"calls\": " + std::to_string(a.size()) + ", \"gaps_us\": [";
  for (size_t i = 1; i < a.size(); ++i) {
    if (i > 1) out += ',';
    out += std::to_string(
        std::chrono::duration_cast<std::chrono::nanoseconds>(a[i] - a[i - 1]).count() / 1000.0);
  }
  out += "]}\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// Runs the GLib loop (blocking, as gtk_main does) until `*flag` is set or `seconds` have passed.
inline bool pump_until(const bool* flag, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  const guint tick = g_timeout_add(
      50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!*flag && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return *flag;
}

inline void pump_for(double seconds) {
  const bool never = false;
  pump_until(&never, seconds);
}

}  // namespace bench_loop

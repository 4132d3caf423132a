// The desktop shell's yardstick: a bare WebKitGTK program that opens the same three pages from the
// same page table, as related views in one web context, and answers every page call by echoing
// its text. Nothing else: no back end, no security policy, no single instance.
//
//   shell_peer              runs until killed; prints "[peer] first call from the main page" on
//                           standard error when the main page's first call arrives
//   shell_peer --roundtrip  runs the page-call loop of page_loop.hpp in the main page, prints
//                           the gaps and ends
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "bench/page_loop.hpp"
#include "config/windows.hpp"
#include "web/assets.hpp"

namespace {

bool g_main_called = false;

void on_scheme_request(WebKitURISchemeRequest* req, gpointer) {
  const web::Asset* asset = web::resolve(webkit_uri_scheme_request_get_path(req));
  std::optional<std::string> body = asset ? web::decompress(*asset) : std::nullopt;
  if (!body) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(req, e);
    g_error_free(e);
    return;
  }
  auto* text = new std::string(std::move(*body));
  GBytes* bytes = g_bytes_new_with_free_func(
      text->data(), text->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, text);
  GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(req, in, static_cast<gint64>(g_bytes_get_size(bytes)),
                                   std::string(asset->mime).c_str());
  g_object_unref(in);
  g_bytes_unref(bytes);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer is_main) {
  if (is_main && !g_main_called) {
    g_main_called = true;
    std::fputs("[peer] first call from the main page\n", stderr);
    std::fflush(stderr);
  }
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  const bool roundtrip = argc > 1 && std::string_view(argv[1]) == "--roundtrip";
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("cannot open the X display\n", stderr);
    return 1;
  }
  if (roundtrip) bench_loop::install_hook();
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "murmurline", on_scheme_request, nullptr,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "murmurline");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "murmurline");

  WebKitWebView* main_view = nullptr;
  for (const config::WindowConfig& cfg : config::kWindows) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "murmurline",
                                                                           nullptr);
    const bool is_main = cfg.label == "main";
    g_signal_connect(content, "script-message-with-reply-received::murmurline",
                     G_CALLBACK(on_message), GINT_TO_POINTER(is_main));
    auto* view =
        WEBKIT_WEB_VIEW(main_view ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", main_view,
                                                 "user-content-manager", content, nullptr)
                                  : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                 "user-content-manager", content, nullptr));
    if (!main_view) main_view = view;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), cfg.width, cfg.height);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    gtk_widget_realize(window);
    if (is_main) gtk_widget_show(window);
    const std::string uri = "murmurline://localhost/" + std::string(cfg.url);
    webkit_web_view_load_uri(view, uri.c_str());
  }

  if (!roundtrip) {
    gtk_main();
    return 0;
  }
  bench_loop::pump_until(&g_main_called, 60);
  bench_loop::pump_for(2.0);  // the page's own start-up calls settle
  bool done = false;
  bench_loop::run(main_view, &done);
  bench_loop::pump_until(&done, 120);
  bench_loop::print_gaps();
  std::fflush(stdout);
  _exit(0);
}

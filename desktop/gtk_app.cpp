#include "desktop/gtk_app.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <future>

#include <fmt/format.h>

#include "app_core/dispatch.hpp"
#include "app_core/setup.hpp"
#include "config/app_config.hpp"
#include "config/build_settings.hpp"
#include "desktop/operations.hpp"
#include "desktop/serve.hpp"
#include "desktop/single_instance.hpp"
#include "platform/os_error.hpp"
#include "platform/panic.hpp"
#include "platform/program_path.hpp"
#include "x11/gtk_clipboard.hpp"
#include "x11/hotkey_service.hpp"
#include "x11/injector.hpp"
#include "x11/status_icon.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace desktop {

namespace {

// The one shell of the process (signal handlers of GTK and WebKit carry no C++ context).
GtkApp* g_app = nullptr;

// The window whose page takes dropped files.
constexpr std::string_view kDropWindow = "main";

constexpr const char* kDispatchBody =
    "window.__murmurline && window.__murmurline.dispatch(name, payload)";

std::string or_empty(const char* s) { return s ? s : ""; }

// ---- Serving the pages ------------------------------------------------------------------------

void on_scheme_request(WebKitURISchemeRequest* req, gpointer) {
  std::string uri = or_empty(webkit_uri_scheme_request_get_uri(req));
  auto refuse = [req](const std::string& why) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why.c_str());
    webkit_uri_scheme_request_finish_error(req, e);
    g_error_free(e);
  };
  if (!is_app_uri(uri)) return refuse("unknown host");
  auto r = serve(or_empty(webkit_uri_scheme_request_get_path(req)));
  if (!r) return refuse(r.error());
  auto* body = new std::string(std::move(r->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(resp, 200, "OK");
  webkit_uri_scheme_response_set_content_type(resp, r->mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", r->mime.c_str());
  if (!r->csp.empty())
    soup_message_headers_append(headers, "Content-Security-Policy", r->csp.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Views stay on our pages: navigation elsewhere and new windows are refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
    WebKitURIRequest* req = webkit_navigation_action_get_request(
        webkit_navigation_policy_decision_get_navigation_action(nav));
    if (!is_app_uri(or_empty(webkit_uri_request_get_uri(req)))) {
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
  }
  return FALSE;
}

// What the window shows in place of a page that keeps ending: plain text, no script.
// It fills the window without growing it: a view's natural size follows its page's contents.
constexpr const char* kPageFailedHtml =
    "<!doctype html><meta charset=utf-8><style>html,body{height:100%;margin:0;overflow:hidden}"
    "body{box-sizing:border-box;padding:12px 16px;font:14px/1.4 sans-serif;background:#fff;"
    "color:#222}</style><b>Murmurline cannot show this window.</b><p>Its page stopped several "
    "times in a row. Quit Murmurline and start it again.</p>";

const char* termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "ran out of memory";
    default:
      return "was ended";
  }
}

// A crashed (or killed) web process takes the page with it: load it again, with a growing pause
// when it keeps ending, and not at all once it ended a few times within a minute (a page that
// crashes its process on every load would otherwise be respawned forever).
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer w) {
  auto* win = static_cast<Window*>(w);
  const std::string_view label = win->config->label;
  if (win->page_failed) return;  // the failure text's own process: nothing more to try
  // Events sent now would go nowhere: they wait for the page that comes back.
  win->page_ready = false;
  if (win->reload_source) {
    g_source_remove(win->reload_source);
    win->reload_source = 0;
  }
  const auto delay = reload_delay(win->page_ends, std::chrono::steady_clock::now());
  if (!delay) {
    fmt::print(stderr,
               "[shell] the page of \"{}\" {}, {} times within a minute; not loading it again\n",
               label, termination_text(reason), win->page_ends.size());
    win->page_failed = true;
    webkit_web_view_load_alternate_html(view, kPageFailedHtml, page_uri(win->config->url).c_str(),
                                        nullptr);
    return;
  }
  fmt::print(stderr, "[shell] the page of \"{}\" {}; reloading it in {} ms\n", label,
             termination_text(reason), delay->count());
  win->reload_source = g_timeout_add(
      static_cast<guint>(delay->count()),
      [](gpointer p) -> gboolean {
        auto* again = static_cast<Window*>(p);
        again->reload_source = 0;
        webkit_web_view_load_uri(again->view, page_uri(again->config->url).c_str());
        return G_SOURCE_REMOVE;
      },
      win);
}

// An event sent to a page that has no listeners yet is lost: a dictation made while the main page
// still loads would never reach the library. Events wait for the page, in order, until it says
// its listeners are in place ("events_ready"); a new load starts the wait again.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer w) {
  if (event == WEBKIT_LOAD_STARTED) static_cast<Window*>(w)->page_ready = false;
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
  // Closing only hides; a failure to hide leaves the window as it is.
  gtk_widget_hide(widget);
  return TRUE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer w) {
  auto* win = static_cast<Window*>(w);
  if (!gtk_widget_get_visible(GTK_WIDGET(win->window))) return FALSE;
  int x = 0, y = 0;
  gtk_window_get_position(win->window, &x, &y);
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(win->window));
  x *= scale;
  y *= scale;
  if (x != win->last_x || y != win->last_y) {
    win->last_x = x;
    win->last_y = y;
    g_app->post_main([label = std::string(win->config->label), x, y] {
      g_app->emit_to_page(label, "shell:moved", ojson{{"x", x}, {"y", y}});
    });
  }
  return FALSE;
}

// ---- File drops --------------------------------------------------------------------------------

// Files dragged in from other applications reach the page as events ("shell:drag-over" while they
// are over it, "shell:drop" with their local paths), never as a navigation. The view's own drop
// handling is passed over for every drag that offers a URI list and did not start in this same
// view: a page's drags inside itself stay the page's.
GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

bool is_file_drag(GtkWidget* view, GdkDragContext* ctx) {
  if (gtk_drag_get_source_widget(ctx) == view) return false;
  for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
  return false;
}

// Copy, else link; 0 (refused) when the source offers neither.
GdkDragAction drop_action(GdkDragContext* ctx) {
  const GdkDragAction offered = gdk_drag_context_get_actions(ctx);
  if (offered & GDK_ACTION_COPY) return GDK_ACTION_COPY;
  if (offered & GDK_ACTION_LINK) return GDK_ACTION_LINK;
  return static_cast<GdkDragAction>(0);
}

void set_drag_over(Window& w, bool active) {
  if (w.drag_over == active) return;
  w.drag_over = active;
  g_app->emit_to_page(w.config->label, "shell:drag-over", ojson{{"active", active}});
}

gboolean on_drag_motion(GtkWidget* view, GdkDragContext* ctx, gint, gint, guint time, gpointer w) {
  if (!is_file_drag(view, ctx)) return FALSE;
  // Never a move: the source would delete the user's file once the drop succeeds.
  const GdkDragAction action = drop_action(ctx);
  gdk_drag_status(ctx, action, time);
  if (action) set_drag_over(*static_cast<Window*>(w), true);
  return TRUE;
}

void on_drag_leave(GtkWidget* view, GdkDragContext*, guint, gpointer w) {
  auto* win = static_cast<Window*>(w);
  if (!win->drag_over) return;
  // The view never saw this drag enter: it does not see it leave either.
  g_signal_stop_emission_by_name(view, "drag-leave");
  set_drag_over(*win, false);
}

gboolean on_drag_drop(GtkWidget* view, GdkDragContext* ctx, gint, gint, guint time, gpointer w) {
  if (!is_file_drag(view, ctx)) return FALSE;
  if (!drop_action(ctx)) {
    gtk_drag_finish(ctx, FALSE, FALSE, time);
    return TRUE;
  }
  static_cast<Window*>(w)->drop_pending = true;
  gtk_drag_get_data(view, ctx, uri_list_atom(), time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* view, GdkDragContext* ctx, gint, gint, GtkSelectionData* data,
                           guint, guint time, gpointer w) {
  auto* win = static_cast<Window*>(w);
  if (!win->drop_pending) return;  // the view's own request
  win->drop_pending = false;
  g_signal_stop_emission_by_name(view, "drag-data-received");
  std::vector<std::string> uris;
  if (gchar** list = gtk_selection_data_get_uris(data)) {
    for (gchar** u = list; *u; ++u) uris.emplace_back(*u);
    g_strfreev(list);
  }
  const std::vector<std::string> paths = dropped_paths(uris);
  gtk_drag_finish(ctx, !paths.empty(), FALSE, time);
  set_drag_over(*win, false);
  if (!paths.empty())
    g_app->emit_to_page(win->config->label, "shell:drop", ojson{{"paths", paths}});
}

void accept_file_drops(Window& w) {
  g_signal_connect(w.view, "drag-motion", G_CALLBACK(on_drag_motion), &w);
  g_signal_connect(w.view, "drag-leave", G_CALLBACK(on_drag_leave), &w);
  g_signal_connect(w.view, "drag-drop", G_CALLBACK(on_drag_drop), &w);
  g_signal_connect(w.view, "drag-data-received", G_CALLBACK(on_drag_data_received), &w);
}

// ---- WebDriver (developer builds) ---------------------------------------------------------------

// A session drives the windows that exist: asked for a browsing context, it gets the main view
// (the others are reachable as further window handles). The shell never opens views for it.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer app) {
  Window* w = static_cast<GtkApp*>(app)->window("main");
  return w ? w->view : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer app) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(config::kProductName).c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), app);
}

struct MessageCtx {
  Window* window;
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer w) {
  auto* win = static_cast<Window*>(w);
  webkit_script_message_reply_ref(reply);
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "a call is one JSON text");
    webkit_script_message_reply_unref(reply);
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  std::string s = text ? text : "";
  g_free(text);
  g_app->handle_message(*win, reply, s);
  return TRUE;
}

}  // namespace

Result<fs::path> webview_data_dir() {
  fs::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || *home != '/') return fail("could not resolve the home folder");
    base = fs::path(home) / ".local/share";
  }
  return base / config::kIdentifier / "webview";
}

GtkApp::GtkApp(std::vector<std::string> args, Instance* instance)
    : args_(std::move(args)),
      instance_(instance),
      lock_fd_(instance ? instance->lock_fd() : -1),
      main_id_(std::this_thread::get_id()),
      site_url_(config::build::kSiteUrl) {
  g_app = this;
}

GtkApp::~GtkApp() = default;

Result<fs::path> GtkApp::config_dir() const { return platform::default_config_dir(); }

// ---- The main thread's FIFO -------------------------------------------------------------------

void GtkApp::enqueue(std::function<void()> fn) {
  bool schedule = false;
  {
    std::lock_guard lk(queue_mu_);
    queue_.push_back(std::move(fn));
    if (!drain_scheduled_) schedule = drain_scheduled_ = true;
  }
  if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, &GtkApp::drain, this, nullptr);
}

gboolean GtkApp::drain(gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  // Runs what is queued now; what those tasks queue runs at the next turn, after GTK's events.
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lk(app->queue_mu_);
    batch.swap(app->queue_);
    app->drain_scheduled_ = false;
  }
  app->draining_ = true;
  for (auto& fn : batch) fn();
  app->draining_ = false;
  return G_SOURCE_REMOVE;
}

void GtkApp::enqueue_or_run(std::function<void()> fn) {
  // On the main thread, outside a drain, with nothing queued: everything posted before this has
  // run already, so running it now keeps the order and saves a turn of the loop.
  if (on_main_thread() && !draining_) {
    bool idle = false;
    {
      std::lock_guard lk(queue_mu_);
      idle = queue_.empty();
    }
    if (idle) return fn();
  }
  enqueue(std::move(fn));
}

void GtkApp::post_main(std::function<void()> fn) { enqueue(std::move(fn)); }

void GtkApp::spawn_task(std::function<void()> fn) { rt::spawn("async", std::move(fn)).detach(); }

void GtkApp::run_on_main(const std::function<void()>& fn) {
  if (on_main_thread()) return fn();
  std::promise<void> done;
  enqueue([&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

Status GtkApp::on_main(const std::function<Status()>& fn) {
  Status st;
  run_on_main([&] { st = fn(); });
  return st;
}

// ---- Events -------------------------------------------------------------------------------------

void GtkApp::set_event_sink(std::function<void(std::string_view, const ojson&)> sink) {
  sink_ = std::move(sink);
}

void GtkApp::deliver(std::string_view event, const ojson& payload) {
  if (sink_) sink_(event, payload);
  enqueue([this, name = std::string(event), text = dump_compact(payload)] {
    dispatch_to_pages(name, text, std::nullopt);
  });
}

void GtkApp::emit_to_page(std::string_view label, std::string_view event, const ojson& payload) {
  enqueue([this, name = std::string(event), text = dump_compact(payload),
           label = std::string(label)] { dispatch_to_pages(name, text, label); });
}

namespace {

// Events held for a page that never loads are bounded; the oldest go first.
constexpr size_t kMaxHeldEvents = 1024;

void send_event(WebKitWebView* view, const std::string& event, const std::string& payload_json) {
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "name", "s", event.c_str());
  g_variant_dict_insert(&dict, "payload", "s", payload_json.c_str());
  webkit_web_view_call_async_javascript_function(view, kDispatchBody, -1, g_variant_dict_end(&dict),
                                                 nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

void GtkApp::dispatch_to_pages(const std::string& event, const std::string& payload_json,
                               std::optional<std::string> only_label) {
  for (auto& w : windows_) {
    if (only_label && w->config->label != *only_label) continue;
    if (w->page_ready) {
      send_event(w->view, event, payload_json);
      continue;
    }
    if (w->held_events.size() == kMaxHeldEvents) w->held_events.pop_front();
    w->held_events.emplace_back(event, payload_json);
  }
}

void GtkApp::release_held_events(Window& w) {
  w.page_ready = true;
  while (!w.held_events.empty()) {
    auto [event, payload] = std::move(w.held_events.front());
    w.held_events.pop_front();
    send_event(w.view, event, payload);
  }
}

// ---- Windows ------------------------------------------------------------------------------------

namespace {

// The window icon at the sizes window managers show (16 to 128 pixels), each half the one before,
// the largest first. The 512-pixel picture itself would go to the X server for every window:
// 2 MB each, about 15 ms a window at start-up.
GList* window_icons(const config::Icon& icon) {
  GdkPixbuf* size =
      gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                               icon.height, icon.width * 4, nullptr, nullptr);
  GList* out = nullptr;
  for (int side = icon.width / 2; side >= 16 && size; side /= 2) {
    GdkPixbuf* half =
        gdk_pixbuf_scale_simple(size, side, side * icon.height / icon.width, GDK_INTERP_BILINEAR);
    g_object_unref(size);
    size = half;
    if (size && side <= 128) out = g_list_append(out, g_object_ref(size));
  }
  if (size) g_object_unref(size);
  return out;
}

}  // namespace

Status GtkApp::create_windows() {
  auto data = webview_data_dir();
  if (!data) return fail(data.error());
  std::error_code ec;
  fs::create_directories(*data, ec);
  WebKitWebsiteDataManager* manager =
      webkit_website_data_manager_new("base-data-directory", data->c_str(), "base-cache-directory",
                                      (*data / "cache").c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(context_, std::string(kScheme).c_str(), on_scheme_request,
                                         nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(kScheme).c_str());
  if (automation_) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  const config::Icon* icon = default_icon();
  GList* icons = icon ? window_icons(*icon) : nullptr;
  WebKitWebView* first = nullptr;
  for (const config::WindowConfig& cfg : config::kWindows) {
    auto w = std::make_unique<Window>();
    w->config = &cfg;
    w->content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(w->content, "murmurline",
                                                                           nullptr);
    g_signal_connect(w->content, "script-message-with-reply-received::murmurline",
                     G_CALLBACK(on_script_message), w.get());
    // The overlay and the indicator are related views of the main one: one web process for all.
    // Under WebDriver every view is one the session may drive.
    const gboolean driven = automation_;
    w->view = WEBKIT_WEB_VIEW(
        first ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first, "user-content-manager",
                             w->content, "is-controlled-by-automation", driven, nullptr)
              : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                             w->content, "is-controlled-by-automation", driven, nullptr));
    if (!first) first = w->view;

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    w->window = GTK_WINDOW(win);
    gtk_window_set_title(w->window, std::string(cfg.title).c_str());
    gtk_window_set_default_size(w->window, cfg.width, cfg.height);
    if (cfg.resizable) {
      if (cfg.min_size) {
        GdkGeometry g{};
        g.min_width = (*cfg.min_size)[0];
        g.min_height = (*cfg.min_size)[1];
        gtk_window_set_geometry_hints(w->window, nullptr, &g, GDK_HINT_MIN_SIZE);
      }
    } else {
      // Held by its hints (the minimum is the maximum), not by GTK's "not resizable": that sizes
      // the window by its view's natural size, which follows the page's contents, so a page that
      // measured a few pixels more after its web process came back grew the window.
      GdkGeometry g{};
      g.min_width = g.max_width = cfg.width;
      g.min_height = g.max_height = cfg.height;
      gtk_window_set_geometry_hints(
          w->window, nullptr, &g,
          static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
      gtk_widget_set_size_request(GTK_WIDGET(w->view), cfg.width, cfg.height);
    }
    gtk_window_set_decorated(w->window, cfg.decorations);
    gtk_window_set_keep_above(w->window, cfg.always_on_top);
    gtk_window_set_skip_taskbar_hint(w->window, cfg.skip_taskbar);
    gtk_window_set_skip_pager_hint(w->window, cfg.skip_taskbar);
    gtk_window_set_accept_focus(w->window, cfg.focusable);
    gtk_window_set_focus_on_map(w->window, cfg.focusable);
    if (!cfg.maximizable && !cfg.minimizable)
      gtk_window_set_type_hint(w->window, GDK_WINDOW_TYPE_HINT_UTILITY);
    if (icons) gtk_window_set_icon_list(w->window, icons);
    if (cfg.transparent) {
      if (GdkVisual* v = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win)))
        gtk_widget_set_visual(win, v);
      gtk_widget_set_app_paintable(win, TRUE);
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(w->view, &clear);
    }
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
    gtk_widget_show(GTK_WIDGET(w->view));
    g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), nullptr);
    g_signal_connect(win, "configure-event", G_CALLBACK(on_configure), w.get());
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                     w.get());
    g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
    // Files are dropped on the main window only (the overlay and indicator take no input of
    // that kind).
    if (cfg.label == kDropWindow) accept_file_drops(*w);
    // Realized now, so that a hidden window already takes moves and input shapes.
    gtk_widget_realize(win);
    webkit_web_view_load_uri(w->view, page_uri(cfg.url).c_str());
    windows_.push_back(std::move(w));
  }
  g_list_free_full(icons, g_object_unref);
  return {};
}

Window* GtkApp::window(std::string_view label) {
  for (auto& w : windows_)
    if (w->config->label == label) return w.get();
  return nullptr;
}

bool GtkApp::has_window(std::string_view label) const {
  for (auto& w : windows_)
    if (w->config->label == label) return true;
  return false;
}

namespace {
std::string missing(std::string_view label) {
  return fmt::format("window \"{}\" not found", label);
}
}  // namespace

Status GtkApp::show_window(std::string_view label) {
  return on_main([&]() -> Status {
    Window* w = window(label);
    if (!w) return fail(missing(label));
    gtk_widget_show(GTK_WIDGET(w->window));
    return {};
  });
}

Status GtkApp::hide_window(std::string_view label) {
  return on_main([&]() -> Status {
    Window* w = window(label);
    if (!w) return fail(missing(label));
    gtk_widget_hide(GTK_WIDGET(w->window));
    return {};
  });
}

void GtkApp::set_startup_id(std::string id) {
  run_on_main([&] { startup_id_ = std::move(id); });
}

Status GtkApp::focus_window(std::string_view label) {
  return on_main([&]() -> Status {
    Window* w = window(label);
    if (!w) return fail(missing(label));
    if (!startup_id_.empty()) {
      gtk_window_set_startup_id(w->window, startup_id_.c_str());
      startup_id_.clear();
    }
    gtk_window_present(w->window);
    return {};
  });
}

Status GtkApp::set_click_through(std::string_view label, bool on) {
  return on_main([&]() -> Status {
    Window* w = window(label);
    if (!w) return fail(missing(label));
    // An empty input shape lets every pointer event through to what lies below.
    if (on) {
      cairo_region_t* empty = cairo_region_create();
      gtk_widget_input_shape_combine_region(GTK_WIDGET(w->window), empty);
      cairo_region_destroy(empty);
    } else {
      gtk_widget_input_shape_combine_region(GTK_WIDGET(w->window), nullptr);
    }
    w->click_through = on;
    return {};
  });
}

std::pair<int, int> GtkApp::clamp_into_monitors(Window& w, int x, int y) {
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
  int ww = 0, wh = 0;
  gtk_window_get_size(w.window, &ww, &wh);
  ww *= scale;
  wh *= scale;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.window));
  const int n = gdk_display_get_n_monitors(display);
  long best = -1;
  std::pair<int, int> out{x, y};
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle r;
    gdk_monitor_get_geometry(m, &r);
    const int ms = gdk_monitor_get_scale_factor(m);
    r.x *= ms;
    r.y *= ms;
    r.width *= ms;
    r.height *= ms;
    // Overlapping a monitor at all: left where it is.
    if (x < r.x + r.width && x + ww > r.x && y < r.y + r.height && y + wh > r.y) return {x, y};
    const long dx = x < r.x ? r.x - x : (x > r.x + r.width ? x - (r.x + r.width) : 0);
    const long dy = y < r.y ? r.y - y : (y > r.y + r.height ? y - (r.y + r.height) : 0);
    const long d = dx * dx + dy * dy;
    if (best < 0 || d < best) {
      best = d;
      out = {std::clamp(x, r.x, std::max(r.x, r.x + r.width - ww)),
             std::clamp(y, r.y, std::max(r.y, r.y + r.height - wh))};
    }
  }
  return out;
}

Status GtkApp::move_window(std::string_view label, int x, int y) {
  return on_main([&]() -> Status {
    Window* w = window(label);
    if (!w) return fail(missing(label));
    auto [cx, cy] = clamp_into_monitors(*w, x, y);
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
    gtk_window_move(w->window, cx / scale, cy / scale);
    return {};
  });
}

// ---- Status-bar icon and hot key
// ------------------------------------------------------------------

Status GtkApp::create_status_icon(std::string_view id, const platform::RgbaImage& image,
                                  std::string_view tooltip, const std::vector<MenuItem>& menu,
                                  MenuHandler on_menu, IconHandler on_icon) {
  return on_main([&]() -> Status {
    auto icon =
        x11::StatusIcon::create(tooltip, image, menu, std::move(on_menu), std::move(on_icon));
    if (!icon) return fail(icon.error());
    status_icons_.insert_or_assign(std::string(id), std::move(*icon));
    return {};
  });
}

bool GtkApp::has_status_icon(std::string_view id) const {
  bool found = false;
  const_cast<GtkApp*>(this)->run_on_main([&] { found = status_icons_.contains(id); });
  return found;
}

Status GtkApp::set_status_icon_tooltip(std::string_view id, std::string_view text) {
  return on_main([&]() -> Status {
    auto it = status_icons_.find(id);
    if (it == status_icons_.end()) return fail(fmt::format("no status-bar icon \"{}\"", id));
    return it->second->set_tooltip(text);
  });
}

Status GtkApp::set_status_icon_image(std::string_view id, const platform::RgbaImage& image) {
  return on_main([&]() -> Status {
    auto it = status_icons_.find(id);
    if (it == status_icons_.end()) return fail(fmt::format("no status-bar icon \"{}\"", id));
    return it->second->set_image(image);
  });
}

Status GtkApp::unregister_all_hotkeys() {
  if (!hotkeys_) return {};
  return hotkeys_->unregister_all();
}

Status GtkApp::register_hotkey(const platform::Accelerator& combo) {
  if (!hotkeys_) return fail(hotkeys_error_);
  return hotkeys_->register_combo(combo);
}

void GtkApp::set_hotkey_handler(HotkeyHandler handler) {
  if (hotkeys_) hotkeys_->set_handler(std::move(handler));
}

void GtkApp::set_hotkey_lost_handler(HotkeyLostHandler handler) {
  if (hotkeys_) hotkeys_->set_lost_handler(std::move(handler));
}

void GtkApp::start_dictation_services() {
  if (auto service = x11::HotkeyService::start(); service) {
    hotkeys_ = std::move(*service);
  } else {
    hotkeys_error_ = service.error();
    fmt::print(stderr, "[hotkey] {}\n", service.error());
  }
  x11::install_injection(std::make_shared<x11::GtkClipboardText>(
      [this](std::function<void()> fn) { post_main(std::move(fn)); }));
}

// ---- Exit and restart
// -----------------------------------------------------------------------------

void GtkApp::request_exit(int code) {
  enqueue([this, code] { exit_now(code); });
}

void GtkApp::exit_now(int code) {
  if (!exiting_.exchange(true)) {
    setup::on_exit(*this);
    release_for_exit();
    if (restart_pending_) {
      if (auto st = spawn_again(); !st) fmt::print(stderr, "[shell] restart: {}\n", st.error());
    }
  }
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

void GtkApp::release_for_exit() {
  // What a restarted process takes at its start first: while we hold the grabs it would start
  // without a hot key, and while an abstract socket name is ours it would not start at all.
  if (hotkeys_) (void)hotkeys_->unregister_all();
  if (instance_) instance_->release_socket();
  // Then what the user keeps: the keyboard as it was, and the clipboard's text beyond our end.
  x11::release_keyboard_and_clipboard();
}

Status GtkApp::spawn_again() {
  std::vector<char*> argv;
  for (auto& a : args_) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The new process inherits the instance lock (so it is never free) and is told its number.
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with(std::string(kLockFdVar) + "=")) env_store.push_back(*e);
  if (lock_fd_ >= 0) {
    env_store.push_back(fmt::format("{}={}", kLockFdVar, lock_fd_));
    ::fcntl(lock_fd_, F_SETFD, 0);
  }
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The file the program was started as (not "/proc/self/exe", which would become the new
  // process's name, and which names a deleted file once an upgrade has replaced the program).
  auto exe = platform::program_path();
  if (!exe) return fail(fmt::format("could not start the program again: {}", exe.error()));
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe->c_str(), nullptr, nullptr, argv.data(), envp.data());
  if (lock_fd_ >= 0 && rc != 0) ::fcntl(lock_fd_, F_SETFD, FD_CLOEXEC);
  if (rc != 0)
    return fail(fmt::format("could not start the program again: {}", platform::os_error(rc)));
  return {};
}

Status GtkApp::restart() {
  if (on_main_thread()) {
    // The direct road: no exit handling; this process lets go of what the new one needs, starts
    // it and ends. A program file that is gone is refused while nothing is let go yet.
    if (auto exe = platform::program_path(); !exe)
      return fail(fmt::format("could not start the program again: {}", exe.error()));
    // The clipboard hand-over runs the main loop: an exit asked for meanwhile only ends us.
    exiting_ = true;
    release_for_exit();
    int code = 0;
    if (auto st = spawn_again(); !st) {
      // Too late to go on: the hot key and the instance socket are gone.
      fmt::print(stderr, "[shell] restart: {}\n", st.error());
      code = 1;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
  }
  // Refused while this process still runs: the exit would otherwise end it with nothing to
  // take over.
  if (auto exe = platform::program_path(); !exe)
    return fail(fmt::format("could not start the program again: {}", exe.error()));
  restart_pending_ = true;
  request_exit(0);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// ---- The bridge
// -----------------------------------------------------------------------------------

namespace {

struct PendingReply {
  WebKitScriptMessageReply* reply;
};

}  // namespace

void GtkApp::handle_message(Window& w, WebKitScriptMessageReply* reply, const std::string& text) {
  // Answers go through the main thread's FIFO, behind every event emitted before them (at once
  // when nothing is queued).
  auto answer = [this, reply](Result<ojson> r) {
    std::string out = r ? dump_compact(*r) : std::string();
    std::string error = r ? std::string() : r.error();
    bool ok = r.has_value();
    enqueue_or_run([reply, out = std::move(out), error = std::move(error), ok] {
      if (ok) {
        // One script context for every reply's value, made on first use and kept: a context of
        // its own per reply is a whole new virtual machine each time (slow, and thousands of
        // calls in a row crashed inside JavaScriptCore).
        static JSCContext* const reply_context = jsc_context_new();
        JSCValue* v = jsc_value_new_string(reply_context, out.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
      } else {
        webkit_script_message_reply_return_error_message(reply, error.c_str());
      }
      webkit_script_message_reply_unref(reply);
    });
  };

  // Developer builds mark the main page's first call: start-up is measured up to it.
  if (config::kDevRoot && !main_called_ && w.config->label == "main") {
    main_called_ = true;
    fmt::print(stderr, "[shell] first call from the main page\n");
    std::fflush(stderr);
  }
  if (!is_app_uri(or_empty(webkit_web_view_get_uri(w.view))))
    return answer(fail("calls from pages that are not the application's are refused"));
  // The same nesting limit as every other shell's requests: the call's answer, its copies and
  // an emitted payload's text are all made by recursion, one level at a time.
  if (auto deep = dispatch::too_deep(text)) return answer(fail(std::move(*deep)));
  ojson msg = ojson::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!msg.is_object() || !msg.contains("kind") || !msg["kind"].is_string())
    return answer(fail("a call is one JSON object with a \"kind\""));
  const std::string kind = msg["kind"].get<std::string>();
  auto args_of = [&](const char* key) -> std::optional<json> {
    if (!msg.contains(key) || msg[key].is_null()) return json::object();
    if (!msg[key].is_object()) return std::nullopt;
    return json(msg[key]);
  };

  if (kind == "invoke") {
    auto args = args_of("args");
    if (!msg.contains("cmd") || !msg["cmd"].is_string() || !args)
      return answer(fail("an invoke call carries \"cmd\" (text) and \"args\" (an object)"));
    const std::string cmd = msg["cmd"].get<std::string>();
    if (!dispatch::Dispatcher::instance().invoke(*this, cmd, std::move(*args), answer))
      answer(fail(dispatch::not_found_text(cmd)));
    return;
  }
  if (kind == "shell") {
    auto args = args_of("args");
    if (!msg.contains("op") || !msg["op"].is_string() || !args)
      return answer(fail("a shell call carries \"op\" (text) and \"args\" (an object)"));
    const std::string op = msg["op"].get<std::string>();
    if (!is_granted(op)) return answer(fail(refused_text(op)));
    return shell_operation(w, op, *args, answer);
  }
  if (kind == "emit") {
    if (!msg.contains("event") || !msg["event"].is_string())
      return answer(fail("an emit call carries \"event\" (text)"));
    std::optional<std::string> to;
    if (msg.contains("to") && !msg["to"].is_null()) {
      if (!msg["to"].is_string()) return answer(fail("\"to\" is a window label or null"));
      to = msg["to"].get<std::string>();
    }
    const ojson payload = msg.contains("payload") ? msg["payload"] : ojson(nullptr);
    // Page events reach pages only: the back end's own listeners never see them.
    if (sink_ && !to) sink_(msg["event"].get<std::string>(), payload);
    enqueue([this, name = msg["event"].get<std::string>(), text = dump_compact(payload), to] {
      dispatch_to_pages(name, text, to);
    });
    return answer(ojson(nullptr));
  }
  answer(fail(fmt::format("unknown call kind \"{}\"", kind)));
}

namespace {

ojson monitor_json(GdkMonitor* m) {
  GdkRectangle r;
  gdk_monitor_get_geometry(m, &r);
  const int s = gdk_monitor_get_scale_factor(m);
  return ojson{{"x", r.x * s},
               {"y", r.y * s},
               {"width", r.width * s},
               {"height", r.height * s},
               {"scale", s}};
}

std::optional<double> number(const json& args, const char* key) {
  if (!args.contains(key) || !args[key].is_number()) return std::nullopt;
  return args[key].get<double>();
}

void add_filters(GtkFileChooser* chooser, const json& args) {
  if (!args.contains("filters") || !args["filters"].is_array()) return;
  for (auto& f : args["filters"]) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    if (f.contains("name") && f["name"].is_string())
      gtk_file_filter_set_name(filter, f["name"].get<std::string>().c_str());
    if (f.contains("extensions") && f["extensions"].is_array())
      for (auto& e : f["extensions"])
        if (e.is_string())
          gtk_file_filter_add_pattern(filter, case_blind_glob(e.get<std::string>()).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

struct DialogDone {
  std::function<void(Result<ojson>)> done;
  bool multiple;
  bool save;
};

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogDone> d(static_cast<DialogDone*>(data));
  ojson result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    ojson paths = ojson::array();
    for (GSList* f = files; f; f = f->next) {
      paths.push_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
    if (d->save)
      result = paths.empty() ? ojson(nullptr) : paths[0];
    else
      result = paths;
  }
  g_object_unref(dialog);
  d->done(std::move(result));
}

}  // namespace

void GtkApp::shell_operation(Window& w, const std::string& op, const json& args,
                             std::function<void(Result<ojson>)> done) {
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
  if (op == "events_ready") {
    release_held_events(w);
    return done(ojson(nullptr));
  }
  if (op == "app_info") {
    return done(ojson{
        {"name", config::kProductName}, {"version", config::kVersion}, {"label", w.config->label}});
  }
  if (op == "window_geometry") {
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(w.window, &x, &y);
    gtk_window_get_size(w.window, &width, &height);
    return done(ojson{{"x", x * scale},
                      {"y", y * scale},
                      {"width", width * scale},
                      {"height", height * scale},
                      {"scale", scale}});
  }
  if (op == "window_move") {
    auto x = number(args, "x"), y = number(args, "y");
    if (!x || !y) return done(fail("window_move needs numbers \"x\" and \"y\""));
    if (auto st = move_window(w.config->label, static_cast<int>(std::lround(*x)),
                              static_cast<int>(std::lround(*y)));
        !st)
      return done(fail(st.error()));
    return done(ojson(nullptr));
  }
  if (op == "window_start_drag") {
    auto x = number(args, "x"), y = number(args, "y");
    auto button = number(args, "button");
    if (!x || !y) return done(fail("window_start_drag needs numbers \"x\" and \"y\""));
    gtk_window_begin_move_drag(w.window, button ? static_cast<int>(*button) + 1 : 1,
                               static_cast<int>(*x), static_cast<int>(*y), GDK_CURRENT_TIME);
    return done(ojson(nullptr));
  }
  if (op == "window_start_resize") {
    auto x = number(args, "x"), y = number(args, "y");
    auto button = number(args, "button");
    const std::optional<int> edge = args.contains("edge") && args["edge"].is_string()
                                        ? resize_edge(args["edge"].get<std::string>())
                                        : std::nullopt;
    if (!x || !y || !edge)
      return done(
          fail("window_start_resize needs numbers \"x\" and \"y\" and an \"edge\" such as "
               "\"south-east\""));
    // A window that is not resizable keeps its size; the minimum size holds through the hints.
    if (!w.config->resizable) return done(fail("this window cannot be resized"));
    gtk_window_begin_resize_drag(w.window, static_cast<GdkWindowEdge>(*edge),
                                 button ? static_cast<int>(*button) + 1 : 1, static_cast<int>(*x),
                                 static_cast<int>(*y), GDK_CURRENT_TIME);
    return done(ojson(nullptr));
  }
  if (op == "primary_monitor") {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.window));
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    return done(m ? monitor_json(m) : ojson(nullptr));
  }
  if (op == "open_dialog" || op == "save_dialog") {
    const bool save = op == "save_dialog";
    std::string title = args.contains("title") && args["title"].is_string()
                            ? args["title"].get<std::string>()
                            : std::string(config::kProductName);
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), w.window, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
        nullptr, nullptr);
    const bool multiple = !save && args.contains("multiple") && args["multiple"].is_boolean() &&
                          args["multiple"].get<bool>();
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
    if (save) {
      gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
      if (args.contains("defaultPath") && args["defaultPath"].is_string()) {
        fs::path p = args["defaultPath"].get<std::string>();
        if (p.has_parent_path())
          gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), p.parent_path().c_str());
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), p.filename().c_str());
      }
    }
    add_filters(GTK_FILE_CHOOSER(dialog), args);
    auto* pending = new DialogDone{std::move(done), multiple, save};
    g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    return;
  }
  if (op == "clipboard_write") {
    if (!args.contains("text") || !args["text"].is_string())
      return done(fail("clipboard_write needs \"text\""));
    const std::string text = args["text"].get<std::string>();
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                           static_cast<gint>(text.size()));
    return done(ojson(nullptr));
  }
  if (op == "clipboard_read") {
    auto* holder = new std::function<void(Result<ojson>)>(std::move(done));
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, const gchar* text, gpointer data) {
          std::unique_ptr<std::function<void(Result<ojson>)>> d(
              static_cast<std::function<void(Result<ojson>)>*>(data));
          (*d)(text ? ojson(text) : ojson(nullptr));
        },
        holder);
    return;
  }
  if (op == "message_dialog") {
    auto text = [&](const char* key, const char* fallback) {
      return args.contains(key) && args[key].is_string() ? args[key].get<std::string>()
                                                         : std::string(fallback);
    };
    const std::string kind = text("kind", "info");
    const GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                                : kind == "error" ? GTK_MESSAGE_ERROR
                                                  : GTK_MESSAGE_INFO;
    // The message is plain text ("%s"), never markup or a format.
    GtkWidget* dialog = gtk_message_dialog_new(
        w.window, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        type, GTK_BUTTONS_NONE, "%s", text("message", "").c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), text("title", "").c_str());
    if (const std::string cancel = text("cancelLabel", "Cancel"); !cancel.empty())
      gtk_dialog_add_button(GTK_DIALOG(dialog), cancel.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), text("okLabel", "OK").c_str(), GTK_RESPONSE_OK);
    // Enter on a question before a destructive action must not confirm it.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    auto* pending = new std::function<void(Result<ojson>)>(std::move(done));
    g_signal_connect(dialog, "response",
                     G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                       std::unique_ptr<std::function<void(Result<ojson>)>> fn(
                           static_cast<std::function<void(Result<ojson>)>*>(data));
                       gtk_widget_destroy(GTK_WIDGET(d));
                       (*fn)(ojson(response == GTK_RESPONSE_OK));
                     }),
                     pending);
    gtk_widget_show(dialog);
    return;
  }
  if (op == "open_url") {
    if (!args.contains("url") || !args["url"].is_string())
      return done(fail("open_url needs \"url\""));
    const std::string url = args["url"].get<std::string>();
    if (auto st = check_site_url(url, site_url_); !st) return done(fail(st.error()));
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
      std::string why = error ? error->message : "no browser";
      g_clear_error(&error);
      return done(fail(why));
    }
    return done(ojson(nullptr));
  }
  done(fail(refused_text(op)));
}

}  // namespace desktop

// The desktop shell on a real X server (Xvfb, 1920 x 1080, started by this binary): page calls and
// their answers, events to hidden and loading pages, the origin and navigation guards, the pages'
// security policy, pages whose web process ends, window placement, hints, resizing and
// click-through as X sees them, files dropped from another window.
//
// Waits: everything outside this process (Xvfb, WebKit's processes) is waited for on its
// condition with a deadline of a minute (sanitizer builds on a loaded machine are slow); the
// few checks that something does not happen keep a short window and say so.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "desktop/gtk_app.hpp"
#include "desktop/serve.hpp"
#include "tests/support/server_child.hpp"
#include "tests/support/temp_dir.hpp"

// Last: Xlib defines `Status` as a macro.
#include <gdk/gdkx.h>
#undef Status

using namespace std::chrono_literals;

namespace {

pid_t g_xvfb = -1;

// Starts Xvfb on a free display (it writes the number it took to the given descriptor).
std::string start_xvfb() {
  int fds[2];
  if (pipe(fds) != 0) return "";
  const pid_t parent = getpid();
  g_xvfb = fork();
  if (g_xvfb == 0) {
    testing_support::detach_server_child(parent);
    close(fds[0]);
    std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten",
           "tcp", "+extension", "RANDR", nullptr);
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  return number.empty() ? "" : ":" + number;
}

// Runs the GLib loop until `done` holds or the time is up.
template <class F>
bool pump_until(F done, std::chrono::milliseconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

void pump_for(std::chrono::milliseconds d) {
  auto end = std::chrono::steady_clock::now() + d;
  pump_until([&] { return std::chrono::steady_clock::now() > end; }, d + 1s);
}

// The whole screen as a PNG at `path` (no compositor on Xvfb: the root window holds what is
// shown).
void screenshot(const char* path) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                             gdk_window_get_height(root));
  if (!pb) return;
  gdk_pixbuf_save(pb, path, "png", nullptr, nullptr);
  g_object_unref(pb);
}

std::string run_cmd(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// A window of another "application" (a plain GTK window of this process) that drags `uris` as a
// URI list, the way file managers do.
struct DragSource {
  GtkWidget* window = nullptr;
  std::vector<std::string> uris;
  GdkDragAction selected = static_cast<GdkDragAction>(0);  // what the drop chose, at drag end
  bool deleted = false;  // the source was told to delete its data (a move)

  explicit DragSource(std::vector<std::string> list,
                      GdkDragAction actions = static_cast<GdkDragAction>(GDK_ACTION_COPY |
                                                                         GDK_ACTION_MOVE))
      : uris(std::move(list)) {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), box);
    GtkTargetEntry entry{const_cast<char*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &entry, 1, actions);
    g_signal_connect(
        box, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext* ctx, gpointer self) {
          static_cast<DragSource*>(self)->selected = gdk_drag_context_get_selected_action(ctx);
        }),
        this);
    g_signal_connect(box, "drag-data-delete",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer self) {
                       static_cast<DragSource*>(self)->deleted = true;
                     }),
                     this);
    g_signal_connect(box, "drag-data-get",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint,
                                    guint, gpointer self) {
                       auto* src = static_cast<DragSource*>(self);
                       std::vector<gchar*> list;
                       for (auto& u : src->uris) list.push_back(u.data());
                       list.push_back(nullptr);
                       gtk_selection_data_set_uris(data, list.data());
                     }),
                     this);
    gtk_widget_show_all(window);
    gtk_window_move(GTK_WINDOW(window), 1600, 800);
  }
  ~DragSource() { gtk_widget_destroy(window); }
};

class Shell : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new testing_support::TempDir();
    setenv("XDG_DATA_HOME", (tmp_->path() / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (tmp_->path() / "config").c_str(), 1);
    std::string display = start_xvfb();
    ASSERT_FALSE(display.empty()) << "Xvfb did not start";
    setenv("DISPLAY", display.c_str(), 1);
    gdk_set_allowed_backends("x11");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    app_ = new desktop::GtkApp({"murmurline"}, nullptr);
    ASSERT_TRUE(app_->create_windows());
    for (const char* label : {"main", "overlay", "indicator"}) {
      desktop::Window* w = app_->window(label);
      ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(w->view) && w->page_ready; }))
          << label;
    }
  }
  static void TearDownTestSuite() {
    if (g_xvfb > 0) {
      kill(g_xvfb, SIGTERM);
      waitpid(g_xvfb, nullptr, 0);
    }
  }

  // Runs an async function body in a window's page and returns what it returns, as text.
  static std::string js(const char* label, const std::string& body) {
    desktop::Window* w = app_->window(label);
    struct Out {
      bool done = false;
      std::string text;
    } out;
    webkit_web_view_call_async_javascript_function(
        w->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer p) {
          auto* o = static_cast<Out*>(p);
          GError* e = nullptr;
          JSCValue* v =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &e);
          if (v) {
            char* s = jsc_value_to_string(v);
            o->text = s ? s : "";
            g_free(s);
            g_object_unref(v);
          } else {
            o->text = std::string("js error: ") + (e ? e->message : "?");
            g_clear_error(&e);
          }
          o->done = true;
        },
        &out);
    pump_until([&] { return out.done; });
    return out.text;
  }

  // A bridge call from a page: "ok:<json text>" or "err:<type>:<text>".
  static std::string call(const char* label, const std::string& message_json) {
    return js(label, fmt::format("try {{ return 'ok:' + await "
                                 "window.webkit.messageHandlers.murmurline.postMessage({}); }} "
                                 "catch (e) {{ return 'err:' + (e instanceof Error ? e.message : "
                                 "'not an Error: ' + e); }}",
                                 message_json));
  }

  static unsigned long xid(const char* label) {
    return GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(app_->window(label)->window)));
  }

  static testing_support::TempDir* tmp_;
  static desktop::GtkApp* app_;
};

testing_support::TempDir* Shell::tmp_ = nullptr;
desktop::GtkApp* Shell::app_ = nullptr;

TEST_F(Shell, CallsResolveWithJsonTextAndRejectWithPlainText) {
  EXPECT_EQ(
      call("main",
           R"('{"kind":"invoke","cmd":"set_overlay_click_through","args":{"enabled":false}}')"),
      "ok:null");
  EXPECT_EQ(call("overlay", R"('{"kind":"invoke","cmd":"no_such_command","args":{}}')"),
            "err:Command no_such_command not found");
  EXPECT_EQ(call("main", R"('{"kind":"shell","op":"app_info","args":{}}')"),
            R"(ok:{"name":"Murmurline","version":"0.10.0","label":"main"})");
  EXPECT_EQ(call("main", R"('{"kind":"shell","op":"window_resize","args":{}}')"),
            "err:operation `window_resize` is not allowed");
  EXPECT_EQ(call("main", R"('not json')"), "err:a call is one JSON object with a \"kind\"");
  EXPECT_EQ(call("main", R"({})"), "err:a call is one JSON text");
  // A lone surrogate that was not made well formed: a clear rejection, nothing runs.
  const std::string lone = call("main", R"('{"kind":"invoke","cmd":"x\ud83d","args":{}}')");
  EXPECT_TRUE(lone.starts_with("err:") && lone.size() > 4) << lone;
}

TEST_F(Shell, AMessageDialogConfirmsOnlyWithOk) {
  auto find_dialog = []() -> GtkWidget* {
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
      if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
        found = GTK_WIDGET(l->data);
    g_list_free(all);
    return found;
  };
  // Answers: OK, then the window closed (neither button).
  for (auto [response, expected] :
       {std::pair{GTK_RESPONSE_OK, "true"}, std::pair{GTK_RESPONSE_DELETE_EVENT, "false"}}) {
    js("main",
       "window.answer = 'none'; "
       "window.webkit.messageHandlers.murmurline.postMessage(JSON.stringify("
       "{kind: 'shell', op: 'message_dialog', args: {title: 'Delete all', message: '<b>All</b> %s "
       "goes', kind: 'warning', okLabel: 'Delete', cancelLabel: 'Keep'}})).then((r) => "
       "window.answer = r, (e) => window.answer = 'err:' + e); return 1;");
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(pump_until([&] { return (dialog = find_dialog()) != nullptr; }));
    gchar* text = nullptr;
    gboolean markup = TRUE;
    g_object_get(dialog, "text", &text, "use-markup", &markup, nullptr);
    EXPECT_STREQ(text, "<b>All</b> %s goes");  // shown as it is
    EXPECT_FALSE(markup);
    g_free(text);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Delete all");
    gtk_dialog_response(GTK_DIALOG(dialog), response);
    EXPECT_TRUE(pump_until([&] { return js("main", "return String(window.answer);") != "none"; }));
    EXPECT_EQ(js("main", "return String(window.answer);"), expected);
    EXPECT_EQ(find_dialog(), nullptr);
  }
}

TEST_F(Shell, EventsReachHiddenPagesAndPagesReachEachOther) {
  for (const char* label : {"main", "overlay", "indicator"})
    js(label,
       "window.__murmurline = { dispatch(n, p) { (window.got ||= []).push(n + '=' + p); } };"
       "return 1;");
  ASSERT_FALSE(gtk_widget_get_visible(GTK_WIDGET(app_->window("overlay")->window)));
  app_->emit("subtitle:test", ojson{{"b", 1}, {"a", "ü"}});
  // An event for one window only, sent by the main page.
  EXPECT_EQ(
      call("main",
           R"('{"kind":"emit","to":"overlay","event":"subtitle:update","payload":{"line":"hi"}}')"),
      "ok:null");
  pump_until([] { return js("indicator", "return String(window.got?.length);") == "1"; });
  pump_until([] { return js("overlay", "return String(window.got?.length);") == "2"; });
  EXPECT_EQ(js("overlay", "return JSON.stringify(window.got);"),
            R"(["subtitle:test={\"b\":1,\"a\":\"ü\"}","subtitle:update={\"line\":\"hi\"}"])");
  EXPECT_EQ(js("indicator", "return JSON.stringify(window.got);"),
            R"(["subtitle:test={\"b\":1,\"a\":\"ü\"}"])");
}

// Records, in the page, every event the shell hands it (name and payload), from the first script
// of each load on: the shell calls `window.__murmurline.dispatch`, which the page's own shell
// interface installs; this puts itself in front of whatever is installed there.
constexpr const char* kRecordEvents =
    "(() => { const got = []; let inner = null;"
    "  Object.defineProperty(window, '__got', { value: got });"
    "  Object.defineProperty(window, '__murmurline', { configurable: true,"
    "    get() { return { dispatch(n, p) { got.push([n, p]);"
    "      return inner && inner.dispatch(n, p); } }; },"
    "    set(v) { inner = v; } }); })();";

// While it lives, every load of `label`'s page records the events it receives.
class RecordedEvents {
 public:
  explicit RecordedEvents(desktop::Window* w) : w_(w) {
    script_ = webkit_user_script_new(kRecordEvents, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w_->content, script_);
  }
  ~RecordedEvents() {
    webkit_user_content_manager_remove_script(w_->content, script_);
    webkit_user_script_unref(script_);
  }

 private:
  desktop::Window* w_;
  WebKitUserScript* script_;
};

// Reloads `w`'s page and returns once the shell knows the load started (events are held from
// then on) and before the page can have asked for them: its scripts are served by this thread.
void start_reload(desktop::Window* w, const char* uri) {
  webkit_web_view_load_uri(w->view, uri);
  ASSERT_TRUE(pump_until([&] { return !w->page_ready; })) << "the reload never started";
}

void wait_loaded(desktop::Window* w) {
  ASSERT_TRUE(pump_until([&] { return w->page_ready && !webkit_web_view_is_loading(w->view); }))
      << w->config->label << " did not load again";
}

TEST_F(Shell, EventsWaitForAPageThatIsStillLoadingAndArriveInOrder) {
  desktop::Window* w = app_->window("indicator");
  RecordedEvents recorded(w);
  start_reload(w, "murmurline://localhost/indicator.html");
  app_->emit("test:first", ojson{{"n", 1}});
  app_->emit("test:second", ojson{{"n", 2}});
  // The emits are queued for this thread's loop; the page cannot be ready before they ran.
  ASSERT_TRUE(pump_until([&] { return w->held_events.size() == 2; }));
  ASSERT_FALSE(w->page_ready);
  EXPECT_EQ(w->held_events[0].first, "test:first");
  EXPECT_EQ(w->held_events[1].second, R"({"n":2})");
  EXPECT_TRUE(app_->window("overlay")->held_events.empty()) << "a loaded page gets them at once";
  wait_loaded(w);
  EXPECT_TRUE(w->held_events.empty());
  const char* got = "return JSON.stringify(window.__got.filter(([n]) => n.startsWith('test:')));";
  ASSERT_TRUE(pump_until([&] { return js("indicator", got) != "[]"; }));
  EXPECT_EQ(js("indicator", got), R"([["test:first","{\"n\":1}"],["test:second","{\"n\":2}"]])");
}

TEST_F(Shell, AtMost1024EventsWaitForAPageAndTheOldestGoFirst) {
  desktop::Window* w = app_->window("indicator");
  RecordedEvents recorded(w);
  start_reload(w, "murmurline://localhost/indicator.html");
  for (int n = 0; n < 1030; ++n) app_->emit("test:cap", ojson{{"n", n}});
  ASSERT_TRUE(pump_until(
      [&] { return !w->held_events.empty() && w->held_events.back().second == R"({"n":1029})"; }));
  ASSERT_FALSE(w->page_ready);
  EXPECT_EQ(w->held_events.size(), 1024u);
  wait_loaded(w);
  const char* got =
      "const n = window.__got.filter(([e]) => e === 'test:cap').map(([, p]) => JSON.parse(p).n);"
      "return n.length + ':' + n[0] + ':' + n[n.length - 1] + ':' +"
      "  n.every((v, i) => i === 0 || v === n[i - 1] + 1);";
  ASSERT_TRUE(pump_until([&] { return js("indicator", got).starts_with("1024:"); }))
      << js("indicator", got);
  EXPECT_EQ(js("indicator", got), "1024:6:1029:true");
}

TEST_F(Shell, PagesRunUnderThePolicyAndStayOnOurScheme) {
  EXPECT_EQ(js("main", "try { eval('1'); return 'eval ran'; } catch (e) { return 'refused'; }"),
            "refused");
  EXPECT_EQ(js("main",
               "const s = document.createElement('script'); s.textContent = 'window.inl = 1';"
               "document.head.appendChild(s); return String(window.inl);"),
            "undefined");
  js("main", "location.href = 'https://example.com/'; return 1;");
  pump_for(500ms);
  EXPECT_EQ(std::string(webkit_web_view_get_uri(app_->window("main")->view)),
            "murmurline://localhost/index.html");
  EXPECT_EQ(js("main", "return String(window.open('https://example.com/'));"), "null");
}

TEST_F(Shell, CallsFromAPageThatIsNotOursAreRefused) {
  desktop::Window* w = app_->window("indicator");
  // The navigation guard keeps foreign pages out (checked above); the bridge's own check is the
  // second line. With the guard's handlers held back, a foreign page does load here.
  const guint decide = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
  // (The shell connects its guard without data: that is what is matched.)
  const auto mask = static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA);
  const guint held =
      g_signal_handlers_block_matched(w->view, mask, decide, 0, nullptr, nullptr, nullptr);
  ASSERT_GE(held, 1u);
  webkit_web_view_load_html(w->view, "<p>elsewhere</p>", "https://elsewhere.example/");
  const bool foreign = pump_until([&] {
    return !webkit_web_view_is_loading(w->view) &&
           std::string(webkit_web_view_get_uri(w->view)) == "https://elsewhere.example/";
  });
  g_signal_handlers_unblock_matched(w->view, mask, decide, 0, nullptr, nullptr, nullptr);
  ASSERT_TRUE(foreign) << webkit_web_view_get_uri(w->view);
  EXPECT_EQ(call("indicator",
                 R"('{"kind":"invoke","cmd":"set_overlay_visible","args":{"visible":true}}')"),
            "err:calls from pages that are not the application's are refused");
  EXPECT_EQ(call("indicator", R"('{"kind":"emit","to":"overlay","event":"x","payload":1}')"),
            "err:calls from pages that are not the application's are refused");
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(app_->window("overlay")->window)));
  webkit_web_view_load_uri(w->view, "murmurline://localhost/indicator.html");
  wait_loaded(w);
}

TEST_F(Shell, CallsNestedDeeperThanRequestsMayAreRefused) {
  // {"kind", "payload": [[...]]}: the object is one level, each array one more.
  auto emit_nested = [](int arrays) {
    return fmt::format(R"('{{"kind":"emit","to":"overlay","event":"test:deep","payload":{}1{}}}')",
                       std::string(arrays, '['), std::string(arrays, ']'));
  };
  EXPECT_EQ(call("main", emit_nested(63)), "ok:null");
  EXPECT_EQ(call("main", emit_nested(64)), "err:a request may nest at most 64 levels deep");
  const std::string deep_args = fmt::format(
      R"('{{"kind":"invoke","cmd":"set_overlay_visible","args":{{"visible":{}true{}}}}}')",
      std::string(100000, '['), std::string(100000, ']'));
  EXPECT_EQ(call("main", deep_args), "err:a request may nest at most 64 levels deep");
}

TEST_F(Shell, APageWhoseProcessEndsComesBackAndOneThatKeepsEndingShowsWhy) {
  std::vector<desktop::Window*> all;
  for (const char* label : {"main", "overlay", "indicator"}) all.push_back(app_->window(label));
  // The three views share one web process: ending it ends every page. Each end is followed by a
  // reload (at once, then after 1 s, then after 3 s) ...
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    webkit_web_view_terminate_web_process(all[0]->view);
    ASSERT_TRUE(pump_until([&] {
      for (auto* w : all)
        if (w->page_ends.size() != static_cast<size_t>(round)) return false;
      return true;
    })) << "the end was not seen";
    for (auto* w : all) {
      wait_loaded(w);
      EXPECT_EQ(std::string(webkit_web_view_get_uri(w->view)), desktop::page_uri(w->config->url));
    }
  }
  // ... and the fourth within a minute shows the failure instead of loading the page again.
  webkit_web_view_terminate_web_process(all[0]->view);
  ASSERT_TRUE(pump_until([&] {
    for (auto* w : all)
      if (!w->page_failed || webkit_web_view_is_loading(w->view)) return false;
    return true;
  }));
  EXPECT_NE(js("main", "return document.body.innerText;").find("cannot show this window"),
            std::string::npos);
  // Not loaded again: a short window is enough to see a reload start (the next pause was 3 s,
  // and a give-up schedules none).
  pump_for(1500ms);
  for (auto* w : all) {
    EXPECT_FALSE(w->page_ready) << w->config->label;
    EXPECT_EQ(w->reload_source, 0u) << w->config->label;
  }
  // Back to the pages for the tests after this one.
  for (auto* w : all) {
    w->page_ends.clear();
    w->page_failed = false;
    webkit_web_view_load_uri(w->view, desktop::page_uri(w->config->url).c_str());
  }
  for (auto* w : all) wait_loaded(w);
}

TEST_F(Shell, MovesAreClampedIntoTheScreenAndXSeesTheHints) {
  ASSERT_TRUE(app_->show_window("main"));
  ASSERT_TRUE(app_->show_window("indicator"));
  ASSERT_TRUE(app_->set_click_through("indicator", true));
  ASSERT_TRUE(app_->move_window("indicator", 835, 942));
  ASSERT_TRUE(app_->show_window("overlay"));
  ASSERT_TRUE(app_->move_window("overlay", 570, 814));
  auto geo = [](const char* label) {
    return run_cmd(fmt::format("xdotool getwindowgeometry {} | grep Position", xid(label)));
  };
  auto at = [&](const char* label, const char* place) {
    return pump_until([&] { return geo(label).find(place) != std::string::npos; });
  };
  EXPECT_TRUE(at("indicator", "835,942")) << geo("indicator");
  EXPECT_TRUE(at("overlay", "570,814")) << geo("overlay");
  EXPECT_EQ(call("overlay", R"('{"kind":"shell","op":"window_geometry","args":{}}')"),
            R"(ok:{"x":570,"y":814,"width":780,"height":170,"scale":1})");
  EXPECT_EQ(call("overlay", R"('{"kind":"shell","op":"primary_monitor","args":{}}')"),
            R"(ok:{"x":0,"y":0,"width":1920,"height":1080,"scale":1})");

  // Outside every monitor: brought back inside the nearest one.
  ASSERT_TRUE(app_->move_window("overlay", 5000, -400));
  EXPECT_TRUE(at("overlay", "1140,0")) << geo("overlay");

  const std::string hints =
      run_cmd(fmt::format("xprop -id {} WM_HINTS WM_NORMAL_HINTS", xid("overlay")));
  EXPECT_NE(hints.find("Client accepts input or input focus: False"), std::string::npos) << hints;
  EXPECT_NE(hints.find("minimum size: 320 by 100"), std::string::npos) << hints;
  const std::string ind = run_cmd(fmt::format("xprop -id {} WM_NORMAL_HINTS", xid("indicator")));
  EXPECT_NE(ind.find("minimum size: 250 by 66"), std::string::npos) << ind;
  EXPECT_NE(ind.find("maximum size: 250 by 66"), std::string::npos) << ind;
  const std::string main_hints = run_cmd(fmt::format("xprop -id {} WM_NORMAL_HINTS", xid("main")));
  EXPECT_NE(main_hints.find("minimum size: 840 by 560"), std::string::npos) << main_hints;
  ASSERT_TRUE(app_->hide_window("indicator"));
  ASSERT_TRUE(app_->hide_window("overlay"));
  ASSERT_TRUE(app_->hide_window("main"));
}

TEST_F(Shell, AClickThroughThePinnedOverlayLandsOnTheWindowBelow) {
  ASSERT_TRUE(app_->show_window("main"));
  ASSERT_TRUE(app_->move_window("main", 0, 0));
  ASSERT_TRUE(app_->show_window("overlay"));
  ASSERT_TRUE(app_->move_window("overlay", 100, 100));
  pump_for(500ms);
  // The overlay page places itself once it has loaded; put it back over the main window.
  ASSERT_TRUE(app_->move_window("overlay", 100, 100));
  pump_for(300ms);
  for (const char* label : {"main", "overlay"})
    js(label, "window.clicks = 0; addEventListener('mousedown', () => window.clicks++); return 1;");
  // A press on the overlay's drag region starts a window move; this test is about where clicks
  // land, so the page's drag regions are switched off.
  js("overlay",
     "document.querySelectorAll('[data-drag-region]').forEach((e) => "
     "e.removeAttribute('data-drag-region')); return 1;");
  auto clicks = [](const char* label) { return js(label, "return String(window.clicks);"); };
  run_cmd("xdotool mousemove 300 150 click 1");
  EXPECT_TRUE(pump_until([&] { return clicks("overlay") == "1"; }));
  EXPECT_EQ(clicks("main"), "0");  // one press reaches one window: seen once the other had it
  ASSERT_TRUE(app_->set_click_through("overlay", true));
  // The X server has the new input shape before the next press.
  gdk_display_sync(gdk_display_get_default());
  run_cmd("xdotool mousemove 300 150 click 1");
  EXPECT_TRUE(pump_until([&] { return clicks("main") == "1"; }));
  EXPECT_EQ(clicks("overlay"), "1");
  if (const char* shot = std::getenv("MM_SCREENSHOT")) screenshot(shot);
  ASSERT_TRUE(app_->set_click_through("overlay", false));
  ASSERT_TRUE(app_->hide_window("overlay"));
  ASSERT_TRUE(app_->hide_window("main"));
}

TEST_F(Shell, EveryWindowCarriesItsIconAtTheSizesWindowManagersShow) {
  // Not the whole 512-pixel picture: that would be 2 MB sent to the X server for each window at
  // start-up.
  for (const char* label : {"main", "overlay", "indicator"}) {
    SCOPED_TRACE(label);
    const std::string icons = run_cmd(
        fmt::format("xprop -id {} _NET_WM_ICON | grep -o 'Icon ([0-9]* x [0-9]*)'", xid(label)));
    EXPECT_EQ(icons, "Icon (128 x 128)\nIcon (64 x 64)\nIcon (32 x 32)\nIcon (16 x 16)\n");
  }
}

TEST_F(Shell, TheOverlayIsResizedFromItsGripButNotBelowItsMinimum) {
  desktop::Window* w = app_->window("overlay");
  ASSERT_TRUE(app_->show_window("overlay"));
  ASSERT_TRUE(app_->move_window("overlay", 100, 100));
  pump_for(500ms);
  // The overlay page places itself once it is shown; put it where this test expects it.
  ASSERT_TRUE(app_->move_window("overlay", 100, 100));
  auto size = [&] {
    int width = 0, height = 0;
    gtk_window_get_size(w->window, &width, &height);
    return std::pair{width, height};
  };
  auto geometry = [] {
    return run_cmd(fmt::format("xdotool getwindowgeometry {}", xid("overlay")));
  };
  ASSERT_TRUE(pump_until([&] {
    const std::string g = geometry();
    return g.find("100,100") != std::string::npos && g.find("780x170") != std::string::npos;
  })) << geometry();
  // Counts, in the page, the resize calls the shell has answered (it starts the resize before
  // it answers), and notes every press the page sees, for the message of a press that is lost.
  js("overlay",
     "const h = window.webkit.messageHandlers.murmurline; const post = h.postMessage.bind(h);"
     "window.resizes = 0; window.downs = [];"
     "document.addEventListener('mousedown', (e) => window.downs.push("
     "  `${e.target.className || e.target.tagName} detail ${e.detail} button ${e.button}`), true);"
     "h.postMessage = (t) => { const p = post(t);"
     "  if (t.includes('window_start_resize')) p.then(() => window.resizes++); return p; };"
     "return 1;");
  // Moves the pointer to (x, y) in a few steps from where it is.
  int px = 0, py = 0;
  auto move_to = [&](int x, int y) {
    for (int i = 1; i <= 5; ++i) {
      run_cmd(fmt::format("xdotool mousemove {} {}", px + (x - px) * i / 5, py + (y - py) * i / 5));
      pump_for(50ms);  // pacing of the pointer's path, not a wait for a result
    }
    px = x;
    py = y;
  };
  // Hovering shows the grip (the picture is taken only when asked for).
  if (const char* shot = std::getenv("MM_SCREENSHOT_RESIZE")) {
    run_cmd("xdotool mousemove 860 250");
    pump_for(500ms);  // the grip's fade-in, for the picture only
    screenshot(shot);
  }
  // One press on the corner grip, held: larger, then far smaller than allowed.
  px = 100 + 780 - 6;
  py = 100 + 170 - 6;
  run_cmd(fmt::format("xdotool mousemove {} {} mousedown 1", px, py));
  ASSERT_TRUE(pump_until([&] { return js("overlay", "return String(window.resizes);") == "1"; }))
      << "the grip did not start a resize; presses the page saw: "
      << js("overlay", "return JSON.stringify(window.downs);") << "; the window: " << geometry();
  move_to(100 + 980 - 6, 100 + 220 - 6);
  EXPECT_TRUE(pump_until([&] {
    return size() == std::pair{980, 220};
  })) << size().first
      << "x" << size().second;
  move_to(150, 120);
  EXPECT_TRUE(pump_until([&] {
    return size() == std::pair{320, 100};
  })) << size().first
      << "x" << size().second;
  run_cmd("xdotool mouseup 1");
  EXPECT_NE(geometry().find("320x100"), std::string::npos) << geometry();
  // A window that is not resizable refuses.
  EXPECT_EQ(
      call("indicator",
           R"('{"kind":"shell","op":"window_start_resize","args":{"edge":"east","x":1,"y":1}}')"),
      "err:this window cannot be resized");
  EXPECT_EQ(
      call("overlay",
           R"('{"kind":"shell","op":"window_start_resize","args":{"edge":"up","x":1,"y":1}}')"),
      R"(err:window_start_resize needs numbers "x" and "y" and an "edge" such as "south-east")");
  gtk_window_resize(w->window, 780, 170);
  ASSERT_TRUE(app_->hide_window("overlay"));
}

TEST_F(Shell, FilesDroppedOnTheMainWindowReachItsPageAsPaths) {
  ASSERT_TRUE(app_->show_window("main"));
  ASSERT_TRUE(app_->move_window("main", 0, 0));
  pump_for(500ms);
  js("main",
     "window.__murmurline = { dispatch(n, p) { if (n.startsWith('shell:d')) (window.got ||= [])"
     ".push(n + '=' + p); } }; window.got = []; return 1;");
  // A real XDND drag with the pointer: press on the source, move in steps, release over main.
  struct Outcome {
    GdkDragAction selected;
    bool deleted;
  };
  auto drag = [](const std::vector<std::string>& uris,
                 GdkDragAction actions =
                     static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_MOVE)) {
    DragSource source(uris, actions);
    pump_for(400ms);
    run_cmd("xdotool mousemove 1700 900");
    pump_for(200ms);
    run_cmd("xdotool mousedown 1");
    pump_for(200ms);
    for (auto [x, y] :
         {std::pair{1690, 890}, {1650, 850}, {1400, 700}, {900, 500}, {400, 300}, {300, 250}}) {
      run_cmd(fmt::format("xdotool mousemove {} {}", x, y));
      pump_for(150ms);
    }
    run_cmd("xdotool mouseup 1");
    pump_for(600ms);
    return Outcome{source.selected, source.deleted};
  };
  // Copied, never moved: a move would have the file manager delete the user's file.
  const Outcome dropped =
      drag({"file:///tmp/Meeting%20notes%20%C3%BC.wav", "https://example.com/b.mp3",
            "file://otherhost/srv/c.wav", "file:///tmp/d.flac"});
  EXPECT_EQ(dropped.selected, GDK_ACTION_COPY);
  EXPECT_FALSE(dropped.deleted);
  EXPECT_EQ(js("main", "return JSON.stringify(window.got);"),
            R"(["shell:drag-over={\"active\":true}","shell:drag-over={\"active\":false}",)"
            R"("shell:drop={\"paths\":[\"/tmp/Meeting notes ü.wav\",\"/tmp/d.flac\"]}"])");
  // Nothing local in the drop: the outline comes and goes, no drop event.
  js("main", "window.got = []; return 1;");
  drag({"https://example.com/b.mp3"});
  EXPECT_EQ(js("main", "return JSON.stringify(window.got);"),
            R"(["shell:drag-over={\"active\":true}","shell:drag-over={\"active\":false}"])");
  // A source that only moves its files is refused: no outline, no drop, nothing deleted.
  js("main", "window.got = []; return 1;");
  const Outcome moved = drag({"file:///tmp/e.wav"}, GDK_ACTION_MOVE);
  EXPECT_EQ(js("main", "return JSON.stringify(window.got);"), "[]");
  EXPECT_FALSE(moved.deleted);
  // The page stayed where it was.
  EXPECT_EQ(std::string(webkit_web_view_get_uri(app_->window("main")->view)),
            "murmurline://localhost/index.html");
  ASSERT_TRUE(app_->hide_window("main"));
}

}  // namespace

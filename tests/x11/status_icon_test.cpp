// The status-bar icon as a StatusNotifierItem on a private session bus, seen the way a panel sees
// it: the watcher's registration, the item's properties, its PNG in the icon theme folder, the
// exported menu (layout and "clicked" events) and the middle click.
#include "x11/status_icon.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>

#include "app_core/indicators.hpp"
#include "app_core/tray.hpp"
#include "tests/x11/x11_env.hpp"

using namespace std::chrono_literals;
using x11_test::run;
namespace fs = std::filesystem;

namespace {

template <class F>
auto on_gtk(F fn) {
  std::promise<decltype(fn())> p;
  x11_test::post_gtk([&] { p.set_value(fn()); });
  return p.get_future().get();
}

std::string props(const std::string& svc, const std::string& path) {
  return run("gdbus call --session --dest " + svc + " --object-path " + path +
             " --method org.freedesktop.DBus.Properties.GetAll org.kde.StatusNotifierItem");
}
std::string prop(const std::string& all, const std::string& key) {
  std::smatch m;
  std::regex re("'" + key + "': <(?:objectpath )?'([^']*)'>");
  return std::regex_search(all, m, re) ? m[1].str() : "";
}
size_t red_pixels(const std::string& png) {
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!pb) return SIZE_MAX;
  const guchar* px = gdk_pixbuf_get_pixels(pb);
  const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
  const int stride = gdk_pixbuf_get_rowstride(pb);
  size_t n = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const guchar* p = px + y * stride + x * 4;
      n += p[0] == 224 && p[1] == 69 && p[2] == 69 && p[3] == 255;
    }
  g_object_unref(pb);
  return n;
}

// Icon folders of runs that ended (every exit is `_exit`) are removed when the next icon is made;
// a running process's folder stays.
TEST(StatusIcon, StaleIconFoldersAreRemoved) {
  const fs::path runtime = g_getenv("XDG_RUNTIME_DIR");
  const pid_t dead = fork();  // a process that has ended
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  waitpid(dead, nullptr, 0);
  const fs::path stale = runtime / fmt::format("murmurline-icons-{}-abc123", dead);
  const fs::path unnamed = runtime / "murmurline-icons-Xy12ab";
  const fs::path running = runtime / fmt::format("murmurline-icons-{}-zz99zz", getppid());
  const fs::path other = runtime / "murmurline-other";
  for (const auto& p : {stale, unnamed, running, other}) {
    fs::create_directories(p);
    std::ofstream(p / "murmurline-1.png") << "x";
  }
  auto icon = on_gtk([] {
    return x11::StatusIcon::create("Murmurline", platform::RgbaImage{}, shell::tray_menu(), {}, {});
  });
  ASSERT_TRUE(icon) << icon.error();
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(unnamed));
  EXPECT_TRUE(fs::exists(running));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_EQ((*icon)->icon_dir().filename().string().rfind(
                fmt::format("murmurline-icons-{}-", getpid()), 0),
            0u);
  on_gtk([&] {
    icon->reset();
    return true;
  });
  fs::remove_all(running);
  fs::remove_all(other);
}

TEST(StatusIcon, SeenFromTheSessionBus) {
  std::mutex mu;
  std::vector<std::string> seen;
  platform::RgbaImage image{32, 32, std::vector<uint8_t>(32 * 32 * 4, 40)};
  auto icon = on_gtk([&] {
    return x11::StatusIcon::create(
        "Murmurline", image, shell::tray_menu(),
        [&](std::string_view id) {
          std::lock_guard lk(mu);
          seen.push_back("menu:" + std::string(id));
        },
        [&](platform::AppHandle::IconEvent e) {
          std::lock_guard lk(mu);
          seen.push_back(e == platform::AppHandle::IconEvent::middle_click ? "icon:middle"
                                                                           : "icon:other");
        });
  });
  ASSERT_TRUE(icon) << icon.error();

  std::string item;
  for (auto end = std::chrono::steady_clock::now() + 60s;
       item.empty() && std::chrono::steady_clock::now() < end;) {
    std::smatch m;
    const std::string reg =
        run("gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path "
            "/StatusNotifierWatcher --method org.freedesktop.DBus.Properties.Get "
            "org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems 2>/dev/null");
    if (std::regex_search(reg, m, std::regex("\\['([^']+)'"))) item = m[1].str();
    if (item.empty()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(item.empty()) << "the item never registered with the watcher";
  // Watchers list "service/path", or the bare service when the item sits at the default path.
  const size_t slash = item.find('/');
  const std::string svc = item.substr(0, slash);
  std::string path = slash == std::string::npos ? "/StatusNotifierItem" : item.substr(slash);
  if (slash == std::string::npos) {
    // libayatana-appindicator exports under its own path: ask the bus which one answers.
    for (const char* p : {"/org/ayatana/NotificationItem/murmurline", "/StatusNotifierItem"})
      if (!prop(props(svc, p), "Id").empty()) path = p;
  }

  std::string all = props(svc, path);
  EXPECT_EQ(prop(all, "Id"), "murmurline");
  EXPECT_EQ(prop(all, "Title"), "Murmurline");
  EXPECT_EQ(prop(all, "IconName"), "murmurline-1");
  EXPECT_EQ(prop(all, "IconAccessibleDesc"), "Murmurline");
  const std::string dir = prop(all, "IconThemePath");
  EXPECT_EQ(dir, (*icon)->icon_dir().string());
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(red_pixels(dir + "/murmurline-1.png"), 0u);

  const std::string intro =
      run("gdbus introspect --session --dest " + svc + " --object-path " + path);
  EXPECT_EQ(intro.find("ToolTip"), std::string::npos);
  EXPECT_EQ(intro.find(" Activate("), std::string::npos);
  EXPECT_NE(intro.find("SecondaryActivate("), std::string::npos);

  // The exported menu: three items in order; "clicked" reaches the menu handler.
  const std::string menu = prop(all, "Menu");
  const std::string layout = run("gdbus call --session --dest " + svc + " --object-path " + menu +
                                 " --method com.canonical.dbusmenu.GetLayout 0 10 '[]'");
  std::vector<std::pair<int, std::string>> items;
  std::regex item_re("\\((\\d+), \\{[^}]*'label': <'([^']*)'>");
  for (std::sregex_iterator it(layout.begin(), layout.end(), item_re), end; it != end; ++it)
    items.emplace_back(std::stoi((*it)[1].str()), (*it)[2].str());
  ASSERT_EQ(items.size(), 3u) << layout;
  EXPECT_EQ(items[0].second, "Show Window");
  EXPECT_EQ(items[1].second, "Start/Stop Dictation");
  EXPECT_EQ(items[2].second, "Quit");
  run("gdbus call --session --dest " + svc + " --object-path " + menu +
      " --method com.canonical.dbusmenu.Event " + std::to_string(items[1].first) +
      " clicked '<0>' 0");
  run("gdbus call --session --dest " + svc + " --object-path " + path +
      " --method org.kde.StatusNotifierItem.SecondaryActivate 0 0");
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    {
      std::lock_guard lk(mu);
      if (seen.size() >= 2) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"menu:dictate", "menu:show"}));
  }

  // The listening form: title and a new icon name whose picture carries the disc.
  shell::paint_listening_disc(image.width, image.height, image.rgba);
  on_gtk([&] {
    (void)(*icon)->set_tooltip("Murmurline is listening");
    return (*icon)->set_image(image).has_value();
  });
  for (auto end = std::chrono::steady_clock::now() + 60s;
       prop(all, "IconName") != "murmurline-2" && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
    all = props(svc, path);
  }
  EXPECT_EQ(prop(all, "Title"), "Murmurline is listening");
  EXPECT_EQ(prop(all, "IconName"), "murmurline-2");
  EXPECT_EQ(red_pixels(dir + "/murmurline-2.png"), 288u);

  // A picture larger than any panel shows is written at 128 pixels, the disc still on it.
  platform::RgbaImage large{512, 512, std::vector<uint8_t>(512 * 512 * 4, 40)};
  shell::paint_listening_disc(large.width, large.height, large.rgba);
  ASSERT_TRUE(on_gtk([&] { return (*icon)->set_image(large).has_value(); }));
  GError* err = nullptr;
  GdkPixbuf* written = gdk_pixbuf_new_from_file((dir + "/murmurline-3.png").c_str(), &err);
  ASSERT_NE(written, nullptr) << (err ? err->message : "");
  EXPECT_EQ(gdk_pixbuf_get_width(written), 128);
  EXPECT_EQ(gdk_pixbuf_get_height(written), 128);
  g_object_unref(written);
  EXPECT_NEAR(static_cast<double>(red_pixels(dir + "/murmurline-3.png")),
              3.14159 * (0.3 * 128) * (0.3 * 128), 0.1 * 3.14159 * (0.3 * 128) * (0.3 * 128));

  on_gtk([&] {
    icon->reset();
    return true;
  });
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace

#include "x11/status_icon.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <system_error>

#include <fmt/format.h>

namespace x11 {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDirPrefix = "murmurline-icons-";
constexpr int kMaxIconSide = 128;

// Removes the icon folders of runs that are over (every exit ends with `_exit`, which skips our
// clean-up): a folder is named after its process, "murmurline-icons-PID-XXXXXX"; one without a
// number comes from a version that did not name them.
void remove_stale_dirs(const fs::path& parent) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(parent, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kDirPrefix) || !entry.is_directory(ec)) continue;
    const std::string rest = name.substr(kDirPrefix.size());
    const size_t dash = rest.find('-');
    if (dash != std::string::npos) {
      pid_t pid = 0;
      auto [end, err] = std::from_chars(rest.data(), rest.data() + dash, pid);
      if (err != std::errc() || end != rest.data() + dash || pid <= 0) continue;  // not ours
      if (kill(pid, 0) == 0 || errno != ESRCH) continue;                          // still running
    }
    fs::remove_all(entry.path(), ec);
  }
}

}  // namespace

Result<std::unique_ptr<StatusIcon>> StatusIcon::create(std::string_view tooltip,
                                                       const platform::RgbaImage& image,
                                                       const std::vector<MenuItem>& menu,
                                                       platform::AppHandle::MenuHandler on_menu,
                                                       platform::AppHandle::IconHandler on_icon) {
  std::unique_ptr<StatusIcon> s(new StatusIcon());
  s->on_menu_ = std::move(on_menu);
  s->on_icon_ = std::move(on_icon);
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  const fs::path parent(runtime && *runtime == '/' ? runtime : g_get_tmp_dir());
  remove_stale_dirs(parent);
  std::string tmpl = (parent / fmt::format("{}{}-XXXXXX", kDirPrefix, getpid())).string();
  if (!mkdtemp(tmpl.data()))  // mkdtemp makes the folder 0700
    return fail(fmt::format("could not create the icon folder: {}",
                            std::error_code(errno, std::generic_category()).message()));
  s->dir_ = tmpl;
  auto name = s->write_icon(image);
  if (!name) return fail(name.error());

  s->indicator_ = app_indicator_new_with_path(
      "murmurline", name->c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS, s->dir_.c_str());
  if (!s->indicator_) return fail("could not create the status-bar icon");
  s->icon_name_ = *name;
  s->menu_ = gtk_menu_new();
  g_object_ref_sink(s->menu_);
  for (const auto& item : menu) {
    GtkWidget* w = gtk_menu_item_new_with_label(item.text.c_str());
    g_object_set_data_full(G_OBJECT(w), "murmurline-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                       auto* icon = static_cast<StatusIcon*>(self);
                       const char* id = static_cast<const char*>(
                           g_object_get_data(G_OBJECT(mi), "murmurline-id"));
                       if (icon->on_menu_ && id) icon->on_menu_(id);
                     }),
                     s.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(s->menu_), w);
    gtk_widget_show(w);
  }
  app_indicator_set_menu(s->indicator_, GTK_MENU(s->menu_));
  // The library only lets a middle click activate an item of the menu itself: it activates
  // "show", which does what a double click on the icon does elsewhere.
  GList* children = gtk_container_get_children(GTK_CONTAINER(s->menu_));
  for (GList* l = children; l; l = l->next) {
    const char* id =
        static_cast<const char*>(g_object_get_data(G_OBJECT(l->data), "murmurline-id"));
    if (id && std::string_view(id) == "show")
      app_indicator_set_secondary_activate_target(s->indicator_, GTK_WIDGET(l->data));
  }
  g_list_free(children);
  (void)s->set_tooltip(tooltip);
  app_indicator_set_status(s->indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return s;
}

StatusIcon::~StatusIcon() {
  if (indicator_) g_object_unref(indicator_);
  if (menu_) g_object_unref(menu_);
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

Result<std::string> StatusIcon::write_icon(const platform::RgbaImage& image) {
  const std::string name = fmt::format("murmurline-{}", ++serial_);
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() < 4ull * image.width * image.height)
    return name;  // nothing to draw: hosts show their placeholder
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(
      image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
      static_cast<int>(image.height), static_cast<int>(image.width * 4), nullptr, nullptr);
  // Hosts draw the icon at panel size (16 to 48 pixels, twice that on a HiDPI panel). A PNG of
  // the 512-pixel picture took about 18 ms to write, at start-up and at every change of the
  // icon; halving it (one bilinear step at a time, so no pixel is skipped) down to 128 pixels
  // keeps it sharp at every size a host shows.
  for (int w = static_cast<int>(image.width), h = static_cast<int>(image.height);
       w > kMaxIconSide && pb;) {
    w /= 2;
    h = std::max(1, h / 2);
    GdkPixbuf* half = gdk_pixbuf_scale_simple(pb, w, h, GDK_INTERP_BILINEAR);
    g_object_unref(pb);
    pb = half;
  }
  if (!pb) return fail("could not write the icon: out of memory");
  const fs::path final_path = dir_ / (name + ".png");
  const fs::path tmp = dir_ / (name + ".png.tmp");
  GError* err = nullptr;
  const bool ok = gdk_pixbuf_save(pb, tmp.c_str(), "png", &err, nullptr);
  g_object_unref(pb);
  if (!ok) {
    std::string text = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return fail(fmt::format("could not write the icon: {}", text));
  }
  std::error_code ec;
  fs::rename(tmp, final_path, ec);
  if (ec) return fail(fmt::format("could not write the icon: {}", ec.message()));
  return name;
}

Status StatusIcon::set_tooltip(std::string_view text) {
  tooltip_ = std::string(text);
  app_indicator_set_title(indicator_, tooltip_.c_str());
  app_indicator_set_icon_full(indicator_, icon_name_.c_str(), tooltip_.c_str());
  return {};
}

Status StatusIcon::set_image(const platform::RgbaImage& image) {
  auto name = write_icon(image);
  if (!name) return fail(name.error());
  app_indicator_set_icon_full(indicator_, name->c_str(), tooltip_.c_str());
  // The picture before the last one is no longer asked for.
  std::error_code ec;
  if (!previous_icon_.empty()) fs::remove(dir_ / (previous_icon_ + ".png"), ec);
  previous_icon_ = icon_name_;
  icon_name_ = *name;
  return {};
}

}  // namespace x11

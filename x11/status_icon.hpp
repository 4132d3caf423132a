// The status-bar icon as a StatusNotifierItem (libayatana-appindicator3), with its menu exported
// over D-Bus. GTK main thread only; the object owns the indicator, the menu and the folder of
// icon files, and removes the folder when it goes.
//
// Pictures travel as PNG files in a private folder (0700) under $XDG_RUNTIME_DIR, named after
// the process ("murmurline-icons-PID-XXXXXX"; folders of processes that are gone are removed when
// an icon is made, since every exit is `_exit`), announced as the icon theme path; every new
// picture gets a new icon name, since hosts cache icons by name. The protocol has no tooltip and no
// click or double click: the tooltip is the item's title and the icon's description, a click opens
// the menu (the host's choice), and a middle click (SecondaryActivate) chooses the "show" item, as
// a double click does where icons have one; the icon handler is kept for shells whose icons report
// their own events. Without a StatusNotifierWatcher on the session bus the library falls back
// quietly and nothing is shown; start-up goes on.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/app_handle.hpp"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace x11 {

class StatusIcon {
 public:
  using MenuItem = platform::AppHandle::MenuItem;
  static Result<std::unique_ptr<StatusIcon>> create(std::string_view tooltip,
                                                    const platform::RgbaImage& image,
                                                    const std::vector<MenuItem>& menu,
                                                    platform::AppHandle::MenuHandler on_menu,
                                                    platform::AppHandle::IconHandler on_icon);
  ~StatusIcon();
  StatusIcon(const StatusIcon&) = delete;
  StatusIcon& operator=(const StatusIcon&) = delete;

  Status set_tooltip(std::string_view text);
  Status set_image(const platform::RgbaImage& image);
  const std::filesystem::path& icon_dir() const { return dir_; }

 private:
  StatusIcon() = default;
  // Writes the picture as the next icon name's PNG (temp file + rename).
  Result<std::string> write_icon(const platform::RgbaImage& image);

  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::filesystem::path dir_;
  std::string tooltip_;
  std::string icon_name_, previous_icon_;
  unsigned serial_ = 0;
  platform::AppHandle::MenuHandler on_menu_;
  platform::AppHandle::IconHandler on_icon_;
};

}  // namespace x11

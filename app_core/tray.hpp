// The status-bar icon's two handlers: its menu ("Show Window", "Start/Stop Dictation", "Quit")
// and the icon's own events. Both run on the main thread; "dictate" may hold it for up to 5 s
// while the input device starts.
#pragma once

#include <string_view>
#include <vector>

#include "platform/app_handle.hpp"

namespace shell {

// The menu of the status-bar icon, in order.
std::vector<platform::AppHandle::MenuItem> tray_menu();

void on_tray_menu(platform::AppHandle& app, std::string_view item_id);

// A double click (on this desktop: a middle click) shows the main window.
void on_tray_icon(platform::AppHandle& app, platform::AppHandle::IconEvent event);

}  // namespace shell

// The shell operations pages may call besides the application's commands, and the rules that
// guard them: the list of granted operations (anything else is refused, nothing runs), the scope
// of the URL opener, and the case-blind file filters of the dialogs. Pure data and functions.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace desktop {

// Operations every window's page may call (the page side is web/src/lib/shell.js).
inline constexpr std::string_view kGrantedOperations[] = {
    "app_info",
    "window_geometry",
    "window_move",
    "window_start_drag",
    "primary_monitor",
    "open_dialog",
    "save_dialog",
    "clipboard_write",
    "clipboard_read",
    "open_url",
    "message_dialog",
    "events_ready",
    "window_start_resize",
};

bool is_granted(std::string_view op);
// "operation `{op}` is not allowed".
std::string refused_text(std::string_view op);

// Whether a page may open `url`: the maker's site `site` (https) itself or a path below it: https,
// exactly the site's host and port, no user information. The refusal says why.
Status check_site_url(std::string_view url, std::string_view site);

// "*.[mM][pP]3" for "mp3" (a leading "." and "*." are dropped): GTK 3's glob patterns are
// case-sensitive, the dialogs' filters are not.
std::string case_blind_glob(std::string_view extension);

// The local paths of the URIs of a file drop, in their order: "file:" URIs on this machine (no
// host or "localhost"), percent-decoded. Other schemes, other hosts, malformed URIs and paths that
// are not UTF-8 (a page cannot hold them) are left out.
std::vector<std::string> dropped_paths(std::span<const std::string> uris);

// The window edge a "window_start_resize" call names ("north-west" ... "south-east", the GDK
// edges in their order 0..7), or none for any other text.
std::optional<int> resize_edge(std::string_view name);

// When to load a page again after its web process ended: at once the first time, then after a
// growing pause; none (show the failure instead) once it ended this many times within a minute.
// `recent` keeps the ends of the last minute, `now` included.
inline constexpr size_t kPageEndsBeforeGivingUp = 4;
std::optional<std::chrono::milliseconds> reload_delay(
    std::deque<std::chrono::steady_clock::time_point>& recent,
    std::chrono::steady_clock::time_point now);

}  // namespace desktop

// The usage-event formats: a line of "telemetry-queue.jsonl", the upload batch, and the
// installation id in "telemetry-id". Pure functions except `settle_install_id`, which reads and
// may write the id file; called on the telemetry thread only.
#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "telemetry/telemetry.hpp"

namespace telemetry {

// The queue never holds more than this many events (the newest are kept), in memory or on disk.
inline constexpr size_t kMaxQueued = 500;
// An id file may hold at most this many hex digits; a longer one is replaced, not sent.
inline constexpr size_t kMaxIdLength = 64;

inline constexpr const char* kIdFile = "telemetry-id";
inline constexpr const char* kQueueFile = "telemetry-queue.jsonl";

// One queue line: the object with "e" and then "d" (left out without a value, null when the
// value is not finite), no line end.
std::string event_line(const Event& ev);
// One line back into an event: the whole line must be one object with a string "e"; "d" is a
// number, null or absent; other keys are ignored.
std::optional<Event> parse_event_line(std::string_view line);
// Every line of a queue file that parses, in file order (a CR before the LF is dropped).
std::deque<Event> parse_queue_text(std::string_view text);
// The queue file's content: one line per event, each ended by a line feed.
std::string queue_text(const std::deque<Event>& queue);

// The upload batch {app, events, installId, os, version}, compact, keys in byte order.
std::string batch_body(const std::string& app, const std::string& version,
                       const std::string& install_id, const std::string& os,
                       const std::deque<Event>& events);

// Drops the oldest events beyond `kMaxQueued`.
void keep_newest(std::deque<Event>& queue);

// The id from "telemetry-id" in `dir` when it is 16 to 64 hex digits after trimming (lower-cased,
// file left as it is); otherwise a new 32-digit id from the system's random source, written to
// the file (errors ignored).
std::string settle_install_id(const std::filesystem::path& dir);

// Milliseconds from `from` to `to` as (whole seconds + nanoseconds / 1e9) * 1000, 0 when `to`
// lies before `from`.
double millis_between(std::chrono::steady_clock::time_point from,
                      std::chrono::steady_clock::time_point to);

}  // namespace telemetry

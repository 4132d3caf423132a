// Serving the pages: what the "murmurline" URI scheme answers for a request, out of the embedded
// asset table. Pure functions, any thread; the answer owns its bytes.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace desktop {

// "murmurline://localhost/": the only origin the windows' pages may come from.
inline constexpr std::string_view kAppOrigin = "murmurline://localhost";
inline constexpr std::string_view kScheme = "murmurline";

struct Response {
  std::string path;  // the asset served
  std::string mime;
  std::string body;  // decompressed
  // The Content-Security-Policy header, on HTML pages only (else empty).
  std::string csp;
};

// The answer for a request path (query and fragment already dropped): the asset table's path
// rules, the file decompressed. Fails only when the table has no main page or a stored stream is
// corrupt.
Result<Response> serve(std::string_view path);

// Whether `uri` is a page of ours: "murmurline://localhost" followed by "/" or nothing.
bool is_app_uri(std::string_view uri);

// The URI of a configured page ("index.html" -> "murmurline://localhost/index.html").
std::string page_uri(std::string_view page);

}  // namespace desktop

// The HTTP texts shared by the model downloads and the update check: the canonical reason phrase
// of a status code and the description of a failed transfer. (The handles themselves come from
// platform/curl.hpp; each request owns its handle on the thread that performs it.) Pure
// functions, any thread.
#pragma once

#include <curl/curl.h>

#include <string>

namespace models::http {

// "404 Not Found"; just the number for codes without a canonical phrase.
std::string status_text(long code);

// The client's description of a failed transfer: libcurl's detail text when it left one, else
// the generic text of the code.
std::string describe(CURLcode code, const char* error_buffer);

}  // namespace models::http

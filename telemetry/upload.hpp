// The blocking HTTP client of the telemetry thread (libcurl easy handle, made by the first request
// and reused so that consecutive batches share a connection). Owned and used by that thread alone;
// the handle and its header list are freed with the client.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/curl.hpp"

namespace telemetry {

class HttpClient {
 public:
  // `timeout` bounds each request as a whole (connection included).
  explicit HttpClient(std::chrono::milliseconds timeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs `body` with Content-Type "application/json". The status of the answer once its header
  // has arrived (the body is never read), or nullopt when no answer came (no connection,
  // time-out, bad address).
  std::optional<long> post_json(const std::string& url, const std::string& body);

 private:
  bool ensure_handle();

  platform::curl::Easy handle_;
  platform::curl::Slist headers_;
  std::chrono::milliseconds timeout_;
};

}  // namespace telemetry

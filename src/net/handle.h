#pragma once
// The libcurl side of a Request, shared by perform and Stream; nothing outside src/net sees it.
#include <curl/curl.h>

#include <optional>
#include <string>

#include "net/http.h"

namespace net::detail {

// An easy handle set up for one request, with what it points to (the header list, the error
// buffer), all released together on every way out. Every option is checked: one that does not
// take (no memory, a libcurl without it) would quietly change what the request may do, so it
// stops the set-up and the request is not sent.
class Handle {
 public:
  explicit Handle(const Request& request);
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  CURL* get() const { return easy_; }

  // Sets one more option; after a failure nothing more is set.
  template <class Value>
  void set(CURLoption option, Value value) {
    if (failure_) return;
    if (const CURLcode rc = curl_easy_setopt(easy_, option, value); rc != CURLE_OK) fail(rc);
  }

  // Why the handle cannot be used; nothing when it exists and every option took.
  const std::optional<Result>& setup_failure() const { return failure_; }

  // A transfer failure's text: libcurl's detailed message, else its code's.
  std::string error_text(CURLcode code) const;

 private:
  void fail(CURLcode code);
  void apply_tls(const TlsContext& context);

  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  char error_[CURL_ERROR_SIZE] = {};
  std::optional<Result> failure_;
};

}  // namespace net::detail

#pragma once
// What the loopback server targets share: one raw exchange per input (the bytes sent whole, the
// write side ended, the answer read until the server closes), the placeholders through which
// inputs name the server's own Host and nonce (both change with every run), and a lenient reading
// of the request the bytes make. The reading errs towards "might be acceptable": it only bounds
// which requests a server may act on, it does not predict the library's parse.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/paths.h"
#include "platform/loopback_listener.h"

namespace fuzz_loopback {

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "broken invariant: %s\n", what);
  std::abort();
}

inline void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

// The input with every "{H}" replaced by `host` and every "{N}" by `nonce`.
inline std::string expand(std::string_view input, const std::string& host, const std::string& nonce) {
  std::string out;
  out.reserve(input.size() + 64);
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input.compare(i, 3, "{H}") == 0) {
      out += host;
      i += 2;
    } else if (input.compare(i, 3, "{N}") == 0) {
      out += nonce;
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

// How long a server may take to answer and close once the whole request has arrived and the
// client has ended its side. Shorter than any server's own read limit: a server that waits that
// limit out although the client is gone would hold its next client for seconds.
inline constexpr std::chrono::milliseconds kAnswerLimit{2000};

// Called before the abort when a server takes connections no more: a target says what it knows.
inline void (*on_refused)() = nullptr;

// Sends `request` to 127.0.0.1:`port`, ends the write side and returns all the server wrote
// until it closed. Aborts when the server takes connections no more or does not close in time.
inline std::string exchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(fd >= 0, "a client socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // libFuzzer's timer signals interrupt calls; an interrupted connect goes on by itself.
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0 && errno == EINTR) {
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, static_cast<int>(kAnswerLimit.count())) < 0 && errno == EINTR) {
    }
    int error = 0;
    socklen_t len = sizeof error;
    rc = (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0 && (p.revents & POLLOUT)) ? 0 : -1;
    if (rc != 0) errno = error;
  }
  if (rc != 0) {
    std::fprintf(stderr, "connect to port %d: %s\n", port, std::strerror(errno));
    if (on_refused) on_refused();
    fail("the server takes connections");
  }
  // The server may answer and close before it has read everything (a rejected head); the rest
  // of the bytes then meet a reset, which is no fault.
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  const auto until = std::chrono::steady_clock::now() + kAnswerLimit;
  char buf[8192];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    check(left.count() > 0, "the server closes the connection soon after the request has ended");
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // closed, or reset after the answer
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// The status of an answer; nothing for a connection closed without one. Aborts when the answer
// does not start with "HTTP/1.0 " and a three-digit status.
inline std::optional<int> answer_status(const std::string& answer) {
  if (answer.empty()) return std::nullopt;
  check(answer.size() >= 13 && answer.compare(0, 9, "HTTP/1.0 ") == 0, "an answer starts with HTTP/1.0");
  int status = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    check(answer[i] >= '0' && answer[i] <= '9', "a three-digit status");
    status = status * 10 + (answer[i] - '0');
  }
  check(answer[12] == ' ', "the status is followed by its reason phrase");
  const auto head_end = answer.find("\r\n\r\n");
  check(head_end != std::string::npos, "an answer's head ends in an empty line");
  return status;
}

inline std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

inline std::string trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// A header value as the library hands it on: percent escapes decoded (%XX, and %uXXXX as UTF-8,
// where a surrogate gives nothing), anything else kept.
inline std::string library_decoded(std::string_view text) {
  const auto hex = [&](std::size_t at, std::size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      const char c = text[i];
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (digit < 0) return false;
      value = value * 16 + digit;
    }
    return true;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    int value = 0;
    if (text[i] != '%' || i + 1 >= text.size()) {
      out += text[i];
    } else if (text[i + 1] == 'u') {
      if (!hex(i + 2, 4, value)) {
        out += text[i];
        continue;
      }
      if (value < 0x80) {
        out += static_cast<char>(value);
      } else if (value < 0x800) {
        out += static_cast<char>(0xC0 | (value >> 6));
        out += static_cast<char>(0x80 | (value & 0x3F));
      } else if (value < 0xD800 || value >= 0xE000) {
        out += static_cast<char>(0xE0 | (value >> 12));
        out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (value & 0x3F));
      }
      i += 5;
    } else if (hex(i + 1, 2, value)) {
      out += static_cast<char>(value);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The request as a lenient reader sees it: lines end at LF; a header line counts only when it ends
// in CR LF (the library skips others), and the head ends at the first empty one; header names
// compare without case, values without blanks around and with their percent escapes decoded.
struct Request {
  bool head_complete = false;
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case name, trimmed value
  std::string rest;                                           // the bytes after the head

  bool has_name(std::string_view name) const {
    for (const auto& h : headers) {
      if (h.first == name) return true;
    }
    return false;
  }
  bool has(std::string_view name, std::string_view value) const {
    for (const auto& h : headers) {
      if (h.first == name && h.second == value) return true;
    }
    return false;
  }
  // The bodies the request may carry by its Content-Length headers (the empty one without any):
  // each the bytes after the head cut to the announced length, or all of them when fewer came.
  // A body in another framing (chunked, compressed) is not modelled: nothing then.
  std::optional<std::vector<std::string>> bodies(long long max_length) const {
    if (has_name("transfer-encoding") || has_name("content-encoding")) return std::nullopt;
    std::vector<std::string> out;
    bool any_length = false;
    for (const auto& h : headers) {
      if (h.first != "content-length") continue;
      any_length = true;
      const auto length = platform::loopback_listener::parse_content_length(h.second);
      if (!length || *length < 0 || *length > max_length) continue;
      out.push_back(rest.substr(0, static_cast<std::size_t>(*length)));
    }
    if (!any_length) out.emplace_back();
    return out;
  }
  // The announced lengths that read as numbers.
  std::vector<long long> lengths() const {
    std::vector<long long> out;
    for (const auto& h : headers) {
      if (h.first != "content-length") continue;
      if (const auto length = platform::loopback_listener::parse_content_length(h.second)) out.push_back(*length);
    }
    return out;
  }
};

inline Request read_request(std::string_view bytes) {
  Request req;
  std::size_t at = 0;
  bool first = true;
  while (at < bytes.size()) {
    const std::size_t lf = bytes.find('\n', at);
    if (lf == std::string_view::npos) break;
    std::string_view line = bytes.substr(at, lf - at);
    at = lf + 1;
    const bool crlf = !line.empty() && line.back() == '\r';
    if (crlf) line.remove_suffix(1);
    if (first) {
      // The library takes runs of blanks and tabs between the request line's words as one.
      first = false;
      std::vector<std::string> words;
      std::size_t i = 0;
      while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) words.emplace_back(line.substr(start, i - start));
      }
      if (!words.empty()) req.method = words[0];
      // A fragment is no part of a request target; the library drops one.
      if (words.size() > 1) req.target = words[1].substr(0, words[1].find('#'));
      continue;
    }
    if (!crlf) continue;  // the library skips a header line that does not end in CR LF
    if (line.empty()) {
      req.head_complete = true;
      req.rest = std::string(bytes.substr(at));
      return req;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = lower(trim(line.substr(0, colon)));
    const std::string_view value = line.substr(colon + 1);
    if (trim(value).empty()) continue;  // the library keeps no header without a value
    const std::string decoded = library_decoded(trim(value));
    req.headers.emplace_back(name, decoded);
    // A NUL (written or decoded) may end a header's text for the library: the value before it
    // counts as well.
    if (const auto nul = decoded.find('\0'); nul != std::string::npos) {
      req.headers.emplace_back(name, trim(std::string_view(decoded).substr(0, nul)));
    }
  }
  return req;
}

// Points HOME at a private folder removed at exit, where the diagnostic log cannot be opened (a
// folder holds its name), and sends standard output nowhere: millions of rejected requests then
// write nothing. Called once, before the server starts.
inline void use_private_home(const char* tag) {
  static std::string home;
  std::string pattern = std::string("/tmp/zentu-fuzz-") + tag + "-XXXXXX";
  check(mkdtemp(pattern.data()) != nullptr, "a private home");
  home = pattern;
  setenv("HOME", home.c_str(), 1);
  std::filesystem::create_directories(core::paths::diag_log_path());
  check(std::freopen("/dev/null", "w", stdout) != nullptr, "stdout to /dev/null");
  std::atexit([] { std::filesystem::remove_all(home); });
}

}  // namespace fuzz_loopback

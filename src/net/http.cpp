/*
 * Turns a Request into a configured libcurl easy handle and runs it to its end on the calling
 * thread. Handle's constructor sets the options that follow from the request alone; perform adds
 * its callbacks, checks that every option took and only then starts the transfer. The callbacks
 * reach the caller's functions through one Calls record on perform's stack, where an exception
 * waits until libcurl has returned. Proxy choice and url_refusal share scheme_of, which leaves
 * parsing to libcurl.
 */
#include "net/http.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <initializer_list>

#include "net/handle.h"
#include "util/quoted.h"

namespace net {
namespace {

// libcurl's process-wide set-up, done once whichever thread asks first; never undone.
bool global_init() {
  // A failed set-up is remembered as well: it is not tried again, and later requests fail the same
  // way.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  return rc == CURLE_OK;
}

std::string first_env(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (const char* value = std::getenv(name); value && *value) return value;
  }
  return {};
}

// The URL's scheme in lower case, or why the URL has none.
struct Scheme {
  // Empty whenever `problem` is set.
  std::string name;
  std::string problem;
};

Scheme scheme_of(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return {"", "out of memory"};
  // Flags of 0 let libcurl guess nothing, so "example.com/x" is rejected here for its lack of a
  // scheme.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return {"", std::string("URL rejected: ") + curl_url_strerror(rc)};
  }
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme) {
    return {"", "URL rejected: no scheme"};
  }
  // Copied before the release below, since the text was allocated by libcurl and must go back
  // through curl_free.
  std::string s(scheme);
  curl_free(scheme);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return {s, ""};
}

// What perform's callbacks share with it: the caller's callbacks and the first exception one
// threw, which perform passes on once libcurl has returned.
struct Calls {
  // References only, so the record must not outlive perform's arguments; libcurl holds its address
  // during the transfer.
  const Request& request;
  const Handlers& handlers;
  CURL* easy;
  std::exception_ptr thrown;
};

// Runs a caller's callback inside libcurl; false or an exception gives `stop`, which ends the
// transfer.
template <class Answer, class Callback>
Answer guarded(void* user, Answer go, Answer stop, Callback&& callback) {
  auto* calls = static_cast<Calls*>(user);
  try {
    return callback(*calls) ? go : stop;
  } catch (...) {
    // An exception must not unwind through libcurl's C frames. It is kept here while `stop` makes
    // libcurl give up, and perform rethrows it in place of libcurl's own error.
    calls->thrown = std::current_exception();
    return stop;
  }
}

// libcurl's counters are signed; a negative one becomes 0 instead of a huge unsigned number.
std::uint64_t count(curl_off_t n) { return n > 0 ? static_cast<std::uint64_t>(n) : 0; }

// Does not use guarded, because the answer is a byte count and not a choice of go or stop: 0 tells
// libcurl that the body is complete, so an exception needs the separate abort code.
size_t read_body(char* out, size_t size, size_t n, void* user) {
  auto* calls = static_cast<Calls*>(user);
  try {
    return calls->request.put->read(out, size * n);
  } catch (...) {
    calls->thrown = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

size_t take_body(char* data, size_t size, size_t n, void* user) {
  return guarded(user, size * n, size_t{0}, [&](Calls& calls) {
    // Without on_body the bytes still count as taken. The callback is installed regardless,
    // because libcurl's default would write them to stdout.
    return !calls.handlers.on_body || calls.handlers.on_body(std::string_view(data, size * n));
  });
}

size_t take_header(char* data, size_t size, size_t n, void* user) {
  return guarded(user, size * n, size_t{0}, [&](Calls& calls) {
    curl_off_t received = 0, sent = 0;
    curl_easy_getinfo(calls.easy, CURLINFO_SIZE_DOWNLOAD_T, &received);
    curl_easy_getinfo(calls.easy, CURLINFO_SIZE_UPLOAD_T, &sent);
    return calls.handlers.on_header(std::string_view(data, size * n), Progress{count(received), count(sent)});
  });
}

// Here 0 means continue and 1 means stop, the reverse of the byte-count callbacks. The unnamed
// arguments are the expected totals.
int take_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  return guarded(user, 0, 1,
                 [&](Calls& calls) { return calls.handlers.on_progress(Progress{count(received), count(sent)}); });
}

}  // namespace

namespace detail {

// Does not throw for a libcurl failure but records it, which turns each later set() into a no-op.
// Whoever uses the handle must therefore look at setup_failure() before starting a transfer.
Handle::Handle(const Request& request) {
  if (!global_init() || !(easy_ = curl_easy_init())) {
    failure_ = Result{CURLE_FAILED_INIT, "cannot create an HTTP request", 0};
    return;
  }
  std::vector<std::string> lines = request.headers;
  lines.emplace_back("Expect:");
  for (const std::string& line : lines) {
    // A failed append returns null and leaves the old list intact, so headers_ changes only after
    // the check and the destructor can still free what was built.
    curl_slist* head = curl_slist_append(headers_, line.c_str());
    if (!head) {
      failure_ = Result{CURLE_OUT_OF_MEMORY, "cannot build the request headers", 0};
      return;
    }
    headers_ = head;
  }
  // Without a trust store only "http" is allowed, so an https URL or redirect fails instead of
  // being verified against libcurl's default authorities.
  const char* protocols = !request.tls ? "http" : request.https_only ? "https" : "http,https";
  set(CURLOPT_ERRORBUFFER, error_);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, protocols);
  set(CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  set(CURLOPT_FOLLOWLOCATION, request.max_redirects > 0 ? 1L : 0L);
  set(CURLOPT_MAXREDIRS, request.max_redirects);
  if (request.http_1_1) set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (!request.user_agent.empty()) set(CURLOPT_USERAGENT, request.user_agent.c_str());
  set(CURLOPT_HTTPHEADER, headers_);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Set either way, so that libcurl never reads the environment by rules of its own; empty
  // means no proxy at all.
  if (request.proxy == Proxy::none) {
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
  } else {
    set(CURLOPT_PROXY, system_proxy(scheme_of(request.url).name).c_str());
    set(CURLOPT_NOPROXY, first_env({"no_proxy", "NO_PROXY"}).c_str());
  }
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  set(CURLOPT_LOW_SPEED_LIMIT, request.stall_timeout.count() > 0 ? 1L : 0L);
  set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout.count()));
  if (request.tls) apply_tls(*request.tls);
  // The explicit size lets the body contain zero bytes and spares the view a terminator.
  if (request.post) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, request.post->data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.post->size()));
  }
  // Only the announced size is set here; the bytes come through read_body, which perform installs.
  if (request.put) {
    set(CURLOPT_UPLOAD, 1L);
    set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.put->size));
    // libcurl moves sizes outside its own limits into range, so `read` must go by the `n` it is
    // given, not by `block`.
    if (request.put->block > 0) set(CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(request.put->block));
  }
}

// The easy handle goes first because it still points to the header list. Both may be null after an
// early failure.
Handle::~Handle() {
  if (easy_) curl_easy_cleanup(easy_);
  curl_slist_free_all(headers_);
}

void Handle::fail(CURLcode code) {
  failure_ = Result{code, std::string("cannot set up an HTTP request: ") + curl_easy_strerror(code), 0};
}

// The buffer starts out empty and libcurl fills it only when it has details, hence the fallback to
// the general text.
std::string Handle::error_text(CURLcode code) const { return error_[0] ? error_ : curl_easy_strerror(code); }

// The bundle's authorities only, for the server and for an HTTPS proxy alike: the system's
// certificate folder and libcurl's built-in bundle are switched off; peer and host name verified.
void Handle::apply_tls(const TlsContext& context) {
  // curl_blob is only read during setopt (CURL_BLOB_COPY), so the temporary is fine.
  curl_blob blob{const_cast<char*>(context.ca_pem.data()), context.ca_pem.size(), CURL_BLOB_COPY};
  // The full host name check is switched on by 2, while the peer check below takes 1.
  const long verify_host = context.verify_host ? 2L : 0L;
  const long verify_peer = context.verify_peer ? 1L : 0L;
  // No file and no folder: the compiled-in defaults would add the system's store.
  set(CURLOPT_CAINFO, nullptr);
  set(CURLOPT_CAPATH, nullptr);
  set(CURLOPT_CAINFO_BLOB, &blob);
  set(CURLOPT_SSL_VERIFYPEER, verify_peer);
  set(CURLOPT_SSL_VERIFYHOST, verify_host);
  set(CURLOPT_PROXY_CAINFO, nullptr);
  set(CURLOPT_PROXY_CAPATH, nullptr);
  set(CURLOPT_PROXY_CAINFO_BLOB, &blob);
  set(CURLOPT_PROXY_SSL_VERIFYPEER, verify_peer);
  set(CURLOPT_PROXY_SSL_VERIFYHOST, verify_host);
}

}  // namespace detail

Result perform(const Request& request, const Handlers& handlers) {
  detail::Handle handle(request);
  Calls calls{request, handlers, handle.get(), nullptr};
  handle.set(CURLOPT_WRITEFUNCTION, take_body);
  handle.set(CURLOPT_WRITEDATA, &calls);
  if (request.put) {
    handle.set(CURLOPT_READFUNCTION, read_body);
    handle.set(CURLOPT_READDATA, &calls);
  }
  // Installed only when set, since take_header calls on_header without testing it; the same holds
  // for on_progress.
  if (handlers.on_header) {
    handle.set(CURLOPT_HEADERFUNCTION, take_header);
    handle.set(CURLOPT_HEADERDATA, &calls);
  }
  if (handlers.on_progress) {
    // Progress calls are off by default in libcurl, so the function alone would not be called.
    handle.set(CURLOPT_NOPROGRESS, 0L);
    handle.set(CURLOPT_XFERINFOFUNCTION, take_progress);
    handle.set(CURLOPT_XFERINFODATA, &calls);
  }
  // Covers a missing easy handle too: the set() calls above did nothing then.
  if (const auto& failure = handle.setup_failure()) return *failure;
  const CURLcode rc = curl_easy_perform(handle.get());
  // Comes before the result is built, so the caller sees its own exception and not the callback
  // error it caused in libcurl.
  if (calls.thrown) std::rethrow_exception(calls.thrown);
  Result result{rc, rc == CURLE_OK ? std::string() : handle.error_text(rc), 0};
  // Read after failures too: a body cut short after a 200 head gives a non-zero code together with
  // status 200.
  if (curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &result.status) != CURLE_OK) result.status = 0;
  return result;
}

std::string system_proxy(const std::string& scheme) {
  if (scheme == "https") return first_env({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  if (scheme == "http") return first_env({"http_proxy", "all_proxy", "ALL_PROXY"});
  // An empty scheme from an unparsable URL also ends here, so no proxy is chosen for it.
  return {};
}

std::optional<std::string> url_refusal(const std::string& url) {
  const Scheme scheme = scheme_of(url);
  if (!scheme.problem.empty()) return scheme.problem;
  // A scheme this libcurl does not support has already failed in the parser; only supported ones
  // get this far.
  if (scheme.name != "http" && scheme.name != "https") return "unknown url type: " + util::quoted_literal(scheme.name);
  return std::nullopt;
}

}  // namespace net

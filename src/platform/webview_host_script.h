#pragma once
// The page side of the Windows web-view host, as text: shared code so that Linux tests can run it
// in a JavaScript engine (the Windows host's view is not available there).
#include <string>

namespace platform::webview {

// The name of the one function the web-view library binds into every document for the host.
inline constexpr const char* HOST_FUNCTION = "__zentu_host";

// "scheme://authority" of a URL, or the URL without query and fragment when it has no authority
// ("about:blank"). Both hosts compare pages by it; the host script computes the same of the
// page's location.
std::string origin_of(const std::string& url);

// The script the view runs at the start of every document, before the page's own scripts. In the
// top document it takes the host function away from the page, reports the document's URL
// ([key, "url", href, ""] with an empty key) and each completed load ("loaded"), and, unless
// `text_select`, makes the page's text unselectable. When `bridge_script` is given (the bridge's
// page_script with "send" as its post expression) and the document's origin is `home_origin`,
// it builds window.zentu over the host function: each call is sent as [key, "call", href, text]
// and the function's reply {"id", "ok", "value"} settles the call. Other origins never see `key`.
std::string host_script(const std::string& home_origin, const std::string& key, bool text_select,
                        const std::string& bridge_script);

}  // namespace platform::webview

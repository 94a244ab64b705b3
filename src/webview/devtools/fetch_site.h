#pragma once
// The browser does not tell an intercepted request how it relates to its initiator (the
// Sec-Fetch-Site header is added only after interception, as the request leaves for the
// network), so the layer works it out from what the browser does tell: the request's Origin
// header, the origin of the frame that made it, or its Referer. The request handlers then see
// the header as a WebView2 host would.
#include <optional>
#include <string>
#include <string_view>

namespace belvanto::webview::devtools {

// "same-origin", "same-site" or "cross-site" for a request to url made by a document of the
// initiator origin (serialised as in an Origin header; "null" or any text that is no http(s)
// origin stands for an opaque origin, which is cross-site to everything).
std::string fetch_site(std::string_view initiator_origin, std::string_view url);

// The serialised origin of an http or https URL ("https://host" or "https://host:port", the
// default port left out), or "null" for any other URL.
std::string origin_of_url(std::string_view url);

// What the layer knows of one paused request.
struct RequestOrigins {
  std::optional<std::string> origin_header;   // the request's Origin header, if any
  std::optional<std::string> frame_origin;    // the origin of the document that made it, if known
  std::optional<std::string> referer_header;  // the request's Referer header, if any
  bool navigation = false;                    // a document request: its frame is the target, not the initiator
};

// The Sec-Fetch-Site value for a request to url, or nothing when no signal tells the initiator
// (a navigation without Origin and Referer, such as one the user or the shell started).
std::optional<std::string> infer_fetch_site(const RequestOrigins& origins, std::string_view url);

}  // namespace belvanto::webview::devtools

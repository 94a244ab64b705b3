#include "webview/devtools/window_title.h"

#include <nlohmann/json.hpp>

namespace belvanto::webview::devtools {

namespace {

// Text for an HTML element's content: the five characters markup gives a meaning escaped.
std::string html_text(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Every byte but the unreserved ones percent-encoded, as the body of a data: address.
std::string percent_encoded(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                       byte == '-' || byte == '_' || byte == '.' || byte == '~';
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

}  // namespace

std::string title_keeper_script(const std::string& title) {
  // Once per document. The document's own title accessors, taken before any script of the page
  // could replace them. The observer sees the parser put the page's <title> in, and any later
  // change of it, and sets the shell's title back before the page's next task; a document
  // without a head yet takes the title as soon as the parser has made one. A document that
  // follows a window's first, empty one of the same origin keeps that one's script world, where
  // this runs while the old document is still the current one: the new one is taken as soon
  // as it is current.
  const std::string wanted = nlohmann::json(title).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return "(() => {\n"
         "  if (window !== window.top) return;\n"
         "  const wanted = " + wanted + ";\n"
         "  const own = Object.getOwnPropertyDescriptor(Document.prototype, 'title');\n"
         "  if (!own || !own.get || !own.set) return;\n"
         "  const done = Symbol.for('belvanto.window-title');\n"
         "  const install = () => {\n"
         "    const doc = document;\n"
         "    if (doc[done]) return;\n"
         "    Object.defineProperty(doc, done, {value: true});\n"
         "    const keep = () => { if (own.get.call(doc) !== wanted) own.set.call(doc, wanted); };\n"
         "    new MutationObserver(keep).observe(doc, {subtree: true, childList: true, characterData: true});\n"
         "    keep();\n"
         "  };\n"
         "  install();\n"
         "  queueMicrotask(install);\n"
         "  setTimeout(install);\n"
         "  addEventListener('readystatechange', install, true);\n"
         "  addEventListener('DOMContentLoaded', install, true);\n"
         "})();";
}

std::string titled_start_url(const std::string& title) {
  if (title.empty()) return "data:text/html,";
  return "data:text/html;charset=utf-8," + percent_encoded("<title>" + html_text(title) + "</title>");
}

std::string marked_start_url(const std::string& title, const std::string& mark) {
  return "data:text/html;charset=utf-8," +
         percent_encoded((title.empty() ? std::string() : "<title>" + html_text(title) + "</title>") + "<!--" +
                         html_text(mark) + "-->");
}

}  // namespace belvanto::webview::devtools

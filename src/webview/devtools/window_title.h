#pragma once
// The title a window of the shell shows. In the engine's application mode the browser shows the
// document's title (and the page's address while it has none), whatever the shell asked for: the
// shell's title is made the document's own, in every top page of the window, from the browser's
// start on.
#include <string>

namespace belvanto::webview::devtools {

// The injected script that keeps the document's title at `title` in the window's top page,
// whatever the page sets (its <title>, document.title), from the moment the page has a head.
std::string title_keeper_script(const std::string& title);

// The page the browser opens at its start, already titled: until the shell takes that page
// over, the window shows no address. An empty title leaves the page untitled.
std::string titled_start_url(const std::string& title);
// The same document, told apart from every other by `mark` (a comment in it).
std::string marked_start_url(const std::string& title, const std::string& mark);

}  // namespace belvanto::webview::devtools

#include "webview/devtools/shell_navigations.h"

#include <utility>

namespace belvanto::webview::devtools {

std::optional<ShellNavigations::Send> ShellNavigations::ask(std::string url) {
  lost_.reset();
  if (in_flight_) {
    waiting_ = std::move(url);
    return std::nullopt;
  }
  again_ = 0;
  return send(std::move(url));
}

std::optional<ShellNavigations::Send> ShellNavigations::send(std::string url) {
  in_flight_ = true;
  requested_ = false;
  loader_.clear();
  url_ = url;
  return Send{std::move(url), ++serial_};
}

std::optional<ShellNavigations::Send> ShellNavigations::answered(unsigned serial, std::optional<std::string> loader,
                                                                 bool aborted) {
  if (!in_flight_ || serial != serial_) return std::nullopt;
  if (!loader || loader->empty()) {
    // Given up for a close that was turned down: it goes again.
    if (aborted && closed_over_ && !waiting_) {
      closed_over_ = false;
      pausing_ = true;
      return std::nullopt;
    }
    if (aborted && requested_ && !waiting_) lost_ = url_;
    // Dropped before its request: it goes again after the pause, unless one asked for since
    // goes in its place.
    if (aborted && !requested_ && !waiting_ && again_ < kMostAgain) {
      pausing_ = true;
      return std::nullopt;
    }
    return settle();
  }
  loader_ = std::move(*loader);
  // Its start, its commit and the end of its loading may all come before the answer.
  if (loader_ == last_committed_ || (loader_ == last_started_ && stopped_since_last_start_)) return settle();
  return std::nullopt;
}

std::optional<ShellNavigations::Send> ShellNavigations::resume() {
  if (!pausing_) return std::nullopt;
  pausing_ = false;
  if (waiting_) return settle();
  ++again_;
  return send(url_);
}

void ShellNavigations::started(const std::string& loader) {
  last_started_ = loader;
  stopped_since_last_start_ = false;
}

std::optional<ShellNavigations::Send> ShellNavigations::committed(const std::string& loader) {
  last_committed_ = loader;
  lost_.reset();
  if (in_flight_ && !loader_.empty() && loader == loader_) return settle();
  return std::nullopt;
}

std::optional<ShellNavigations::Send> ShellNavigations::stopped() {
  stopped_since_last_start_ = true;
  if (in_flight_ && !loader_.empty() && loader_ == last_started_) {
    // Ended without its document because of a close that was turned down: it goes again.
    if (closed_over_ && loader_ != last_committed_ && !waiting_) {
      closed_over_ = false;
      pausing_ = true;
      return std::nullopt;
    }
    return settle();
  }
  return std::nullopt;
}

void ShellNavigations::close_asked() {
  if (in_flight_) {
    if (!pausing_) closed_over_ = true;
    return;
  }
  if (!lost_) return;
  // It pauses until the page has answered: the close's question is still open now.
  url_ = std::move(*lost_);
  lost_.reset();
  again_ = 0;
  in_flight_ = true;
  requested_ = false;
  loader_.clear();
  pausing_ = true;
}

std::optional<ShellNavigations::Send> ShellNavigations::settle() {
  in_flight_ = false;
  closed_over_ = false;
  if (!waiting_) return std::nullopt;
  std::string next = std::move(*waiting_);
  waiting_.reset();
  return ask(std::move(next));
}

}  // namespace belvanto::webview::devtools

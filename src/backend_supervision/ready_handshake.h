#pragma once
// The ready handshake: the thread that decides whether a launched backend has started, and on
// success hands the window "main" over to it.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "backend_supervision/backend_launch.h"
#include "common/result.h"
#include "platform/handle.h"
#include "records/backend_state.h"
#include "webview/application.h"

namespace belvanto {

inline constexpr std::size_t kReadyLineReadLimit = 4097;

// What the reader thread sends: the line as read (its size is the byte count), or the text
// of a read error.
using ReadyLineMessage = Result<std::string>;

// The one-message channel between the reader and the handshake thread.
class ReadyLineChannel {
 public:
  void send(ReadyLineMessage message);
  // The reader is done, whether it sent or not.
  void close_sender();
  // The message, or nothing when the time ran out, a stop was requested or the reader ended
  // without sending.
  std::optional<ReadyLineMessage> receive(std::chrono::milliseconds timeout, std::stop_token stop = {});

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<ReadyLineMessage> message_;
  bool sender_gone_ = false;
};

struct ShellState;

// The body of the handshake task; it owns the context and returns nothing. On success it stores
// the instance in state.backend and hands app's window "main" over to the backend (the selector
// window and its focus listener go). Every failure, a fatal one on this thread included, ends
// in a start failure, unless the application is ending (its stop token, or the application's
// end): then it ends quietly. The coordination lock is released on every path.
void run_backend_handshake(HandshakeContext context, webview::Application& app, ShellState& state);

// Builds the window "main" again after it went without the user's agreement, while its backend
// runs: from the recipe it was built with, where it stood, handed over to the running backend
// at the address the handshake opens, shown and focused. Nothing is sent to the backend but
// the page's own requests. UI thread.
Status restore_main_window(webview::Application& app, ShellState& state);

// Keeps where "main" stands now, for a window "main" that comes back in its place. UI thread.
void remember_main_place(webview::Application& app, ShellState& state);

// The window's page died and an empty one stands in its place: "main" goes back to the address
// the handshake opened while its backend runs (before that: to `start_page`), any other window
// to `start_page`; the line "Browser wiederhergestellt (<label>): <why>" goes to the log of
// the browser's failures. UI thread.
void bring_page_back(ShellState& state, webview::Window& window,
                     const std::string& start_page, const std::string& why);

// The body of the reader task: the first line of the backend's output, at most 4097 bytes,
// line feed included, as valid UTF-8; the pipe is closed before the message is sent. A stop
// ends it without a message.
void read_backend_ready_line(std::stop_token stop, std::shared_ptr<ReadyLineChannel> channel, platform::OwnedHandle pipe);

// The launch's values that the ready line is checked against.
struct ReadyLineLaunch {
  std::string tenant_home;
  std::string tenant_id;
  std::string instance_id;
  std::string instance_token;
  std::uint16_t requested_port = 0;  // 0: any port the backend reports
};

// The first line as read, against the contract and the launch: the instance, or the message
// of the handshake's failure.
Result<BackendInstance> check_ready_line(std::string_view line, const ReadyLineLaunch& launch);

// "<length> Bytes; Präfix <hex>; Inhalt: <content>" for an unexpected first line.
std::string summarize_backend_line(std::string_view line);

// Appends the run to the summary, or "<redacted:<n>>" for a run of more than 24 characters,
// and empties the run.
void redact_long_token(std::string& summary, std::string& run);

}  // namespace belvanto

/*
 * Runs the start handshake with a launched backend. A reader thread puts the first line of the
 * backend's output into a ReadyLineChannel. handshake_steps waits on that channel, checks the line
 * into a BackendInstance, polls the health check, stores the instance as active, keeps the splash
 * up for its minimum and hands "main" to the tenant's logout address while the selector window
 * goes. run_backend_handshake turns any failure into a startup report unless the application is
 * ending. restore_main_window and bring_page_back later rebuild or re-navigate windows on the
 * stored instance.
 */
#include "backend_supervision/ready_handshake.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include <nlohmann/json.hpp>

#include "backend_supervision/backend_http.h"
#include "backend_supervision/backend_ready.h"
#include "backend_supervision/engine_failure.h"
#include "backend_supervision/shell_state.h"
#include "common/fatal.h"
#include "common/text.h"
#include "instance_control/focus_listener.h"
#include "instance_control/running_backend.h"
#include "instance_control/startup_log.h"
#include "platform/error.h"
#include "records/backend_state.h"
#include "web_transport/app_origin.h"
#include "web_transport/request_capture.h"
#include "webview/application.h"
#include "webview/task_owner.h"

namespace belvanto {

namespace {

using namespace std::chrono_literals;

constexpr const char* kStageHandshake = "Backend-Handshake";
constexpr const char* kStageHealth = "Backend-Healthcheck";
constexpr const char* kStageWindow = "Desktop-Fenster";
constexpr const char* kStageTransport = "WebView2-Transport";
constexpr const char* kStageNavigation = "Backend-Navigation";
constexpr const char* kStageSelector = "Mandantenauswahl schliessen";

constexpr const char* kTimeout = "Zeitüberschreitung nach 30 Sekunden";
constexpr const char* kNotUtf8 = "Die erste Backendmeldung ist kein gültiges UTF-8";
constexpr const char* kNotContract = "Die erste Backendmeldung entspricht nicht dem Startvertrag (";
constexpr const char* kNoJson = "Die Backendmeldung enthält kein gültiges JSON";
constexpr const char* kBadPort = "Der Backendport fehlt oder ist ungültig";
constexpr const char* kBadPid = "Die Backend-Prozess-ID fehlt oder ist ungültig";
constexpr const char* kPortMismatch = "Der Backendport weicht vom angeforderten Port ab";
constexpr const char* kHealthNotReady = "Der authentisierte Healthcheck war nach 30 Sekunden nicht bereit";
constexpr const char* kNoMainWindow = "Das Hauptfenster wurde nicht gefunden";
// A fatal error on this thread must not leave the splash waiting with a backend running.
constexpr const char* kHandshakeAborted = "Der Backend-Handshake wurde durch einen internen Fehler abgebrochen: ";

// A stop is seen by the reader within one slice.
constexpr auto kReadSlice = 50ms;
// A summary shows at most 12 leading bytes as hex and 240 characters of content. A run of more
// than 24 run characters is replaced by its length.
constexpr std::size_t kSummaryBytes = 12;
constexpr std::size_t kSummaryCharacters = 240;
constexpr std::size_t kLongestKeptRun = 24;

// Either the handshake's own stop or the application's end counts as ending.
bool ending(const HandshakeContext& context, const webview::AppHandle& app) {
  return context.stop.stop_requested() || app.ending();
}

// These characters make up a run, which a summary keeps whole or redacts; any other character ends
// the run.
bool in_run(char32_t c) {
  return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') || c == U'_' || c == U'-';
}

// C0 controls, DEL and C1 controls; a summary writes each of them as a space.
bool is_control_character(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

// The checks run in order and the first failure wins: size and prefix, JSON, port, pid, port
// match, then validate_backend_ready on the filled instance.
Result<BackendInstance> check_ready_line(std::string_view line, const ReadyLineLaunch& launch) {
  // When the prefix is missing, the whole raw line is summarized, so the report shows what came
  // instead.
  if (line.empty() || line.size() > kBackendReadyMaxBytes || !line.starts_with(kReadyLinePrefix)) {
    return fail(std::string(kNotContract) + summarize_backend_line(line) + ")");
  }
  // Trimming follows the prefix check, so whitespace before the prefix has already failed above.
  // Every repeated prefix is stripped before parsing.
  std::string_view payload = trim_unicode_whitespace(line);
  while (payload.starts_with(kReadyLinePrefix)) payload.remove_prefix(kReadyLinePrefix.size());

  // The non-throwing parse marks bad JSON as discarded instead of throwing.
  const auto value = nlohmann::json::parse(payload, nullptr, false);
  if (value.is_discarded()) return fail(kNoJson);

  const auto port = value.is_object() ? value.find("port") : value.end();
  // A negative, fractional or missing port, or any value above 65535, is kBadPort.
  if (!value.is_object() || port == value.end() || !port->is_number_unsigned() ||
      port->get<std::uint64_t>() > 65535) {
    return fail(kBadPort);
  }
  const auto pid = value.find("pid");
  // The pid must be an unsigned integer that fits in 32 bits.
  if (pid == value.end() || !pid->is_number_unsigned() || pid->get<std::uint64_t>() > 4294967295ULL) {
    return fail(kBadPid);
  }
  const auto reported_port = static_cast<std::uint16_t>(port->get<std::uint64_t>());
  // Port 0 is always refused. A requested port of 0 accepts any other port. Requested 8080 with
  // reported 8081 fails.
  if (reported_port == 0 || (launch.requested_port != 0 && launch.requested_port != reported_port)) {
    return fail(kPortMismatch);
  }

  // Tenant, home, id and token come from the launch; only pid and port come from the backend's
  // line.
  BackendInstance instance;
  instance.tenant_id = launch.tenant_id;
  instance.root = launch.tenant_home;
  instance.instance_id = launch.instance_id;
  instance.instance_token = launch.instance_token;
  instance.pid = static_cast<std::uint32_t>(pid->get<std::uint64_t>());
  instance.port = reported_port;
  if (auto valid = validate_backend_ready(payload, instance); !valid) {
    return fail(valid.error());
  }
  return instance;
}

namespace {

// The only writer of the active instance.
void store_active_instance(ActiveInstance& active, const BackendInstance& instance) {
  const auto stored = active.instance.with([&](std::optional<BackendInstance>& slot) { slot = instance; });
  // A failed write to the lock ends the process, since later steps read the active instance back.
  if (!stored) fatal_error("active instance lock poisoned");
}

// The hand-over address; the tenant id was checked when it was chosen, so a host that is no
// plain lower-case name breaks an invariant.
std::string logout_address(const std::string& tenant_id) {
  const std::string origin = tenant_app_origin(tenant_id);
  constexpr std::string_view scheme = "https://";
  bool parses = origin.starts_with(scheme) && origin.size() > scheme.size();
  for (std::size_t i = scheme.size(); parses && i < origin.size(); ++i) {
    const char c = origin[i];
    parses = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  }
  if (!parses) fatal_error("gueltige App-URL");
  return origin + "/logout";
}

// Each failing step is reported under its own stage name. The selector's focus listener is stopped
// only after its window was destroyed.
Status hand_over_windows(webview::Application& app, ShellState& state, const BackendInstance& instance) {
  const auto main = app.get_window("main");
  // A window that went away by itself is closing the shell: the start ends with it.
  if (!main && state.window_lost.load()) return {};
  if (!main) return fail_at(kStageWindow, kNoMainWindow);

  if (auto attached = attach_web_transport(app, state.transport, *main, instance); !attached) {
    return fail_at(kStageTransport, attached.error().text);
  }
  if (auto sent = main->navigate(logout_address(instance.tenant_id)); !sent) {
    return fail_at(kStageNavigation, sent.error().text);
  }
  startup_trace("navigate-gesendet");

  // Having no selector window is not an error.
  if (const auto selector = app.get_window("selector")) {
    if (auto hidden = selector->hide(); !hidden) return fail_at(kStageSelector, hidden.error().text);
    if (auto destroyed = selector->destroy(); !destroyed) return fail_at(kStageSelector, destroyed.error().text);
    stop_selector_focus(state.selector_focus, state.selector);
  }
  (void)main->show();
  (void)main->set_focus();
  return {};
}

}  // namespace

// Rebuilds "main" from the stored recipe on the active backend. It fails without a backend, with a
// damaged recipe lock, or with no recipe stored. window_lost is cleared only after navigation
// succeeded, so any failure leaves it set.
Status restore_main_window(webview::Application& app, ShellState& state) {
  const auto instance = active_instance(state.backend.active);
  if (!instance) return fail("kein laufendes Backend");
  // The recipe is copied out under the lock, so the build runs without holding it.
  auto recipe = state.main_recipe.with([](std::optional<MainWindowRecipe>& slot) { return slot; });
  if (!recipe) return fail(recipe.error().text);
  if (!*recipe) return fail(kNoMainWindow);
  webview::WindowTemplate window = (*recipe)->window;
  // The start page is not shown again: the window opens on the tenant's address at once.
  window.url = "about:blank";
  window.visible = true;
  // The place saved by remember_main_place replaces the one in the recipe's template.
  window.place = (*recipe)->place;
  ASSIGN_OR_RETURN(auto main, app.build_window(window, (*recipe)->hooks));
  // prepare is optional; its failure stops the rebuild before the transport is attached.
  if ((*recipe)->prepare) TRY((*recipe)->prepare(*main));
  TRY(attach_web_transport(app, state.transport, *main, *instance));
  TRY(main->navigate(logout_address(instance->tenant_id)));
  state.window_lost.store(false);
  (void)main->show();
  (void)main->set_focus();
  return ok();
}

// Saves where "main" stands so that a rebuild opens there. Without a window or a recipe nothing is
// saved.
void remember_main_place(webview::Application& app, ShellState& state) {
  const auto window = app.get_window("main");
  if (!window) return;
  const auto place = window->last_place();
  (void)state.main_recipe.with([&](std::optional<MainWindowRecipe>& recipe) {
    if (recipe) recipe->place = place;
  });
}

// Logs the recovery, then navigates. "main" with an active backend goes to the tenant's logout
// address; every other window, and "main" without a backend, goes to start_page. A failed
// navigation is ignored.
void bring_page_back(ShellState& state, webview::Window& window,
                     const std::string& start_page, const std::string& why) {
  note_browser_recovered(state.backend.active, window.label(), why);
  std::string address = start_page;
  if (window.label() == "main") {
    if (const auto instance = active_instance(state.backend.active)) address = logout_address(instance->tenant_id);
  }
  (void)window.navigate(address);
}

namespace {

// The whole handshake: waits for the ready line, checks it, waits for a healthy backend, keeps
// the splash up for its minimum and hands the tenant's windows over. The reader task is started
// here; a reader that cannot start is a fatal error unless the application is ending.
Status handshake_steps(HandshakeContext& context, webview::Application& app, ShellState& state,
                       std::shared_ptr<ReadyLineChannel> channel) {
  // The splash minimum counts from here, so the ready wait and the health checks are part of it.
  const auto began = std::chrono::steady_clock::now();
  const HandshakeLimits& limits = context.limits;

  // The pipe sits in a shared_ptr so the lambda can be copied; the reader then moves it out.
  auto pipe = std::make_shared<platform::OwnedHandle>(std::move(context.output_pipe));
  const auto reader = app.spawn("backend-ready-line", [channel, pipe](std::stop_token stop) {
    read_backend_ready_line(stop, channel, std::move(*pipe));
  });
  if (!reader) {
    if (ending(context, app)) return {};
    fatal_error("backend reader thread could not be started");
  }

  // An empty result, which also comes when the reader stopped without sending, is reported as the
  // time-out. A message holding an error is the reader's own failure.
  auto message = channel->receive(limits.ready_wait, context.stop);
  if (!message) return fail_at(kStageHandshake, kTimeout);
  if (!*message) return fail_at(kStageHandshake, message->error().text);
  startup_trace("backend:READY-Zeile-empfangen");

  auto instance = check_ready_line(**message, {context.tenant_home, context.tenant_id, context.instance_id,
                                               context.instance_token, context.requested_port});
  if (!instance) return fail_at(kStageHandshake, instance.error().text);

  bool healthy = false;
  // Up to health_tries attempts, with a pause of health_pause after each failed one. An ending
  // application stops the loop early, and run_backend_handshake then drops the resulting failure.
  for (int attempt = 0; attempt < limits.health_tries && !healthy && !ending(context, app); ++attempt) {
    healthy = backend_health_ok(*instance);
    if (!healthy) webview::sleep_unless_stopped(context.stop, limits.health_pause);
  }
  if (!healthy) return fail_at(kStageHealth, kHealthNotReady);
  startup_trace("backend:health-ok");

  // Stored only after a passed health check, so a backend that never answered is never active.
  store_active_instance(state.backend.active, *instance);

  // With a splash_minimum of 2 s and 1.2 s elapsed, the wait is 800 ms. With more elapsed there is
  // no wait.
  const auto elapsed = std::chrono::steady_clock::now() - began;
  if (elapsed < limits.splash_minimum) {
    webview::sleep_unless_stopped(
        context.stop, std::chrono::duration_cast<std::chrono::milliseconds>(limits.splash_minimum - elapsed));
  }
  // An ending application gets success here and no hand-over.
  if (ending(context, app)) return {};
  startup_trace("splash-mindestdauer-ende");

  return hand_over_windows(app, state, *instance);
}

}  // namespace

// The first message wins and later ones are dropped; the notify wakes a waiting receive.
void ReadyLineChannel::send(ReadyLineMessage message) {
  {
    std::lock_guard lock(mutex_);
    if (!message_) message_ = std::move(message);
  }
  cv_.notify_all();
}

// Lets receive return without a message once the reader is done.
void ReadyLineChannel::close_sender() {
  {
    std::lock_guard lock(mutex_);
    sender_gone_ = true;
  }
  cv_.notify_all();
}

// Returns when a message is there, the sender is gone, the timeout passes or stop is requested.
// The result is the message, or nothing.
std::optional<ReadyLineMessage> ReadyLineChannel::receive(std::chrono::milliseconds timeout, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  webview::wait_unless_stopped(cv_, lock, stop, timeout, [this] { return message_.has_value() || sender_gone_; });
  return message_;
}

void read_backend_ready_line(std::stop_token stop, std::shared_ptr<ReadyLineChannel> channel, platform::OwnedHandle pipe) {
  // Whatever happens below, the handshake learns that the reader is done.
  struct Done {
    ReadyLineChannel& channel;
    ~Done() { channel.close_sender(); }
  } done{*channel};

  std::array<char, 8192> buffer{};
  std::string line;
  std::optional<std::string> read_error;
  // Reading stops at a newline, at end of input, on an error, or once kReadyLineReadLimit bytes
  // are held.
  while (line.size() < kReadyLineReadLimit) {
    // The read waits in slices, so that an application that is ending does not wait for it.
    if (!platform::wait_readable(pipe, kReadSlice)) {
      if (stop.stop_requested()) return;
      continue;
    }
    // Each read asks for no more than the room left, so the line never grows past the limit.
    const std::size_t want = std::min(buffer.size(), kReadyLineReadLimit - line.size());
    const auto got = platform::read_some(pipe, std::span<char>(buffer.data(), want));
    if (!got) {
      // A writer that went away reads as the end of input.
      if (got.error().code == platform::kErrorBrokenPipe) break;
      read_error = platform::win32_text(got.error().code);
      break;
    }
    // Zero bytes read is the end of input.
    if (*got == 0) break;
    const std::string_view chunk(buffer.data(), *got);
    const auto end = chunk.find('\n');
    if (end != std::string_view::npos) {
      // The newline is kept; bytes after it in the same chunk are dropped.
      line.append(chunk.substr(0, end + 1));
      break;
    }
    line.append(chunk);
  }
  pipe.reset();  // later writes of the backend to its standard output fail

  // A read error is reported before the UTF-8 check. A line cut inside a character fails that
  // check.
  if (read_error) {
    channel->send(fail(*read_error));
  } else if (!is_valid_utf8(line)) {
    channel->send(fail(kNotUtf8));
  } else {
    channel->send(std::move(line));
  }
}

// Example: "abc" gives "3 Bytes; Präfix 61 62 63; Inhalt: abc". The run of 3 is kept, since it is
// no longer than 24.
std::string summarize_backend_line(std::string_view line) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string summary = std::to_string(line.size()) + " Bytes; Präfix ";
  for (std::size_t i = 0; i < line.size() && i < kSummaryBytes; ++i) {
    const auto byte = static_cast<unsigned char>(line[i]);
    if (i > 0) summary.push_back(' ');
    summary.push_back(kHex[byte >> 4]);
    summary.push_back(kHex[byte & 0x0F]);
  }
  summary += "; Inhalt: ";

  // The content is trimmed first, but the byte count and hex prefix describe the untrimmed line.
  const std::u32string content = utf8_to_u32(trim_unicode_whitespace(line));
  std::string run;
  for (std::size_t i = 0; i < content.size() && i < kSummaryCharacters; ++i) {
    const char32_t c = content[i];
    if (in_run(c)) {
      run.push_back(static_cast<char>(c));
      continue;
    }
    // Any other character ends the run, so the run is flushed before that character is written.
    redact_long_token(summary, run);
    append_utf8(summary, is_control_character(c) ? U' ' : c);
  }
  redact_long_token(summary, run);
  return summary;
}

// A run of 30 characters becomes "<redacted:30>"; a run of 24 stays as it is. Either way the run
// is cleared for the next one.
void redact_long_token(std::string& summary, std::string& run) {
  if (run.size() <= kLongestKeptRun) {
    summary += run;
  } else {
    summary += "<redacted:" + std::to_string(run.size()) + ">";
  }
  run.clear();
}

void run_backend_handshake(HandshakeContext context, webview::Application& app, ShellState& state) {
  // The home is copied before handshake_steps takes the pipe out of the context, because the
  // report needs it afterwards.
  const std::string home = context.tenant_home;
  auto channel = std::make_shared<ReadyLineChannel>();
  std::optional<Error> failed;
  try {
    if (auto done = handshake_steps(context, app, state, channel); !done) failed = done.error();
  } catch (const std::exception& error) {
    // Any std::exception from the steps becomes a failure at the handshake stage with its message.
    failed = error_at(kStageHandshake, Error(kHandshakeAborted + std::string(error.what())));
  }
  // What failed because the application is ending (the backend stopped by the exit road, the
  // loop gone) is no start failure: the exit road decides the exit code alone.
  if (failed && ending(context, app)) failed.reset();
  if (failed) {
    try {
      report_startup_failure(app, state.backend, home, failed->stage, failed->text);
    } catch (const std::exception&) {
      // Even the report broke (a damaged backend lock): end the process, which ends the
      // backend's job with it.
      std::fflush(nullptr);
      std::_Exit(1);
    }
  }
  // On every path: the channel's receiving end and the coordination lock go here.
  channel.reset();
  context.coordination_lock.reset();
}

}  // namespace belvanto

#include "webview/devtools/browser_launch.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/env.h"
#include "platform/fs.h"
#include "webview/devtools/permissions.h"
#include "webview/devtools/window_title.h"

namespace belvanto::webview::devtools {

namespace fs = std::filesystem;
// The profile's files: plain JSON (keys sorted), not the ordered JSON of the DevTools messages.
using profile_json = nlohmann::json;

namespace {

constexpr const char* kSettingsFile = "belvanto-webview.json";
// The profile's value for "never predict network actions".
constexpr int kNetworkPredictionNever = 2;

profile_json read_json_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return profile_json::object();
  profile_json value = profile_json::parse(in, nullptr, false);
  return value.is_object() ? value : profile_json::object();
}

Status write_json_file(const fs::path& path, const profile_json& value) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << value.dump();
  if (!out) return fail("Profileinstellung kann nicht geschrieben werden");
  return ok();
}

}  // namespace

std::vector<std::string> split_arguments(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string word;
  while (in >> word) out.push_back(word);
  return out;
}

std::vector<std::string> browser_arguments(const fs::path& data_folder, bool headless, bool as_root,
                                           const std::string& extra_arguments, InitialWindowSize size,
                                           const std::string& title, const std::string& window_class,
                                           std::optional<std::uint16_t> body_relay_port, bool direct_network) {
  std::vector<std::string> args{
      "--remote-debugging-pipe=cbor",
      "--user-data-dir=" + platform::path_to_utf8(data_folder),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-quic",
      // A page's peer connection would send its checks to any port of this machine or its
      // network, past the request interception, and tell an open port from a closed one. No UDP
      // goes out but through a proxy (the one below takes none), and every candidate, STUN or TURN server
      // on a local address takes the permission for local network access first, which no origin
      // gets: such a connection is never tried.
      "--webrtc-ip-handling-policy=disable_non_proxied_udp",
      "--enable-features=LocalNetworkAccessChecksWebRTC",
      "--disable-features=Translate,MediaRouter,OptimizationHints",
      "--password-store=basic",
      // The browser stays when its last window goes: a window the shell builds again (the tenant
      // window put back) opens in it at once. The shell ends it when it lets it go.
      "--keep-alive-for-test",
      "--lang=de",
      "--window-size=" + std::to_string(size.width) + "," + std::to_string(size.height),
  };
  // Only the relay's own port: every other loopback port stays a local address, which a page
  // reaches only with a permission its origin never gets.
  if (body_relay_port) args.push_back("--ip-address-space-overrides=127.0.0.1:" + std::to_string(*body_relay_port) + "=public");
  // The windows' requests never reach the network (the shell answers them), but a peer
  // connection's TCP does: to a TURN server by a name the browser resolves itself (from a frame
  // where no script of the shell runs), or a candidate at an address of this machine that the
  // browser counts as public. Every connection of the browser but the relay's goes through a
  // proxy, loopback included, and the proxy is the relay itself, which closes every connection
  // that does not fetch one of its bodies: nothing leaves for anywhere else, and an open port
  // looks as a closed one. Without a relay the proxy is a name that never resolves.
  if (!direct_network) {
    const std::string relay = body_relay_port ? "127.0.0.1:" + std::to_string(*body_relay_port) : std::string();
    args.push_back("--proxy-server=http://" + (relay.empty() ? std::string("belvanto-kein-netz.invalid:9") : relay));
    args.push_back("--proxy-bypass-list=<-loopback>" + (relay.empty() ? std::string() : ";" + relay));
  }
  if (as_root) args.push_back("--no-sandbox");
  // The class part of the windows' WM_CLASS, by which a taskbar groups and names them; without
  // it they are the browser's ("Chromium-browser"). The instance part is the browser's own
  // name for the start address.
  if (!window_class.empty()) args.push_back("--class=" + window_class);
  const std::vector<std::string> extra = split_arguments(extra_arguments);
  bool has_headless = false;
  for (const auto& arg : extra) has_headless = has_headless || arg.rfind("--headless", 0) == 0;
  if (headless && !has_headless) {
    args.push_back("--headless=new");
    has_headless = true;
  }
  if (has_headless) {
    // Without a screen the browser draws in software, so its GPU service runs in the browser's
    // own process instead of a process of its own: each process of the browser costs a start
    // of its own (a headless start took about a seventh less processor time so).
    args.push_back("--disable-gpu");
    args.push_back("--in-process-gpu");
  }
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("--app=" + titled_start_url(title));
  return args;
}

platform::BrowserProcess::EnvironmentChanges browser_environment() {
  return {{"LANGUAGE", "de"}, {"LC_MESSAGES", "de_DE.UTF-8"}};
}

namespace {

std::string extra_browser_arguments() {
  const auto extra = platform::env_get("BELVANTO_BROWSER_ARGS");
  return extra && extra->utf8 ? *extra->utf8 : std::string();
}

}  // namespace

bool browsers_run_headless() {
  if (!platform::display_available()) return true;
  const auto extra = split_arguments(extra_browser_arguments());
  return std::any_of(extra.begin(), extra.end(), [](const std::string& arg) { return arg.starts_with("--headless"); });
}

Status open_window_in_running_browser(const fs::path& data_folder, InitialWindowSize size, const std::string& start_url,
                                      const std::string& window_class, bool direct_network) {
  const auto exe = platform::find_browser_executable();
  if (!exe) return fail("Kein Browser gefunden (BELVANTO_BROWSER setzen oder Chromium installieren)");
  // The same command line as the running browser's, without the pipe: should no browser run on
  // the folder after all, the process that becomes one is as restricted as the shell's.
  auto args = browser_arguments(data_folder, false, platform::running_as_root(), extra_browser_arguments(), size, {},
                                window_class, {}, direct_network);
  std::erase(args, std::string("--remote-debugging-pipe=cbor"));
  args.back() = "--app=" + start_url;
  auto process = platform::BrowserProcess::start(*exe, args, browser_environment());
  if (!process) {
    return fail("Browser kann nicht gestartet werden: " + platform::path_to_utf8(*exe) + " (" +
                platform::win32_text(process.error().code) + ")");
  }
  if ((*process)->wait_exit(std::chrono::seconds(10), platform::BrowserProcess::Leftovers::own)) return ok();
  (*process)->kill();
  return fail(Error(Error::Kind::ended, 0, "Fenster kann nicht angelegt werden: der Browser läuft nicht mehr"));
}

Result<std::unique_ptr<platform::BrowserProcess>> start_browser(const fs::path& data_folder, InitialWindowSize size,
                                                                const std::string& title, const std::string& window_class,
                                           std::optional<std::uint16_t> body_relay_port, bool direct_network) {
  const auto exe = platform::find_browser_executable();
  if (!exe) return fail("Kein Browser gefunden (BELVANTO_BROWSER setzen oder Chromium installieren)");
  std::error_code ec;
  fs::create_directories(data_folder, ec);
  if (ec) return fail("Webdatenordner kann nicht angelegt werden: " + platform::path_to_utf8(data_folder));
  TRY(apply_profile_preferences(data_folder));
  const bool headless = !platform::display_available();
  if (headless) std::fprintf(stderr, "Keine Anzeige gefunden: der Browser laeuft ohne Fenster (headless).\n");
  const std::string extra_text = extra_browser_arguments();
  auto process = platform::BrowserProcess::start(
      *exe, browser_arguments(data_folder, headless, platform::running_as_root(), extra_text, size, title, window_class,
                              body_relay_port, direct_network),
      browser_environment());
  if (!process) {
    return fail("Browser kann nicht gestartet werden: " + platform::path_to_utf8(*exe) + " (" +
                platform::win32_text(process.error().code) + ")");
  }
  return std::move(*process);
}

Status remember_password_autosave(const fs::path& data_folder, bool enabled) {
  profile_json settings = read_json_file(data_folder / kSettingsFile);
  settings["password_autosave"] = enabled;
  return write_json_file(data_folder / kSettingsFile, settings);
}

std::optional<bool> remembered_password_autosave(const fs::path& data_folder) {
  const profile_json settings = read_json_file(data_folder / kSettingsFile);
  const auto it = settings.find("password_autosave");
  if (it == settings.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

Status apply_profile_preferences(const fs::path& data_folder) {
  const fs::path preferences = data_folder / "Default" / "Preferences";
  profile_json prefs = read_json_file(preferences);
  // No connection is opened ahead of a request: a page's navigation to an address the shell
  // refuses must not reach a server by a speculative connection before the refusal.
  prefs["net"]["network_prediction_options"] = kNetworkPredictionNever;
  if (const auto autosave = remembered_password_autosave(data_folder)) {
    prefs["credentials_enable_service"] = *autosave;
    prefs["profile"]["password_manager_enabled"] = *autosave;
  }
  block_permissions_in_profile(prefs);
  return write_json_file(preferences, prefs);
}

}  // namespace belvanto::webview::devtools

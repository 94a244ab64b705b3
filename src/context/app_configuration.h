#pragma once
// The compiled-in application configuration: what identifies the shell and what the web-view
// shell needs before the first window exists. Built once at start; never changed afterwards.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "context/command_permissions.h"
#include "context/embedded_assets.h"

namespace belvanto {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;
};

struct PackageIdentity {
  std::string product_name;
  std::string version;
  SemanticVersion semantic_version;
  std::string identifier;  // names the folder of the tenant windows' web data in RoamingAppData
  std::string package_name;
  std::string description;
  std::string internal_package_name;
  std::vector<std::string> authors;
};

// An external http(s) address, parsed.
struct WebAddress {
  std::string text;
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  std::string path;
};

// What a window shows: an external address, or a page of the embedded assets by its relative
// address ("index.html").
struct WindowPage {
  enum class Kind { external, embedded };
  Kind kind = Kind::embedded;
  std::string address;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
};

struct WindowSettings {
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool closable = true;
  bool decorations = true;  // title bar and frame
  bool visible = true;
  bool focused = true;
  bool shadow = true;
  bool native_file_drop = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  std::optional<std::string> theme;  // none: the system's
};

struct WebViewSettings {
  std::optional<std::string> user_agent;
  std::optional<std::string> window_class_name;
  std::optional<std::string> parent_window;
  std::optional<std::string> proxy_url;
  std::optional<std::string> data_folder;
  std::optional<std::string> extra_browser_arguments;
};

struct WindowTemplate {
  std::string label;
  std::string title;
  WindowPage page;
  LogicalSize inner_size;
  bool centered = false;
  bool build_at_start = false;
  std::optional<LogicalPosition> position;
  std::optional<LogicalSize> min_size;
  std::optional<LogicalSize> max_size;
  WindowSettings window;
  WebViewSettings web_view;
};

struct BuildSettings {
  WebAddress development_address;
  std::string page_sources;
  std::vector<std::string> external_programs;
};

struct PageSecurity {
  std::optional<std::string> content_security_policy;
  std::optional<std::string> development_content_security_policy;
  bool global_script_object = true;
};

struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;
};

// The scripts the shell gives every page before the page's own: its global script object
// (with the command call) and the shell-integration component's part of it.
struct InjectedScripts {
  bool global_script_object = true;
  std::vector<std::string> parts;
};

struct AppConfiguration {
  PackageIdentity package;
  std::vector<WindowTemplate> windows;
  BuildSettings build;
  std::map<std::string, std::string> plugins;
  PageSecurity security;
  CommandPermissions permissions;
  EmbeddedAssets assets;
  WindowIcon default_window_icon;
  InjectedScripts injected_scripts;
};

inline constexpr char kProductName[] = "Belvanto";
inline constexpr char kProductVersion[] = "1.81.0";
inline constexpr char kAppIdentifier[] = "de.norvane.belvanto";
inline constexpr char kDefaultAddress[] = "http://127.0.0.1:8765/";
inline constexpr char kStartPage[] = "index.html";
inline constexpr char kBackendProgram[] = "binaries/belvanto-backend";

// Builds the configuration around the given asset table. The constants always parse; were one of
// them not to, it throws, which ends the context thread abnormally.
AppConfiguration build_app_context(EmbeddedAssets assets);

// The body of the context thread: the configuration around the compiled-in asset table.
AppConfiguration app_context();

std::optional<WebAddress> parse_web_address(const std::string& text);
std::optional<SemanticVersion> parse_semantic_version(const std::string& text);

}  // namespace belvanto

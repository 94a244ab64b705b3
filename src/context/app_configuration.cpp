#include "context/app_configuration.h"

#include <charconv>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "context/default_window_icon.h"

namespace belvanto {

namespace {

bool parse_decimal(std::string_view text, std::uint64_t& value) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

WindowTemplate main_window_template(const WebAddress& address) {
  WindowTemplate window;
  window.label = "main";
  window.title = kProductName;
  window.page = WindowPage{WindowPage::Kind::external, address.text};
  window.inner_size = LogicalSize{1180.0, 720.0};
  window.centered = true;
  window.build_at_start = false;
  return window;
}

template <typename T>
T parsed_or_fatal(std::optional<T> value, const char* what) {
  if (!value) throw std::logic_error(std::string("compiled-in configuration does not parse: ") + what);
  return std::move(*value);
}

}  // namespace

std::optional<WebAddress> parse_web_address(const std::string& text) {
  WebAddress address;
  address.text = text;
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string::npos) return std::nullopt;
  address.scheme = text.substr(0, scheme_end);
  if (address.scheme != "http" && address.scheme != "https") return std::nullopt;
  const std::string_view rest = std::string_view(text).substr(scheme_end + 3);
  const auto path_start = rest.find('/');
  const std::string_view authority = rest.substr(0, path_start);
  address.path = path_start == std::string_view::npos ? "/" : std::string(rest.substr(path_start));
  const auto colon = authority.rfind(':');
  std::uint64_t port = address.scheme == "https" ? 443 : 80;
  std::string_view host = authority;
  if (colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    if (!parse_decimal(authority.substr(colon + 1), port) || port == 0 || port > 65535) return std::nullopt;
  }
  if (host.empty() || host.find_first_of(" @?#") != std::string_view::npos) return std::nullopt;
  address.host = std::string(host);
  address.port = static_cast<std::uint16_t>(port);
  return address;
}

std::optional<SemanticVersion> parse_semantic_version(const std::string& text) {
  SemanticVersion version;
  std::string_view rest = text;
  const auto plus = rest.find('+');
  if (plus != std::string_view::npos) {
    version.build = std::string(rest.substr(plus + 1));
    if (version.build.empty()) return std::nullopt;
    rest = rest.substr(0, plus);
  }
  const auto dash = rest.find('-');
  if (dash != std::string_view::npos) {
    version.pre_release = std::string(rest.substr(dash + 1));
    if (version.pre_release.empty()) return std::nullopt;
    rest = rest.substr(0, dash);
  }
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = rest.find('.');
    const bool last = i == 2;
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    if (!parse_decimal(rest.substr(0, dot), *parts[i])) return std::nullopt;
    rest = last ? std::string_view() : rest.substr(dot + 1);
  }
  return version;
}

AppConfiguration build_app_context(EmbeddedAssets assets) {
  AppConfiguration config;

  config.package.product_name = kProductName;
  config.package.version = kProductVersion;
  config.package.semantic_version = parsed_or_fatal(parse_semantic_version(kProductVersion), "version");
  config.package.identifier = kAppIdentifier;
  config.package.package_name = "Belvanto";
  config.package.description = "Belvanto Desktop";
  config.package.internal_package_name = "belvanto";

  // The window's address and the development address are the same text, parsed separately.
  config.windows.push_back(main_window_template(parsed_or_fatal(parse_web_address(kDefaultAddress), "window address")));
  config.build.development_address = parsed_or_fatal(parse_web_address(kDefaultAddress), "development address");
  config.build.page_sources = "../www";
  config.build.external_programs = {kBackendProgram};

  config.security.global_script_object = true;
  config.permissions = empty_command_permissions();
  config.assets = std::move(assets);
  config.default_window_icon = WindowIcon{static_cast<std::uint32_t>(kDefaultWindowIconWidth),
                                          static_cast<std::uint32_t>(kDefaultWindowIconHeight),
                                          default_window_icon_rgba()};
  config.injected_scripts.global_script_object = true;
  config.injected_scripts.parts = {"shell", std::string(kShellIntegrationGroup)};
  return config;
}

AppConfiguration app_context() { return build_app_context(embedded_asset_table()); }

}  // namespace belvanto

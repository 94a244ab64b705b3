// The compiled-in application configuration: identity, the window template, the permission set
// and the default window icon.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "context/app_configuration.h"
#include "support/param_name.h"

namespace belvanto {
namespace {

// Pins the identity fields of the compiled-in configuration. The parsed semantic version must
// carry the same three numbers as the version text and no pre-release or build part, and the
// author list must be empty.
TEST(AppConfiguration, PackageIdentityHoldsTheProductValues) {
  const AppConfiguration config = app_context();
  const PackageIdentity& package = config.package;
  EXPECT_EQ(package.product_name, "Belvanto");
  EXPECT_EQ(package.version, "1.81.0");
  EXPECT_EQ(package.semantic_version.major, 1u);
  EXPECT_EQ(package.semantic_version.minor, 81u);
  EXPECT_EQ(package.semantic_version.patch, 0u);
  EXPECT_TRUE(package.semantic_version.pre_release.empty());
  EXPECT_TRUE(package.semantic_version.build.empty());
  EXPECT_EQ(package.identifier, "de.norvane.belvanto");
  EXPECT_EQ(package.package_name, "Belvanto");
  EXPECT_EQ(package.description, "Belvanto Desktop");
  EXPECT_EQ(package.internal_package_name, "belvanto");
  EXPECT_TRUE(package.authors.empty());
}

// The size assertion checks only the front template; none_of repeats the build-at-start check over
// the whole list.
TEST(AppConfiguration, HoldsExactlyOneWindowTemplateThatIsNotBuiltAtStart) {
  const AppConfiguration config = app_context();
  ASSERT_EQ(config.windows.size(), 1u);
  EXPECT_FALSE(config.windows.front().build_at_start);
  EXPECT_TRUE(std::ranges::none_of(config.windows, &WindowTemplate::build_at_start));
}

// A copy of the template must keep every field: the external start address, a centered 1180 by 720
// inner size with no position or size limits, a resizable, decorated, visible window that is not
// fullscreen, maximized or kept on top, and no web view overrides.
TEST(AppConfiguration, UnchangedCopyOfTheTemplateDescribesTheMainWindow) {
  const AppConfiguration config = app_context();
  const WindowTemplate copy = config.windows.front();
  EXPECT_EQ(copy.label, "main");
  EXPECT_EQ(copy.title, "Belvanto");
  EXPECT_EQ(copy.page.kind, WindowPage::Kind::external);
  EXPECT_EQ(copy.page.address, "http://127.0.0.1:8765/");
  EXPECT_DOUBLE_EQ(copy.inner_size.width, 1180.0);
  EXPECT_DOUBLE_EQ(copy.inner_size.height, 720.0);
  EXPECT_TRUE(copy.centered);
  EXPECT_FALSE(copy.position.has_value());
  EXPECT_FALSE(copy.min_size.has_value());
  EXPECT_FALSE(copy.max_size.has_value());

  const WindowSettings& w = copy.window;
  EXPECT_TRUE(w.resizable && w.minimizable && w.maximizable && w.closable);
  EXPECT_TRUE(w.decorations && w.visible && w.focused && w.shadow && w.native_file_drop);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_top || w.always_on_bottom);
  EXPECT_FALSE(w.skip_taskbar);
  EXPECT_FALSE(w.theme.has_value());

  const WebViewSettings& v = copy.web_view;
  EXPECT_FALSE(v.user_agent || v.window_class_name || v.parent_window || v.proxy_url || v.data_folder ||
               v.extra_browser_arguments);
}

TEST(AppConfiguration, BuildPluginAndSecuritySettings) {
  const AppConfiguration config = app_context();
  // The development address must be the template's own page address, and its parsed parts must
  // match it piece by piece.
  EXPECT_EQ(config.build.development_address.text, config.windows.front().page.address);
  EXPECT_EQ(config.build.development_address.scheme, "http");
  EXPECT_EQ(config.build.development_address.host, "127.0.0.1");
  EXPECT_EQ(config.build.development_address.port, 8765);
  EXPECT_EQ(config.build.development_address.path, "/");
  EXPECT_EQ(config.build.page_sources, "../www");
  EXPECT_EQ(config.build.external_programs, std::vector<std::string>{"binaries/belvanto-backend"});
  EXPECT_TRUE(config.plugins.empty());
  EXPECT_FALSE(config.security.content_security_policy.has_value());
  EXPECT_FALSE(config.security.development_content_security_policy.has_value());
  EXPECT_TRUE(config.security.global_script_object);
  EXPECT_TRUE(config.injected_scripts.global_script_object);
}

TEST(AppConfiguration, AssetTableHoldsOnlyTheStartPage) {
  const AppConfiguration config = app_context();
  // Only the start page is embedded, under the key "/index.html".
  ASSERT_EQ(config.assets.entries.size(), 1u);
  EXPECT_EQ(config.assets.entries.front().key, "/index.html");
}

TEST(AppConfiguration, DefaultWindowIconIsSixteenSquareRgba) {
  const AppConfiguration config = app_context();
  const WindowIcon& icon = config.default_window_icon;
  EXPECT_EQ(icon.width, 16u);
  EXPECT_EQ(icon.height, 16u);
  // 16 by 16 pixels at 4 bytes each give 1024 bytes.
  ASSERT_EQ(icon.rgba.size(), 1024u);
  // The mark is drawn: the corner is transparent, the middle opaque.
  EXPECT_EQ(icon.rgba[3], 0u);
  // Pixel row 8, column 8 is pixel 136, so its alpha byte sits at 136 * 4 + 3 = 547; rgba[3] above
  // is the alpha of the first pixel.
  EXPECT_EQ(icon.rgba[(8 * 16 + 8) * 4 + 3], 255u);
}

// The resolution allows, denies and scopes nothing, yet holds a manifest for each of the eleven
// listed groups; a missing group is named in the failure output.
TEST(CommandPermissions, ResolutionIsEmpty) {
  const CommandPermissions permissions = app_context().permissions;
  EXPECT_TRUE(permissions.allowed_commands.empty());
  EXPECT_TRUE(permissions.denied_commands.empty());
  EXPECT_TRUE(permissions.command_scopes.empty());
  EXPECT_TRUE(permissions.global_scopes.empty());
  EXPECT_FALSE(permissions.program_manifest.has_value());
  for (const char* group : {"default", "app", "event", "image", "menu", "path", "resources", "tray", "webview",
                            "window", "shell-integration"}) {
    EXPECT_TRUE(std::any_of(permissions.manifests.begin(), permissions.manifests.end(),
                            [&](const PermissionManifest& m) { return m.group == group; }))
        << group;
  }
}

// One routing row: a command name and the route that route_command must give for it.
struct RouteCase {
  const char* command;
  CommandRoute route;
};

class CommandRouting : public ::testing::TestWithParam<RouteCase> {};

// Under the compiled-in permissions, with nothing allowed, every built-in command in the table is
// refused, while the program's own names and anything else go to the program route.
TEST_P(CommandRouting, BuiltinCommandsAreRefusedAndTheProgramsOwnGoToTheDispatcher) {
  const AppConfiguration config = app_context();
  EXPECT_EQ(route_command(config.permissions, GetParam().command), GetParam().route) << GetParam().command;
}

// Each case is named after its command through test::param_name; a wrong case and an unknown
// prefix still route to the program.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandRouting,
    ::testing::Values(RouteCase{"window:close", CommandRoute::refused},
                      RouteCase{"webview:print", CommandRoute::refused},
                      RouteCase{"event:emit", CommandRoute::refused},
                      RouteCase{"path:resolve_directory", CommandRoute::refused},
                      RouteCase{"app:version", CommandRoute::refused},
                      RouteCase{"shell-integration:open", CommandRoute::refused},
                      RouteCase{"shell-integration:run", CommandRoute::refused},
                      RouteCase{"startup_state", CommandRoute::program},
                      RouteCase{"running_tenants", CommandRoute::program},
                      RouteCase{"select_tenant", CommandRoute::program},
                      RouteCase{"update_tenant_metadata", CommandRoute::program},
                      // Unknown names are the dispatcher's to reject as "not found".
                      RouteCase{"Select_Tenant", CommandRoute::program},
                      RouteCase{"elsewhere:thing", CommandRoute::program}),
    [](const auto& info) { return test::param_name(info.param.command); });

// Starting from empty permissions, allowing one command routes only that name as built-in, and a
// sibling in the same group stays refused. A deny entry for the same name wins over the allow.
TEST(CommandPermissions, AnAllowedBuiltinCommandWouldReachTheShellUnlessDenied) {
  CommandPermissions permissions = empty_command_permissions();
  permissions.allowed_commands = {"window:close"};
  EXPECT_EQ(route_command(permissions, "window:close"), CommandRoute::builtin);
  EXPECT_EQ(route_command(permissions, "window:hide"), CommandRoute::refused);
  permissions.denied_commands = {"window:close"};
  EXPECT_EQ(route_command(permissions, "window:close"), CommandRoute::refused);
  // The refusal text quotes the command name unchanged.
  EXPECT_EQ(command_refused_text("window:close"), "Command window:close not allowed");
}

// One parsing row; host, port and path are compared only when parses is true.
struct AddressCase {
  const char* label;
  const char* text;
  bool parses;
  const char* host;
  int port;
  const char* path;
};

class WebAddressParsing : public ::testing::TestWithParam<AddressCase> {};

TEST_P(WebAddressParsing, Table) {
  const AddressCase& c = GetParam();
  const auto parsed = parse_web_address(c.text);
  // ASSERT stops the row when the parse result and the expectation disagree, so the field checks
  // never read an empty optional.
  ASSERT_EQ(parsed.has_value(), c.parses) << c.text;
  if (!parsed) return;
  EXPECT_EQ(parsed->host, c.host);
  EXPECT_EQ(parsed->port, c.port);
  EXPECT_EQ(parsed->path, c.path);
}

// Accepted rows show https defaulting to port 443, a missing path becoming "/", and a query kept
// in the path. Rejected rows cover another scheme, an empty host, ports 0 and 65536, and a missing
// scheme.
INSTANTIATE_TEST_SUITE_P(
    Table, WebAddressParsing,
    ::testing::Values(AddressCase{"http_with_port", "http://127.0.0.1:8765/", true, "127.0.0.1", 8765, "/"},
                      AddressCase{"https_default_port", "https://example.invalid", true, "example.invalid", 443, "/"},
                      AddressCase{"path_and_query", "http://host:80/a/b?c", true, "host", 80, "/a/b?c"},
                      AddressCase{"other_scheme", "ftp://host/", false, "", 0, ""},
                      AddressCase{"no_host", "http://:8765/", false, "", 0, ""},
                      AddressCase{"port_zero", "http://host:0/", false, "", 0, ""},
                      AddressCase{"port_too_large", "http://host:65536/", false, "", 0, ""},
                      AddressCase{"no_scheme", "127.0.0.1:8765", false, "", 0, ""}),
    test::LabelName());

// A full version splits into three numbers, the pre-release after "-" and the build after "+".
TEST(SemanticVersionParsing, AcceptsOnlyThreeNumbersWithOptionalParts) {
  const auto full = parse_semantic_version("2.10.3-rc.1+build.5");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->major, 2u);
  EXPECT_EQ(full->minor, 10u);
  EXPECT_EQ(full->patch, 3u);
  EXPECT_EQ(full->pre_release, "rc.1");
  EXPECT_EQ(full->build, "build.5");
  // Rejected here are two or four numbers, a leading zero, a non-digit part, empty text, and an
  // empty pre-release or build after its separator.
  for (const char* bad : {"1.81", "1.81.0.0", "01.81.0", "1.x.0", "", "1.81.0-", "1.81.0+"}) {
    EXPECT_FALSE(parse_semantic_version(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace belvanto

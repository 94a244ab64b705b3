// The isolated launch context read from the four environment variables.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "platform/env.h"
#include "platform/fs.h"
#include "records/isolated_context.h"

namespace belvanto {
namespace {

using NativeText = std::filesystem::path::string_type;

// The order here (home, port, instance, title) is the order of the `Var` fields in `Case`, of the
// `vars` array in the loop and of the slots in `IsolatedEnv::saved_`. The same index ties them
// together, so reordering one list without the others would set the wrong variable.
constexpr std::array<const char*, 4> kNames{kEnvHome, kEnvDesktopPort, kEnvSingleInstanceId, kEnvWindowTitle};

// Saves the four variables and restores them when the case ends.
class IsolatedEnv {
 public:
  // Each present variable is saved in native form and then unset, so every case starts from "none
  // set" whatever the shell running the tests had exported.
  IsolatedEnv() {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (auto v = platform::env_get(kNames[i])) saved_[i] = v->native;
      platform::env_unset(kNames[i]);
    }
  }
  // Restoring through `env_set_native` with the saved native text puts back even a value that is
  // not valid UTF-8 or UTF-16 exactly as it was; a variable that was absent is unset again.
  ~IsolatedEnv() {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (saved_[i]) {
        platform::env_set_native(kNames[i], *saved_[i]);
      } else {
        platform::env_unset(kNames[i]);
      }
    }
  }

 private:
  // One slot per entry of `kNames`, in the same order; an empty slot means the variable was absent
  // when the guard was built.
  std::array<std::optional<NativeText>, 4> saved_;
};

// A value that is not valid Unicode on this platform.
NativeText invalid_unicode() {
#ifdef _WIN32
  // 0xD800 is a lone high surrogate, which UTF-16 never allows on its own.
  return NativeText(1, wchar_t(0xD800));
#else
  // The byte 0xFF never occurs in well-formed UTF-8.
  return NativeText("\xFF");
#endif
}

#ifdef _WIN32
// `kHome` must be absolute and end in belvanto-buildtest/smoke-app-data. The rejected homes in the
// table are built from it: the grandparent plus build, the parent itself, a different letter case
// and one level deeper.
const std::string kHome = "C:\\Build\\belvanto-buildtest\\smoke-app-data";
#else
const std::string kHome = "/build/belvanto-buildtest/smoke-app-data";
#endif
// These three are the values of the "complete" case. The table accepts an instance that is only
// the "Local\Norvane.Belvanto.build-test." prefix and a title that is only "Belvanto Buildtest (",
// so only those prefixes are checked.
const std::string kPort = "8080";
const std::string kInstance = "Local\\Norvane.Belvanto.build-test.42";
const std::string kTitle = "Belvanto Buildtest (42)";

// One variable's setting in a case: unset, a UTF-8 text, or invalid Unicode.
struct Var {
  // `kind` defaults to `unset`, so `Var{}` (what `unset()` returns) leaves the variable out of the
  // environment entirely.
  enum class Kind { unset, text, invalid } kind = Kind::unset;
  std::string text;
};
Var unset() { return {}; }
Var text(std::string t) { return {Var::Kind::text, std::move(t)}; }
Var invalid() { return {Var::Kind::invalid, {}}; }

struct Case {
  const char* name;
  Var home, port, instance, title;
  // With `error` null, whether a context comes back depends on `home`: unset home means success
  // with no context, otherwise a context whose home is checked.
  const char* error;  // nullptr: a context with home
};

// The table fixes the order of the checks. First, any variable set without all four being set
// gives the "incomplete" error, and an empty or invalid value still counts as set. Then home is
// checked, then port, then instance and title. For example, all four invalid reports only the home
// error, and port "x" with a bad instance reports only the port error. Port "0" and "+0" pass the
// port check and end in the "Kennung" error.
TEST(ReadIsolatedLaunchContext, ChecksInOrder) {
  const Case cases[] = {
      {"none set", unset(), unset(), unset(), unset(), nullptr},
      {"only home, empty", text(""), unset(), unset(), unset(), "Unvollstaendiger Buildtest-Kontext"},
      {"only home, invalid Unicode", invalid(), unset(), unset(), unset(), "Unvollstaendiger Buildtest-Kontext"},
      {"three of four", text(kHome), text(kPort), text(kInstance), unset(), "Unvollstaendiger Buildtest-Kontext"},
      {"only title", unset(), unset(), unset(), text(kTitle), "Unvollstaendiger Buildtest-Kontext"},
      {"complete", text(kHome), text(kPort), text(kInstance), text(kTitle), nullptr},
      {"home invalid Unicode", invalid(), text(kPort), text(kInstance), text(kTitle), "Buildtest-Root fehlt"},
      {"home invalid before port invalid", invalid(), invalid(), invalid(), invalid(), "Buildtest-Root fehlt"},
      {"home relative", text("belvanto-buildtest/smoke-app-data"), text(kPort), text(kInstance), text(kTitle),
       "Buildtest-Root ist nicht isoliert"},
      {"home empty", text(""), text(kPort), text(kInstance), text(kTitle), "Buildtest-Root ist nicht isoliert"},
      {"home in another build folder", text(platform::path_to_utf8(platform::path_from_utf8(kHome).parent_path().parent_path() / "build" / "smoke-app-data")),
       text(kPort), text(kInstance), text(kTitle), "Buildtest-Root ist nicht isoliert"},
      {"home is the build folder", text(platform::path_to_utf8(platform::path_from_utf8(kHome).parent_path())), text(kPort),
       text(kInstance), text(kTitle), "Buildtest-Root ist nicht isoliert"},
      {"home in other letter case", text(platform::path_to_utf8(platform::path_from_utf8(kHome).parent_path() / "Smoke-App-Data")),
       text(kPort), text(kInstance), text(kTitle), "Buildtest-Root ist nicht isoliert"},
      {"home one level deeper", text(platform::path_to_utf8(platform::path_from_utf8(kHome) / "x")), text(kPort), text(kInstance),
       text(kTitle), "Buildtest-Root ist nicht isoliert"},
      {"home with trailing separator", text(kHome + "/"), text(kPort), text(kInstance), text(kTitle), nullptr},
      {"port invalid Unicode", text(kHome), invalid(), text(kInstance), text(kTitle), "Buildtest-Port fehlt"},
      {"port empty", text(kHome), text(""), text(kInstance), text(kTitle), "Buildtest-Port ist ungueltig"},
      {"port 0", text(kHome), text("0"), text(kInstance), text(kTitle), "Buildtest-Kennung ist ungueltig"},
      {"port +0", text(kHome), text("+0"), text(kInstance), text(kTitle), "Buildtest-Kennung ist ungueltig"},
      {"port 65536", text(kHome), text("65536"), text(kInstance), text(kTitle), "Buildtest-Port ist ungueltig"},
      {"port 65535", text(kHome), text("65535"), text(kInstance), text(kTitle), nullptr},
      {"port with leading blank", text(kHome), text(" 8080"), text(kInstance), text(kTitle), "Buildtest-Port ist ungueltig"},
      {"port with trailing blank", text(kHome), text("8080 "), text(kInstance), text(kTitle), "Buildtest-Port ist ungueltig"},
      {"port +8080", text(kHome), text("+8080"), text(kInstance), text(kTitle), nullptr},
      {"port ++8080", text(kHome), text("++8080"), text(kInstance), text(kTitle), "Buildtest-Port ist ungueltig"},
      {"port -1", text(kHome), text("-1"), text(kInstance), text(kTitle), "Buildtest-Port ist ungueltig"},
      {"port invalid before instance invalid", text(kHome), text("x"), text("y"), text("z"), "Buildtest-Port ist ungueltig"},
      {"instance is the prefix alone", text(kHome), text(kPort), text("Local\\Norvane.Belvanto.build-test."), text(kTitle), nullptr},
      {"instance in other letter case", text(kHome), text(kPort), text("Local\\norvane.belvanto.build-test.42"), text(kTitle),
       "Buildtest-Kennung ist ungueltig"},
      {"instance invalid Unicode", text(kHome), text(kPort), invalid(), text(kTitle), "Buildtest-Kennung ist ungueltig"},
      {"instance empty", text(kHome), text(kPort), text(""), text(kTitle), "Buildtest-Kennung ist ungueltig"},
      {"title is the prefix alone", text(kHome), text(kPort), text(kInstance), text("Belvanto Buildtest ("), nullptr},
      {"title without the bracket", text(kHome), text(kPort), text(kInstance), text("Belvanto Buildtest"),
       "Buildtest-Kennung ist ungueltig"},
      {"title invalid Unicode", text(kHome), text(kPort), text(kInstance), invalid(), "Buildtest-Kennung ist ungueltig"},
  };
  // A fresh guard per case wipes the previous case's variables before this case sets its own.
  for (const auto& c : cases) {
    IsolatedEnv guard;
    const std::array<const Var*, 4> vars{&c.home, &c.port, &c.instance, &c.title};
    for (std::size_t i = 0; i < vars.size(); ++i) {
      // Unset entries need no call here, because the guard has already removed them.
      if (vars[i]->kind == Var::Kind::text) platform::env_set(kNames[i], vars[i]->text);
      if (vars[i]->kind == Var::Kind::invalid) platform::env_set_native(kNames[i], invalid_unicode());
    }
    // The result has three outcomes: an error, success with `std::nullopt` (no isolated launch),
    // or success with a context.
    const auto result = read_isolated_launch_context();
    if (c.error != nullptr) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().text, c.error) << c.name;
    } else if (c.home.kind == Var::Kind::unset) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().text;
      EXPECT_FALSE(result->has_value()) << c.name;
    } else {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().text;
      ASSERT_TRUE(result->has_value()) << c.name;
      // The home comes back as given, not normalised. The "trailing separator" case expects
      // `kHome` plus "/" unchanged, on Windows too.
      EXPECT_EQ(platform::path_to_utf8((*result)->home), c.home.text) << c.name;
    }
  }
}

// Each call must see the current environment. The steps run from nothing set, to home alone
// (incomplete), to all four set (a context), with no caching between calls.
TEST(ReadIsolatedLaunchContext, ReadsTheEnvironmentAfreshEachTime) {
  IsolatedEnv guard;
  const auto none = read_isolated_launch_context();
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, std::nullopt);
  platform::env_set(kEnvHome, kHome);
  EXPECT_EQ(read_isolated_launch_context().error().text, "Unvollstaendiger Buildtest-Kontext");
  platform::env_set(kEnvDesktopPort, kPort);
  platform::env_set(kEnvSingleInstanceId, kInstance);
  platform::env_set(kEnvWindowTitle, kTitle);
  const auto context = read_isolated_launch_context();
  ASSERT_TRUE(context.has_value() && context->has_value());
  EXPECT_EQ((*context)->home, platform::path_from_utf8(kHome));
}

}  // namespace
}  // namespace belvanto

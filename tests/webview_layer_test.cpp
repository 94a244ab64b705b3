// The pure parts of the web-view layer: Base64 (read back by the tests' own reader), URI
// patterns, the asset origin, header blocks, the request event's deferral, the browser's
// command line and its profile preference; and the in-process stand-in that unit tests of the
// handlers use.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>
#include <utility>

#include "support/base64_decode.h"
#include "support/fake_webview.h"
#include "support/fixtures.h"
#include "webview/asset_table.h"
#include "webview/base64.h"
#include "webview/devtools/browser_launch.h"
#include "webview/shell_origin.h"
#include "webview/web_resource.h"

namespace belvanto::test {
namespace {

using namespace webview;
// Not the configuration's window template of the same name.
using webview::WindowTemplate;

// Stepping n by 7 from 0 gives n mod 3 in the order 0, 1, 2, so every padding case is checked. The
// explicit length 12 keeps the leading NUL byte, which a plain C string would cut off.
TEST(Base64, RoundTripsEveryLength) {
  const std::string bytes = std::string("\0\x01\xff\xfe Grüße", 12) + std::string(300, '\x80');
  for (std::size_t n = 0; n <= bytes.size(); n += 7) {
    const auto part = bytes.substr(0, n);
    EXPECT_EQ(base64_decode(base64_encode(part)), part) << n;
  }
  // Three bytes fill one group with no padding, two bytes leave one '=' and one byte leaves two.
  EXPECT_EQ(base64_encode("Man"), "TWFu");
  EXPECT_EQ(base64_encode("Ma"), "TWE=");
  EXPECT_EQ(base64_encode("M"), "TQ==");
  // A character outside the alphabet makes the whole decode fail, not just skip that character.
  EXPECT_FALSE(base64_decode("TW*u").has_value());
  // Data after a padded group is refused, so padding may only end the text.
  EXPECT_FALSE(base64_decode("TQ==TQ").has_value());
}

TEST(Base64, KnownTextsAndEveryByteValue) {
  const std::pair<std::string, std::string> known[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},           {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\0\0\0", 3), "AAAA"},
      {"\xff\xff\xff", "////"}, {"\xfb\xef\xbe", "++++"},
  };
  for (const auto& [bytes, text] : known) {
    EXPECT_EQ(base64_encode(bytes), text) << text;
    EXPECT_EQ(base64_decode(text), bytes) << text;
  }
  // Every byte value in every position of groups of 0 to 4 bytes.
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  // Windows of 0 to 4 bytes start at every offset of the 256-byte run, so each byte value lands in
  // each position of a group. ASSERT stops at the first mismatch instead of reporting hundreds.
  for (std::size_t length = 0; length <= 4; ++length) {
    for (std::size_t start = 0; start + length <= all.size(); ++start) {
      const std::string part = all.substr(start, length);
      const std::string text = base64_encode(part);
      // The encoder always pads, so its length matches base64_encoded_size. For example, 4 bytes
      // give one full group plus one padded group, which is 8 characters.
      ASSERT_EQ(text.size(), base64_encoded_size(length));
      ASSERT_EQ(base64_decode(text), part) << length << " bytes from " << start;
    }
  }
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
  std::string appended = "Kopf:";
  // The encoded text is added after what the string already holds and leaves that prefix
  // unchanged.
  base64_encode_append("foob", appended);
  EXPECT_EQ(appended, "Kopf:Zm9vYg==");
}

TEST(Base64, DecodeTakesUnpaddedEndsAndRefusesStrayCharacters) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"TWF", "Ma"},          {"TQ", "M"},          {"TQ=", "M"},         {"T", ""},
      {"=", ""},              {"==", ""},           {"TQ===", std::nullopt}, {"TW=u", std::nullopt},
      {"TW u", std::nullopt}, {"TWFu\n", std::nullopt}, {"TWF\x80", std::nullopt}, {"-_", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(base64_decode(text), bytes) << text;
}

TEST(UriPattern, MatchesWithStars) {
  struct Case {
    const char* pattern;
    const char* uri;
    bool match;
  };
  const Case cases[] = {
      {"*", "https://m1.belvanto-shell.invalid/x", true},
      {"*", "", true},
      {"https://m1.*/api/*", "https://m1.host/api/v1", true},
      {"https://m1.*/api/*", "https://m1.host/web/api", false},
      {"https://exact/", "https://exact/", true},
      {"https://exact/", "https://exact/x", false},
      {"*.pdf", "https://a/b.pdf", true},
      {"*.pdf", "https://a/b.pdf?x", false},
  };
  // A '*' matches any run of characters, including an empty one, but the pattern must cover the
  // whole URI. So "*.pdf" fails once a query follows, and the "/api/" case fails because "/api" at
  // the very end has no trailing slash.
  for (const auto& c : cases) EXPECT_EQ(uri_matches(c.pattern, c.uri), c.match) << c.pattern << " " << c.uri;
}

TEST(AssetOrigin, LiesUnderTheShellsReservedDomain) {
  EXPECT_EQ(std::string(kAssetOrigin), "https://app." + std::string(kShellDomain) + ".invalid");
  struct Case {
    std::string url;
    std::optional<std::string> key;
  };
  const std::string origin(kAssetOrigin);
  // Only the exact origin followed by nothing, a path or a query gives a key. The query and
  // fragment are dropped, and a bare origin maps to "/". A port, a longer host that starts with
  // the origin, or a sibling host under the shell domain gives no key.
  const Case cases[] = {
      {origin + "/index.html", "/index.html"},
      {origin + "/index.html?x=1#top", "/index.html"},
      {origin, "/"},
      {origin + "?a", "/"},
      {origin + ":8443/index.html", std::nullopt},
      {origin + ".evil.test/index.html", std::nullopt},
      {"https://m1." + std::string(kShellDomain) + ".invalid/index.html", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_key_of(c.url), c.key) << c.url;
  // A relative name gets the origin and one slash, and a leading slash is not doubled. Anything
  // with a scheme, such as about:blank or another https host, passes through unchanged.
  EXPECT_EQ(resolve_page_url("index.html"), origin + "/index.html");
  EXPECT_EQ(resolve_page_url("/a/b.html"), origin + "/a/b.html");
  EXPECT_EQ(resolve_page_url("about:blank"), "about:blank");
  EXPECT_EQ(resolve_page_url("https://m1.x.invalid/logout"), "https://m1.x.invalid/logout");

  // The lookup maps "/" to "/index.html" and ignores a query, but it compares paths
  // case-sensitively.
  const AssetTable table{{{"/index.html", "text/html; charset=utf-8", "<p>"}}};
  ASSERT_NE(find_asset(table, "/"), nullptr);
  EXPECT_EQ(find_asset(table, "/index.html?x")->body, "<p>");
  EXPECT_EQ(find_asset(table, "/INDEX.html"), nullptr);
}

TEST(HeaderBlock, KeepsOrderAndRepeatedNames) {
  // Each CRLF line splits at its colon, and the space after the colon is trimmed. A line without a
  // colon is dropped, an empty value is kept, and repeated names stay as separate entries in their
  // original order.
  const auto headers =
      parse_header_block("Content-Type: text/html\r\nSet-Cookie: a=1; Path=/\r\nSet-Cookie: b=2\r\nkaputt\r\nX-Leer:\r\n");
  EXPECT_EQ(headers, (std::vector<HttpHeader>{
                         {"Content-Type", "text/html"}, {"Set-Cookie", "a=1; Path=/"}, {"Set-Cookie", "b=2"}, {"X-Leer", ""}}));
}

TEST(RequestHeaders, IteratorWalksEveryHeaderOnce) {
  HttpRequestHeaders headers({{"Host", "x"}, {"Cookie", "a=1"}, {"Cookie", "b=2"}});
  auto iterator = headers.get_iterator().value();
  std::vector<HttpHeader> seen;
  // has_current_header tells whether the first header exists, and move_next tells whether another
  // one follows. The loop therefore visits each entry exactly once, and an empty header list is
  // never entered.
  for (bool more = iterator->has_current_header().value(); more; more = iterator->move_next().value()) {
    seen.push_back(iterator->current_header().value());
  }
  EXPECT_EQ(seen, headers.all());
  // Once the walk has passed the end, current_header gives no value.
  EXPECT_FALSE(iterator->current_header().has_value());
  auto empty = HttpRequestHeaders({}).get_iterator().value();
  EXPECT_FALSE(empty->has_current_header().value());
}

TEST(RequestContent, StreamReadsInPiecesAndAFailedBodyNeverReads) {
  WebResourceRequest with_body("https://a/", "POST", {}, std::string(100000, 'z'));
  auto stream = with_body.content().value();
  ASSERT_NE(stream, nullptr);
  std::string body;
  char buffer[65536];
  // The 100000-byte body is larger than the 65536-byte buffer, so at least two reads are needed. A
  // read of 0 marks the end.
  for (;;) {
    const auto got = stream->read(buffer, sizeof(buffer)).value();
    if (got == 0) break;
    body.append(buffer, got);
  }
  EXPECT_EQ(body, std::string(100000, 'z'));
  // A request without a body gives a null stream, not an empty one.
  EXPECT_EQ(WebResourceRequest("https://a/", "GET", {}, std::nullopt).content().value(), nullptr);
  WebResourceRequest incomplete("https://a/", "POST", {}, std::string("teil"), kEFail);
  // When the request carries an error code, the stream still exists, but reading it returns that
  // code instead of the partial body.
  EXPECT_EQ(incomplete.content().value()->read(buffer, sizeof(buffer)).error().code, kEFail);
}

// Finished records each answer the completion callback delivers. The mutex is needed because the
// deferral case completes from another thread, and the shared_ptr keeps the record alive as long
// as the callback inside the args holds it.
struct Finished {
  std::mutex mutex;
  int calls = 0;
  std::shared_ptr<WebResourceResponse> response;
};

// The callback counts its calls, so the tests can prove the answer comes exactly once.
std::shared_ptr<WebResourceRequestedEventArgs> make_args(const std::shared_ptr<Finished>& finished) {
  auto request = std::make_shared<WebResourceRequest>("https://a/", "GET", std::vector<HttpHeader>{}, std::nullopt);
  return std::make_shared<WebResourceRequestedEventArgs>(request, [finished](std::shared_ptr<WebResourceResponse> response) {
    std::lock_guard lock(finished->mutex);
    ++finished->calls;
    finished->response = std::move(response);
  });
}

TEST(RequestEventArgs, AnswersOnceWhenHandlersReturnOrTheDeferralCompletes) {
  Environment environment;
  {
    auto finished = std::make_shared<Finished>();
    auto args = make_args(finished);
    // Without a deferral, handlers_done answers at once with the response that was put. Any
    // put_response after the answer is refused.
    args->put_response(environment.create_web_resource_response("x", 204, "OK", "").value());
    args->handlers_done();
    EXPECT_EQ(finished->calls, 1);
    EXPECT_EQ(finished->response->status, 204u);
    EXPECT_EQ(args->put_response(nullptr), kEInvalidState);
  }
  {
    auto finished = std::make_shared<Finished>();
    auto args = make_args(finished);
    // Only one deferral is handed out per event; a second request for one gets no value.
    auto deferral = args->get_deferral().value();
    EXPECT_FALSE(args->get_deferral().has_value());
    // While a deferral is still open, the handlers returning does not answer the request.
    args->handlers_done();
    EXPECT_EQ(finished->calls, 0);
    // The response is put and the deferral completed on another thread. The join comes before the
    // checks, so the callback's writes are finished by the time they are read.
    std::thread([&] {
      args->put_response(environment.create_web_resource_response("spaet", 200, "OK", "").value());
      EXPECT_EQ(deferral->complete(), kSOk);
    }).join();
    EXPECT_EQ(finished->calls, 1);
    EXPECT_EQ(finished->response->body, "spaet");
    // A second complete is refused, and the count stays at 1.
    EXPECT_EQ(deferral->complete(), kEInvalidState);
    EXPECT_EQ(finished->calls, 1);
  }
  {
    auto finished = std::make_shared<Finished>();
    auto args = make_args(finished);
    auto deferral = args->get_deferral().value();
    deferral->complete();  // inside the handler: answered when the handlers return
    EXPECT_EQ(finished->calls, 0);
    args->handlers_done();
    EXPECT_EQ(finished->calls, 1);
    // No response was put, so the single answer carries a null response.
    EXPECT_EQ(finished->response, nullptr);
  }
}

TEST(BrowserCommandLine, CarriesThePipeProfileAndQuietFlags) {
  // The arguments are the profile directory, the headless flag, the no-sandbox flag and extra
  // arguments. Both flags set to true produce --headless=new and --no-sandbox.
  const auto args = devtools::browser_arguments("/data/M1", true, true, "--remote-debugging-port=0");
  auto has = [&](const std::string& arg) { return std::find(args.begin(), args.end(), arg) != args.end(); };
  EXPECT_TRUE(has("--remote-debugging-pipe=cbor"));
  EXPECT_TRUE(has("--user-data-dir=/data/M1"));
  EXPECT_TRUE(has("--disable-background-networking"));
  EXPECT_TRUE(has("--no-sandbox"));
  EXPECT_TRUE(has("--headless=new"));
  EXPECT_TRUE(has("--remote-debugging-port=0"));
  // The first page opens in an application window: no tab strip, address bar or toolbar.
  EXPECT_EQ(args.back(), "--app=data:text/html,");
  EXPECT_TRUE(has("--window-size=800,600"));
  // A given size replaces the 800x600 default, so exactly one --window-size appears.
  const auto sized = devtools::browser_arguments("/d", false, false, "", {1180, 720});
  EXPECT_EQ(std::count(sized.begin(), sized.end(), "--window-size=1180,720"), 1);
  // A titled window shows its title from the browser's first moment, not the page's address.
  const auto titled = devtools::browser_arguments("/d", false, false, "", {}, "Belvanto \u2013 M1 & <Nord> \"Süd\" 100%");
  EXPECT_EQ(titled.back(),
            "--app=data:text/html;charset=utf-8,%3Ctitle%3EBelvanto%20%E2%80%93%20M1%20%26amp%3B%20%26lt%3BNord%26gt%3B%20"
            "%26quot%3BS%C3%BCd%26quot%3B%20100%25%3C%2Ftitle%3E");

  // When the extra arguments already contain a --headless flag, only one --headless argument ends
  // up in the list. With the no-sandbox flag false, --no-sandbox is left out.
  const auto given = devtools::browser_arguments("/d", true, false, "--headless=old  --x");
  EXPECT_EQ(std::count_if(given.begin(), given.end(), [](const std::string& a) { return a.rfind("--headless", 0) == 0; }), 1);
  EXPECT_EQ(std::count(given.begin(), given.end(), "--no-sandbox"), 0);
  const auto shown = devtools::browser_arguments("/d", false, false, "");
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "--headless=new"), 0);
  // The desktop groups and names the windows by the shell's class, not by the browser's.
  const auto classed = devtools::browser_arguments("/d", false, false, "", {}, "", "Belvanto");
  EXPECT_EQ(std::count(classed.begin(), classed.end(), "--class=Belvanto"), 1);
  EXPECT_EQ(std::count_if(shown.begin(), shown.end(), [](const std::string& a) { return a.rfind("--class", 0) == 0; }), 0);
  // The body relay's port, and only it, counts as a public address; without a relay nothing does.
  const auto relayed = devtools::browser_arguments("/d", false, false, "", {}, "", "", 41234);
  EXPECT_EQ(std::count(relayed.begin(), relayed.end(), "--ip-address-space-overrides=127.0.0.1:41234=public"), 1);
  EXPECT_EQ(std::count_if(shown.begin(), shown.end(),
                          [](const std::string& a) { return a.rfind("--ip-address-space-overrides", 0) == 0; }),
            0);
  // Every other connection goes to the relay as to a proxy (loopback too); only the relay's own
  // fetches go straight. Without a relay the proxy resolves nowhere; a direct road has none.
  EXPECT_EQ(std::count(relayed.begin(), relayed.end(), "--proxy-server=http://127.0.0.1:41234"), 1);
  // "<-loopback>" removes the browser's implicit loopback bypass, so loopback also goes through
  // the proxy. Only the relay's own address is listed to go straight.
  EXPECT_EQ(std::count(relayed.begin(), relayed.end(), "--proxy-bypass-list=<-loopback>;127.0.0.1:41234"), 1);
  // Without a relay, the proxy is an .invalid host, which never resolves, so no connection gets
  // out.
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "--proxy-server=http://belvanto-kein-netz.invalid:9"), 1);
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "--proxy-bypass-list=<-loopback>"), 1);
  // The last argument turns on the direct road, and then no --proxy argument is emitted at all.
  const auto direct = devtools::browser_arguments("/d", false, false, "", {}, "", "", 41234, true);
  EXPECT_EQ(std::count_if(direct.begin(), direct.end(), [](const std::string& a) { return a.rfind("--proxy", 0) == 0; }), 0);
}

TEST(PasswordAutosave, IsWrittenIntoTheProfileBeforeTheBrowserStarts) {
  TempDir dir;
  // A fresh profile has no remembered choice. apply_profile_preferences still writes
  // Default/Preferences, with the network prediction setting fixed at 2.
  EXPECT_FALSE(devtools::remembered_password_autosave(dir.path()).has_value());
  ASSERT_TRUE(devtools::apply_profile_preferences(dir.path()));
  // Nothing remembered: no password setting, but the profile never connects ahead of a request.
  const auto untouched = nlohmann::json::parse(read_file(dir / "Default" / "Preferences"));
  EXPECT_FALSE(untouched.contains("credentials_enable_service")) << untouched.dump();
  EXPECT_FALSE(untouched["profile"].contains("password_manager_enabled")) << untouched.dump();
  EXPECT_EQ(untouched["net"]["network_prediction_options"], 2);
  // Existing keys are written first, to show that applying the preferences merges into the file
  // and keeps unrelated keys.
  write_file(dir / "Default" / "Preferences", R"({"profile":{"name":"Person 1"},"other":1})");
  // A remembered true turns into both password keys once the preferences are applied.
  ASSERT_TRUE(devtools::remember_password_autosave(dir.path(), true));
  EXPECT_EQ(devtools::remembered_password_autosave(dir.path()), std::optional<bool>(true));
  ASSERT_TRUE(devtools::apply_profile_preferences(dir.path()));
  const auto prefs = nlohmann::json::parse(read_file(dir / "Default" / "Preferences"));
  EXPECT_EQ(prefs["credentials_enable_service"], true);
  EXPECT_EQ(prefs["profile"]["password_manager_enabled"], true);
  EXPECT_EQ(prefs["profile"]["name"], "Person 1");
  EXPECT_EQ(prefs["other"], 1);
  EXPECT_EQ(prefs["net"]["network_prediction_options"], 2);
}

// Whatever an earlier run or version stored for an origin (loopback access granted by a click
// in the browser's bubble, a camera allowed) is gone before the browser starts, and every
// question the browser would put to the user is blocked; the profile's other settings stay.
TEST(ProfilePermissions, StoredGrantsAreDroppedAndEveryQuestionIsBlockedBeforeTheBrowserStarts) {
  TempDir dir;
  // One stored grant is reused for every exception, including cookies, which must survive
  // unchanged.
  const std::string grant = R"({"https://m1.belvanto-shell.invalid:443,*":{"last_modified":"13370000000000000","setting":1}})";
  write_file(dir / "Default" / "Preferences",
             R"({"profile":{"name":"Person 1","content_settings":{"exceptions":{"loopback_network":)" + grant +
                 R"(,"local_network_access":)" + grant + R"(,"local_network":)" + grant + R"(,"media_stream_camera":)" + grant +
                 R"(,"cookies":)" + grant + R"(}},"default_content_setting_values":{"notifications":1,"cookies":1}}})");
  ASSERT_TRUE(devtools::apply_profile_preferences(dir.path()));
  const auto prefs = nlohmann::json::parse(read_file(dir / "Default" / "Preferences"));
  const auto& exceptions = prefs["profile"]["content_settings"]["exceptions"];
  const auto& defaults = prefs["profile"]["default_content_setting_values"];
  // Names that were missing from the file, such as geolocation, are created as well: each one gets
  // an empty exception object and a default of 2.
  for (const char* name : {"loopback_network", "local_network_access", "local_network", "media_stream_camera", "notifications",
                           "geolocation", "clipboard", "window_placement", "storage_access", "usb_guard", "hid_guard",
                           "serial_guard", "bluetooth_guard", "midi_sysex", "idle_detection"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(exceptions[name], nlohmann::json::object());
    EXPECT_EQ(defaults[name], 2);
  }
  EXPECT_EQ(prefs["custom_handlers"]["enabled"], false);
  EXPECT_EQ(prefs["hardware"]["screen_capture_enabled"], false);
  // Not a permission: untouched.
  EXPECT_EQ(exceptions["cookies"], nlohmann::json::parse(grant));
  EXPECT_EQ(defaults["cookies"], 1);
  EXPECT_EQ(prefs["profile"]["name"], "Person 1");
}

TEST(FakeWebView, RaisesRequestsCookiesAndCloseRequestsLikeTheEngine) {
  FakeApplication app;
  std::atomic<bool> hold{true};
  // The close request is held back only while hold is true; a later close is allowed through.
  app.set_run_callback([&](Application&, RunEvent& event) {
    if (event.kind == RunEventKind::window_close_requested && hold) event.hold_back();
  });
  WindowTemplate tpl;
  tpl.label = "main";
  auto built = app.build_window(tpl, {});
  ASSERT_TRUE(built.has_value());
  // A second window with the same label is refused.
  EXPECT_FALSE(app.build_window(tpl, {}).has_value());
  auto window = app.window("main");
  auto view = window->webview();
  view->add_web_resource_requested_filter("https://m1.*", ResourceContext::all);
  // The handler takes a deferral and spawns a worker, which posts the answer back to the UI
  // thread, and the handler returns at once. wait() then blocks until the deferral has been
  // completed.
  view->add_web_resource_requested([&](WebView&, const std::shared_ptr<WebResourceRequestedEventArgs>& args) {
    auto deferral = args->get_deferral().value();
    static_cast<void>(app.spawn("answer", [&app, args, deferral](std::stop_token) {
      app.post_to_ui([args, deferral] {
        args->put_response(Environment().create_web_resource_response("b", 200, "OK", "").value());
        deferral->complete();
      });
    }));
    return kSOk;
  });
  auto answered = view->raise_request(std::make_shared<WebResourceRequest>("https://m1.x/", "GET", std::vector<HttpHeader>{}, std::nullopt));
  ASSERT_TRUE(answered->wait());
  EXPECT_EQ(answered->response()->body, "b");
  // The URI does not match the m1 filter, so no handler runs and the request is answered with a
  // null response.
  auto ignored = view->raise_request(std::make_shared<WebResourceRequest>("https://other/", "GET", std::vector<HttpHeader>{}, std::nullopt));
  ASSERT_TRUE(ignored->wait());
  EXPECT_EQ(ignored->response(), nullptr);

  {
    // The cookies are written under the view's mutex because the cookie manager reads them from
    // its own path.
    std::lock_guard lock(view->mutex);
    view->cookies = {{"sitzung", "abc", "m1.x", "/", true, true, "Lax"}};
  }
  std::promise<std::string> cookie;
  auto cookie_future = cookie.get_future();
  auto manager = view->cookie_manager().value();
  ASSERT_EQ(manager->get_cookies("https://m1.x/", [&](HResult code, std::optional<std::vector<Cookie>> list) {
    // The " ui" suffix shows that the callback ran on the UI thread.
    cookie.set_value(failed(code) ? "failed" : (*list)[0].name + "=" + (*list)[0].value + (app.on_ui_thread() ? " ui" : ""));
  }), kSOk);
  EXPECT_EQ(cookie_future.get(), "sitzung=abc ui");

  // The first close is held back, so the window survives the drain.
  ASSERT_TRUE(window->close());
  app.drain();
  EXPECT_NE(app.window("main"), nullptr);
  hold = false;
  ASSERT_TRUE(window->close());
  // Draining twice lets both the close request and the destroy that follows it run before the
  // window is checked.
  app.drain();
  app.drain();
  EXPECT_EQ(app.window("main"), nullptr);
  EXPECT_EQ(window->commands(), (std::vector<std::string>{"close", "close", "destroy"}));
  // show on a destroyed window fails.
  EXPECT_FALSE(window->show().has_value());

  app.set_command_handler([](CommandCall call) {
    // Returning false leaves the call unhandled. Names are compared case-sensitively, so
    // "startup_State" comes back unfulfilled with a not-found message.
    if (call.name != "startup_state") return false;
    call.reply->resolve({{"selectionRequired", true}});
    return true;
  });
  auto known = app.call_command("startup_state", nlohmann::json::object()).get();
  EXPECT_TRUE(known.fulfilled);
  auto unknown = app.call_command("startup_State", nlohmann::json::object()).get();
  EXPECT_FALSE(unknown.fulfilled);
  EXPECT_EQ(unknown.value, "Command startup_State not found");
}

}  // namespace
}  // namespace belvanto::test

namespace belvanto::test {
namespace {

using namespace webview;
// Not the configuration's window template of the same name.
using webview::WindowTemplate;

// The rules the layer keeps for every engine, seen through the fake, which gives only the
// primitives: commands from another thread run on the UI thread, one window per label, the
// close request comes first, and the last window's end asks to exit.
TEST(ApplicationRules, HoldForEveryEngine) {
  FakeApplication app;
  std::vector<std::string> events;
  bool hold_exit = true;
  app.set_run_callback([&](Application&, RunEvent& event) {
    // The names are indexed by the numeric value of RunEventKind, so this array must follow the
    // enum's order.
    const char* names[] = {"exit_requested", "exiting", "close_requested", "destroyed"};
    events.push_back(std::string(names[static_cast<int>(event.kind)]) + (event.label.empty() ? "" : " " + event.label));
    if (event.kind == RunEventKind::exit_requested && hold_exit) event.hold_back();
  });
  WindowTemplate tpl;
  tpl.label = "main";
  auto built = app.build_window(tpl, {});
  ASSERT_TRUE(built);
  EXPECT_EQ(app.build_window(tpl, {}).error().text, "Fenster main existiert bereits");

  std::promise<bool> on_ui;
  // with_webview runs its callback on the UI thread with a non-null view, and the promise carries
  // that check back.
  ASSERT_TRUE((*built)->with_webview([&](const std::shared_ptr<WebView>& view) { on_ui.set_value(view && app.on_ui_thread()); }));
  EXPECT_TRUE(on_ui.get_future().get());
  EXPECT_NE(app.native_window("main"), nullptr);
  EXPECT_EQ(app.native_window("other"), nullptr);

  // Held back: the last window is gone, the application goes on and builds the next one.
  ASSERT_TRUE((*built)->close());
  app.drain();
  EXPECT_EQ(events, (std::vector<std::string>{"close_requested main", "destroyed main", "exit_requested"}));
  EXPECT_EQ(app.window("main"), nullptr);
  EXPECT_EQ((*built)->show().error().text, "Fenster main existiert nicht mehr");
  EXPECT_FALSE(app.exit_code().has_value());

  tpl.label = "next";
  auto next = app.build_window(tpl, {});
  ASSERT_TRUE(next);
  events.clear();
  hold_exit = false;
  // destroy skips the close request. With the exit no longer held, the application goes on to
  // exiting with code 0.
  ASSERT_TRUE((*next)->destroy());
  app.drain();
  EXPECT_EQ(events, (std::vector<std::string>{"destroyed next", "exit_requested", "exiting"}));
  EXPECT_EQ(app.exit_code(), 0);
  // Once the loop has ended, building a window fails.
  EXPECT_EQ(app.build_window(tpl, {}).error().text, "Ereignisschleife ist beendet");
  EXPECT_EQ(app.window("next"), nullptr);
}

// A window whose page went away by itself still raises its close request, marked as gone, before
// it is destroyed: holding the request back cannot keep it, and the last window's end asks to
// exit as ever.
TEST(ApplicationRules, AWindowWhosePageWentAwayIsClosedAfterItsCloseRequest) {
  FakeApplication app;
  std::vector<std::string> events;
  app.set_run_callback([&](Application&, RunEvent& event) {
    const char* names[] = {"exit_requested", "exiting", "close_requested", "destroyed"};
    events.push_back(std::string(names[static_cast<int>(event.kind)]) + (event.label.empty() ? "" : " " + event.label) +
                     (event.window_gone ? " gone" : ""));
    // Held back as the shell holds the close of its windows and the exit while its dialogue runs.
    if (event.kind == RunEventKind::window_close_requested || event.kind == RunEventKind::exit_requested) {
      event.hold_back();
    }
  });
  WindowTemplate tpl;
  for (const char* label : {"main", "selector"}) {
    tpl.label = label;
    ASSERT_TRUE(app.build_window(tpl, {}));
  }
  auto main = app.window("main");
  // The hold in the callback keeps the window, and only the close request is recorded.
  ASSERT_TRUE(main->close());
  app.drain();
  // Asked for, held back: the window stays.
  EXPECT_EQ(events, (std::vector<std::string>{"close_requested main"}));
  EXPECT_NE(app.window("main"), nullptr);

  events.clear();
  // Losing the window raises a close request marked gone, then destroys the window despite the
  // hold. The window's command log shows close, close, destroy.
  app.lose_window("main");
  EXPECT_EQ(events, (std::vector<std::string>{"close_requested main gone", "destroyed main"}));
  EXPECT_EQ(app.window("main"), nullptr);
  EXPECT_EQ(main->commands(), (std::vector<std::string>{"close", "close", "destroy"}));

  events.clear();
  app.lose_window("selector");
  // The last window's end asks to exit, but that request is held, so there is still no exit code.
  EXPECT_EQ(events, (std::vector<std::string>{"close_requested selector gone", "destroyed selector", "exit_requested"}));
  EXPECT_FALSE(app.exit_code().has_value());
  // A window gone once is not lost again.
  events.clear();
  app.lose_window("selector");
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace belvanto::test

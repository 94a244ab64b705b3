// The request event: a response given later from another thread through the UI thread,
// cookies set by responses, and request bodies arriving complete, file uploads included.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "browser_harness.h"
#include "platform/save_dialog.h"
#include "platform/test_hooks.h"

namespace belvanto::test {
namespace {

using nlohmann::json;
// The origin every test page is served from; relative fetches such as '/slow' or '/upload' resolve
// against it and so come back to the test's handler.
constexpr const char* kRequestSite = "https://tenant.example.test";

// Builds a window on about:blank and installs one request handler: it answers exactly kRequestSite
// + "/" with the given page and passes every other request, and its result, to the test's handler.
// It then navigates there and waits until the page's host is the site's. It throws if that never
// happens, so each test starts on a loaded page whose fetches reach its handler.
std::shared_ptr<webview::Window> site_window(BrowserHarness& harness, webview::WebResourceRequestedHandler handler,
                                             const std::string& page = "<!doctype html><p>Seite</p>") {
  auto window = harness.build(page_window("main", "about:blank"));
  harness.handle_requests(*window, [handler, page](webview::WebView& view,
                                                   const std::shared_ptr<webview::WebResourceRequestedEventArgs>& args) {
    const auto uri = (*args->request())->uri().value();
    if (uri == std::string(kRequestSite) + "/") {
      args->put_response(respond(200, "Content-Type: text/html; charset=utf-8\r\n", page));
      return webview::kSOk;
    }
    return handler(view, args);
  });
  (void)window->navigate(std::string(kRequestSite) + "/");
  // Checking location.host rather than only the load state tells the site's page apart from the
  // about:blank it started on.
  if (!eventually([&] { return harness.loaded(*window, "location.host === 'tenant.example.test'"); })) {
    throw std::runtime_error("site page did not load");
  }
  return window;
}

TEST(RequestEvent, DeferredResponseIsCompletedLaterFromAnotherThreadThroughTheUiThread) {
  BrowserHarness harness;
  harness.start();
  std::atomic<bool> completed_on_ui{false};
  auto window = site_window(harness, [&](webview::WebView&, const std::shared_ptr<webview::WebResourceRequestedEventArgs>& args) {
    // The deferral keeps the request open after the handler has returned kSOk; without one, a
    // return with no response lets the browser fetch the request itself, as the next test shows.
    auto deferral = args->get_deferral();
    // If no deferral can be had, its error code becomes the handler's result for this request.
    if (!deferral) return static_cast<webview::HResult>(deferral.error().code);
    // The worker captures args and the deferral by value, so both outlive this handler call; only
    // harness and the flag are captured by reference, and both live until the test ends.
    static_cast<void>(harness.app().spawn("late-answer", [&harness, &completed_on_ui, args, deferral = *deferral](std::stop_token) {
      // The 300 ms pause lets the handler return long before the answer exists, so the fetch can
      // only end through the deferral.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // The response and the completion are posted to the UI thread; completed_on_ui records where
      // the posted task actually ran, and it is checked after the fetch.
      harness.app().post_to_ui([&harness, &completed_on_ui, args, deferral] {
        completed_on_ui = harness.app().on_ui_thread();
        args->put_response(respond(201, "Content-Type: text/plain\r\nX-Antwort: spaet\r\n", "spaete Antwort"));
        // Completing after put_response means the browser resumes with the 201 response already
        // set.
        deferral->complete();
      });
    }));
    return webview::kSOk;
  });
  const json result = harness.eval(
      *window, "fetch('/slow').then(async r => ({status: r.status, header: r.headers.get('X-Antwort'), body: await r.text()}))");
  EXPECT_EQ(result, (json{{"status", 201}, {"header", "spaet"}, {"body", "spaete Antwort"}}));
  EXPECT_TRUE(completed_on_ui);
}

TEST(RequestEvent, RequestWithoutResponseGoesOnToTheNetworkAndFailsThere) {
  BrowserHarness harness;
  harness.start();
  auto window = site_window(harness, [](webview::WebView&, const std::shared_ptr<webview::WebResourceRequestedEventArgs>&) {
    return webview::kSOk;  // no response: the browser handles the request itself
  });
  // 'failed' means the fetch's promise rejected; nothing in the handler answered '/x'.
  EXPECT_EQ(harness.eval(*window, "fetch('/x').then(() => 'loaded', () => 'failed')"), "failed");
}

TEST(RequestEvent, CookiesFromAResponseAreVisibleToTheLookupAndSentBack) {
  BrowserHarness harness;
  harness.start();
  std::mutex mutex;
  std::string cookie_header;
  auto window = site_window(harness, [&](webview::WebView&, const std::shared_ptr<webview::WebResourceRequestedEventArgs>& args) {
    auto request = *args->request();
    const auto uri = request->uri().value();
    // Two cookies: sitzung is HttpOnly and Secure, so page script cannot read it, yet it must
    // still be sent back and reported by the cookie manager.
    if (uri.ends_with("/login")) {
      args->put_response(respond(200,
                                 "Content-Type: text/plain\r\nSet-Cookie: sitzung=abc123; Path=/; HttpOnly; Secure\r\n"
                                 "Set-Cookie: sprache=de; Path=/\r\n",
                                 "ok"));
    } else {
      // The iterator is walked with has_current_header for the first header and move_next for each
      // further one. If several Cookie headers come, the last one seen is kept.
      auto iterator = (*request->headers())->get_iterator().value();
      for (bool more = iterator->has_current_header().value(); more; more = iterator->move_next().value()) {
        const auto header = iterator->current_header().value();
        if (header.name == "Cookie") {
          // The handler may run on another thread than the test; the copy is made under the mutex
          // that the check below also takes.
          std::lock_guard lock(mutex);
          cookie_header = header.value;
        }
      }
      args->put_response(respond(200, "Content-Type: text/plain\r\n", "seen"));
    }
    return webview::kSOk;
  });
  // /login must finish before /check so that both cookies are stored when /check is sent.
  ASSERT_EQ(harness.eval(*window, "fetch('/login').then(r => r.text())"), "ok");
  ASSERT_EQ(harness.eval(*window, "fetch('/check').then(r => r.text())"), "seen");
  {
    std::lock_guard lock(mutex);
    EXPECT_NE(cookie_header.find("sitzung=abc123"), std::string::npos) << cookie_header;
    EXPECT_NE(cookie_header.find("sprache=de"), std::string::npos) << cookie_header;
  }
  // The cookie manager answers through a callback; the promise carries the list back to the test
  // thread, which waits at most 10 s instead of hanging.
  std::promise<std::vector<webview::Cookie>> found;
  auto future = found.get_future();
  std::atomic<bool> completion_on_ui{false};
  (void)window->with_webview([&](const std::shared_ptr<webview::WebView>& view) {
    auto cookies = view->cookie_manager().value();
    cookies->get_cookies(std::string(kRequestSite) + "/check", [&](webview::HResult code, std::optional<std::vector<webview::Cookie>> list) {
      completion_on_ui = harness.app().on_ui_thread();
      // A failed code or a missing list yields an empty vector, so the size check below fails
      // instead of the test hanging.
      found.set_value(webview::failed(code) || !list ? std::vector<webview::Cookie>{} : *list);
    });
  });
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto cookies = future.get();
  EXPECT_TRUE(completion_on_ui);
  // Keyed by name so that the order of the list does not matter; a size of exactly 2 rules out
  // extra or duplicated cookies.
  std::map<std::string, webview::Cookie> by_name;
  for (const auto& cookie : cookies) by_name[cookie.name] = cookie;
  ASSERT_EQ(by_name.size(), 2u);
  EXPECT_EQ(by_name["sitzung"].value, "abc123");
  EXPECT_TRUE(by_name["sitzung"].http_only);
  EXPECT_TRUE(by_name["sitzung"].secure);
  EXPECT_EQ(by_name["sprache"].value, "de");
}

struct RequestBodyCase {
  const char* name;
  const char* script;  // sends a POST to /upload and resolves
  std::vector<std::string> expected_parts;
};

// gtest prints a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const RequestBodyCase& c, std::ostream* os) { *os << c.name; }

class RequestBody : public testing::TestWithParam<RequestBodyCase> {};

TEST_P(RequestBody, ArrivesComplete) {
  BrowserHarness harness;
  // The space in the file name is kept on purpose; the file cases check the quoted filename
  // exactly as written.
  const auto upload = harness.dir() / "Rechnung 7.pdf";
  std::string file_bytes = "%PDF-1.4\n";
  // Nine header bytes plus 20,000 letters cycling A to Z: 20,009 bytes in all, all of which must
  // arrive in the multipart body.
  for (int i = 0; i < 20000; ++i) file_bytes += static_cast<char>('A' + i % 26);
  write_file(upload, file_bytes);
  // The open-dialog hook answers the file input's click with this file, so the scripts' i.click()
  // selects it with no dialog shown. It is set before start and cleared at the end.
  platform::set_open_dialog_hook([&](const platform::OpenDialogRequest&) {
    return std::optional<std::vector<std::string>>({upload.string()});
  });
  harness.start();
  std::mutex mutex;
  std::string method, body;
  auto window = site_window(
      harness,
      [&](webview::WebView&, const std::shared_ptr<webview::WebResourceRequestedEventArgs>& args) {
        auto request = *args->request();
        if (request->uri().value().ends_with("/upload")) {
          std::lock_guard lock(mutex);
          method = request->method().value();
          // Only the /upload request's method and body are kept. Every request the test's handler
          // sees gets the same short reply.
          body = read_body(*request);
        }
        args->put_response(respond(200, "Content-Type: text/plain\r\n", "angekommen"));
        return webview::kSOk;
      },
      "<!doctype html><form id=f method=post enctype=multipart/form-data action=/upload>"
      "<input type=file name=beleg id=beleg><input name=notiz value='Grüße'></form>");
  // 'sent' only says the script finished sending, and a form submit does not wait for the answer,
  // so the body is awaited below.
  EXPECT_EQ(harness.eval(*window, GetParam().script), "sent");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !body.empty();
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(method, "POST");
  for (std::string part : GetParam().expected_parts) {
    if (part == "<file>") part = file_bytes;
    // The message gives the part's size, not its text, since a part can be 300,000 bytes long.
    EXPECT_NE(body.find(part), std::string::npos) << "missing part of " << part.size() << " bytes";
  }
  platform::set_open_dialog_hook({});
}

// typed_array sends 300,000 bytes of 65 ('A'). form_fields checks URL encoding: "x y" becomes x+y,
// and ä becomes its UTF-8 bytes %C3%A4. Both file cases wait for the input's change event after
// the click, so the hook's file is in the form before it is sent, once by fetch with FormData and
// once by submitting the form.
INSTANTIATE_TEST_SUITE_P(
    Bodies, RequestBody,
    testing::Values(
        RequestBodyCase{"typed_array", "fetch('/upload', {method: 'POST', body: new Uint8Array(300000).fill(65)}).then(() => 'sent')",
                 {std::string(300000, 'A')}},
        RequestBodyCase{"form_fields", "fetch('/upload', {method: 'POST', body: new URLSearchParams({a: 'x y', b: 'ä'})}).then(() => 'sent')",
                 {"a=x+y&b=%C3%A4"}},
        RequestBodyCase{"file_upload_by_fetch",
                 "(async () => { await new Promise(r => { const i = document.getElementById('beleg'); "
                 "i.addEventListener('change', () => r(), {once: true}); i.click(); }); "
                 "await fetch('/upload', {method: 'POST', body: new FormData(document.getElementById('f'))}); return 'sent'; })()",
                 {"filename=\"Rechnung 7.pdf\"", "<file>", "Grüße"}},
        RequestBodyCase{"file_upload_by_form_submit",
                 "(async () => { await new Promise(r => { const i = document.getElementById('beleg'); "
                 "i.addEventListener('change', () => r(), {once: true}); i.click(); }); "
                 "document.getElementById('f').submit(); return 'sent'; })()",
                 {"filename=\"Rechnung 7.pdf\"", "<file>", "Grüße"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace belvanto::test

// Every kind of answer the backend may give, in every place a page may load it, reaches the page
// the same whether its body is small (one message to the browser) or large (the road a large
// body may take): status, phrase, headers, cookies, redirects, body, events and errors; and a
// download or a popup of it ends the same. And a large answer changes none of the tenant
// origin's permissions.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "body_flow.h"
#include "tenant_page.h"
#include "web_transport/transport_types.h"

namespace belvanto::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr long long kSmall = 4096;
constexpr long long kLarge = 1572864;  // 1.5 MiB: above the size from which a body may go its own road
static_assert(kLarge >= static_cast<long long>(kStreamedBodyFrom));

// What the page learns of one answer, in a form that does not depend on the body's size: the
// body is "whole" when it is exactly the bytes the backend sent for that size, else its SHA-256
// (or its length when long); a Content-Length that names the size asked for reads "n".
constexpr const char* kSeen = R"JS(
window.seen = (() => {
  const frames = {'': ['', ''],
    html: ['<!doctype html><title>Form</title><p id=inhalt>Inhalt</p><!--', '-->'],
    js: ["onmessage = async (e) => postMessage(await (0, eval)(e.data)); postMessage('geladen'); /*", '*/'],
    svg: ['<svg xmlns="http://www.w3.org/2000/svg" width="7" height="5"><!--', '--></svg>']};
  // Self-contained, so that a worker can run it too.
  const fetchSeen = async (url, method, art, n, frames) => {
    const bodyOf = async (u8) => {
      const enc = new TextEncoder(), [b, a] = frames[art].map(t => enc.encode(t));
      let whole = u8.length === n;
      for (let i = 0; whole && i < n; ++i) {
        const want = i < b.length ? b[i] : i >= n - a.length ? a[i - (n - a.length)] : 97 + i % 26;
        whole = u8[i] === want;
      }
      if (whole) return 'whole';
      if (u8.length > 100000) return 'other bytes: ' + u8.length;
      return Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', u8)), x => x.toString(16).padStart(2, '0')).join('');
    };
    const norm = (lines) => lines.map(l => l.toLowerCase().startsWith('content-length:') && l.slice(15).trim() === String(n)
                                         ? 'content-length: n' : l).sort();
    try {
      const r = await fetch(url, {method});
      let body;
      try { body = await bodyOf(new Uint8Array(await r.arrayBuffer())); } catch (e) { body = 'read failed: ' + e.name; }
      return {status: r.status, statusText: r.statusText, ok: r.ok, redirected: r.redirected, type: r.type,
              path: new URL(r.url).pathname, headers: norm([...r.headers].map(([k, v]) => k + ': ' + v)), body};
    } catch (e) {
      return {failed: e.name};
    }
  };
  const settle = (ms) => new Promise(r => setTimeout(r, ms));
  const cookieOf = (name) => name ? document.cookie.split('; ').includes(name + '=gesetzt') : null;
  return {
    fetch: async (url, method, art, n, cookie) => ({...await fetchSeen(url, method, art, n, frames), cookie: cookieOf(cookie)}),
    xhr: (url, method, art, n, cookie) => new Promise(done => {
      const x = new XMLHttpRequest();
      x.open(method, url);
      x.responseType = 'arraybuffer';
      const events = [];
      for (const e of ['loadstart', 'load', 'error', 'abort', 'timeout', 'loadend']) x.addEventListener(e, () => events.push(e));
      x.onloadend = async () => {
        const u8 = new Uint8Array(x.response || new ArrayBuffer(0));
        // The body judged as fetch does, by fetching nothing: compare lengths and bytes here.
        const enc = new TextEncoder(), [b, a] = frames[art].map(t => enc.encode(t));
        let whole = u8.length === n;
        for (let i = 0; whole && i < n; ++i) whole = u8[i] === (i < b.length ? b[i] : i >= n - a.length ? a[i - (n - a.length)] : 97 + i % 26);
        const lines = x.getAllResponseHeaders().trim().split('\r\n').filter(Boolean)
          .map(l => l.startsWith('content-length:') && l.slice(15).trim() === String(n) ? 'content-length: n' : l).sort();
        done({status: x.status, statusText: x.statusText, path: x.responseURL ? new URL(x.responseURL).pathname : '',
              headers: lines, body: whole ? 'whole' : 'bytes: ' + (u8.length === n ? 'n' : u8.length), events,
              cookie: cookieOf(cookie)});
      };
      x.send();
    }),
    iframe: (url, method, art, n, cookie) => new Promise(done => {
      const f = document.createElement('iframe');
      let ended = false;
      const end = async (how) => {
        if (ended) return;
        ended = true;
        await settle(300);
        let r;
        try {
          const d = f.contentDocument;
          r = {how, path: d.location.href.startsWith('about:') ? d.location.href : d.location.pathname, type: d.contentType,
               text: d.body ? d.body.innerText.slice(0, 200) : null,
               status: f.contentWindow.performance.getEntriesByType('navigation')[0]?.responseStatus ?? null};
        } catch (e) {
          r = {how, inaccessible: e.name};
        }
        f.remove();
        done({...r, cookie: cookieOf(cookie)});
      };
      f.onload = () => { if (f.contentWindow.location.href !== 'about:blank') end('load'); };
      setTimeout(() => end('no load'), 5000);
      f.src = url;
      document.body.append(f);
    }),
    worker: (url, method, art, n, cookie) => new Promise(done => {
      const w = new Worker(url);
      const end = (how) => { w.terminate(); done({how, cookie: cookieOf(cookie)}); };
      w.onmessage = (e) => end(e.data === 'geladen' ? 'ran' : 'message');
      w.onerror = () => end('error');
      setTimeout(() => end('no answer'), 5000);
    }),
    workerFetch: (url, method, art, n, cookie) => new Promise(done => {
      const w = new Worker('/bench/body?bytes=300&art=js');
      w.onmessage = (e) => {
        if (e.data === 'geladen') {
          w.postMessage('(' + fetchSeen.toString() + ')(' + JSON.stringify([url, method, art, n, frames]).slice(1, -1) + ')');
          return;
        }
        w.terminate();
        done({...e.data, cookie: cookieOf(cookie)});
      };
      w.onerror = () => done({how: 'worker failed'});
      setTimeout(() => done({how: 'no answer'}), 8000);
    }),
    image: (url, method, art, n, cookie) => new Promise(done => {
      const i = new Image();
      i.onload = () => done({how: 'load', width: i.naturalWidth, height: i.naturalHeight, cookie: cookieOf(cookie)});
      i.onerror = () => done({how: 'error', cookie: cookieOf(cookie)});
      setTimeout(() => done({how: 'no answer'}), 5000);
      i.src = url;
    }),
  };
})();
'ready'
)JS";

// The states the page reads for the origin's permissions.
constexpr const char* kPermissions = R"JS(
Promise.all(['clipboard-write', 'clipboard-read', 'notifications', 'persistent-storage', 'storage-access', 'geolocation',
             'camera', 'microphone', 'midi', 'local-network-access'].map(
  n => navigator.permissions.query({name: n}).then(r => n + ': ' + r.state, e => n + ': ' + e.name)))
)JS";

struct Shape {
  const char* name;
  std::string query;      // added to /bench/body?bytes=N&art=A
  const char* method;
  bool fails;             // the answer is broken: neither road may show it whole
};

struct Destination {
  const char* name;  // one of the page's ways in kSeen, or "document", "download", "popup"
  const char* art;
  // How a page asks for an answer there: a HEAD only by its own read; a POST by its read, or by
  // a form whose answer is saved (download) or shown in a new window (popup). A frame, the
  // window's page, a worker's script and an image are only ever asked for with a GET here.
  bool heads;
  bool posts;
  // The answer may take the large body's road, where its head reaches the page first.
  bool head_first;
  // What a plain 200 shows there, so that the comparison is never one of two failures.
  const char* plain_shows;
};

namespace fs = std::filesystem;

// What the window's hooks did, as the shell's would: each download goes to a folder of its own
// in the test's folder (never the user's), each popup becomes a window with the page's transport.
struct ShellSide {
  std::mutex mutex;
  std::vector<json> downloads;      // one per download: what was asked, and how it ended
  std::vector<std::string> popups;  // the labels of the popup windows built, in order

  std::size_t download_count() {
    std::lock_guard lock(mutex);
    return downloads.size();
  }
  std::size_t popup_count() {
    std::lock_guard lock(mutex);
    return popups.size();
  }
};

webview::WindowHooks shell_side_hooks(TenantPage& page, ShellSide& side) {
  webview::WindowHooks hooks;
  hooks.on_download = [&page, &side](webview::Window&, webview::DownloadEvent& event) {
    std::lock_guard lock(side.mutex);
    if (event.kind == webview::DownloadEventKind::requested) {
      const std::string name = fs::path(event.destination).filename().string();
      event.destination = (page.dir / "Ablage" / std::to_string(side.downloads.size() + 1) / name).string();
      side.downloads.push_back({{"url", event.url}, {"name", name}, {"destination", event.destination}});
      return true;
    }
    for (json& download : side.downloads) {
      if (download["destination"] == event.destination && !download.contains("success")) {
        download["success"] = event.success;
        download["failure"] = event.failure;
        return true;
      }
    }
    side.downloads.push_back({{"end of a download never asked for", event.destination}});
    return true;
  };
  webview::WindowHooks popup_hooks;
  popup_hooks.on_download = hooks.on_download;
  hooks.on_new_window = [&page, &side, popup_hooks](webview::Window&, const webview::NewWindowRequest&) {
    std::string label;
    {
      std::lock_guard lock(side.mutex);
      label = "local-popup-" + std::to_string(side.popups.size() + 1);
    }
    auto popup = page.harness.app().build_window(page_window(label, "about:blank"), popup_hooks);
    if (!popup) return webview::NewWindowAnswer::deny();
    if (!attach_web_transport(page.harness.app(), page.record, **popup, page.backend->instance)) {
      return webview::NewWindowAnswer::deny();
    }
    std::lock_guard lock(side.mutex);
    side.popups.push_back(label);
    return webview::NewWindowAnswer::create(*popup);
  };
  return hooks;
}

// How often the backend was asked for the address (its path and query).
std::size_t times_asked(const TenantPage& page, const std::string& url) {
  const auto log = read_request_log(page.backend->log);
  return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [&](const json& entry) {
    return entry.is_object() && entry.value("path", std::string()) == url;
  }));
}

// A saved file judged as the page judges a body: "whole" when it is exactly the n letters the
// backend sends, else its length and (when short) its start, with bytes outside printable ASCII
// as dots.
std::string file_seen(const fs::path& file, long long n) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return "no file";
  const std::string bytes = read_file(file);
  bool whole = static_cast<long long>(bytes.size()) == n;
  for (std::size_t i = 0; whole && i < bytes.size(); ++i) whole = bytes[i] == static_cast<char>('a' + i % 26);
  if (whole) return "whole";
  std::string seen = "other bytes: " + std::to_string(bytes.size());
  if (bytes.size() > 100000) return seen;
  seen += ": ";
  for (const char c : bytes.substr(0, 200)) seen += c >= 0x20 && c < 0x7f ? c : '.';
  return seen;
}

// Runs a script of the page; false when the page is between documents.
bool page_holds(TenantPage& page, webview::Window& window, const std::string& condition) {
  try {
    return page.harness.eval(window, condition) == true;
  } catch (const std::exception&) {
    return false;
  }
}

// The page saves the address: a link with a download attribute for a GET, for a POST a form
// whose answer the browser saves. What reaches the window's download hook, the file it leaves,
// and what the window shows afterwards, once the download has ended.
json download_seen(TenantPage& page, ShellSide& side, const Shape& shape, const std::string& url, long long n) {
  const std::size_t before = side.download_count();
  const std::size_t asked = times_asked(page, url);
  const std::string start =
      std::string(shape.method) == "POST"
          ? "const f = document.createElement('form'); f.method = 'post'; f.action = " + json(url).dump() +
                "; document.body.append(f); f.requestSubmit();"
          : "const a = document.createElement('a'); a.href = " + json(url).dump() +
                "; a.download = ''; document.body.append(a); a.click(); a.remove();";
  if (page.harness.eval(*page.window, "window.altesDokument = true; {" + start + "} 1") != 1) return {{"started", false}};
  json seen = json::object();
  if (!eventually([&] { return times_asked(page, url) > asked; }, 30s)) seen["backend"] = "not asked";
  // Once the browser has the answer it says at once whether it saves it; an answer it does not
  // save never comes to the hook.
  static_cast<void>(eventually([&] { return side.download_count() > before; }, 15s));
  const auto all_ended = [&] {
    std::lock_guard lock(side.mutex);
    return std::all_of(side.downloads.begin() + static_cast<long>(before), side.downloads.end(),
                       [](const json& d) { return d.contains("success") || !d.contains("destination"); });
  };
  EXPECT_TRUE(eventually(all_ended, 60s));
  json downloads = json::array();
  {
    std::lock_guard lock(side.mutex);
    for (std::size_t i = before; i < side.downloads.size(); ++i) {
      json d = side.downloads[i];
      if (d.contains("destination")) {
        d["file"] = file_seen(d["destination"].get<std::string>(), n);
        d["destination"] = fs::path(d["destination"].get<std::string>()).filename().string();
      }
      if (d.value("url", std::string()) == page.origin + url) d["url"] = "the address";
      downloads.push_back(std::move(d));
    }
  }
  seen["downloads"] = std::move(downloads);
  EXPECT_TRUE(eventually([&] { return page_holds(page, *page.window, "document.readyState === 'complete'"); }, 30s));
  seen["page"] = page.harness.eval(*page.window, "({stayed: window.altesDokument === true, path: location.pathname})");
  if (!seen["page"].value("stayed", false)) {
    page.go_to("/");
    EXPECT_EQ(page.harness.eval(*page.window, kSeen), "ready");
  }
  return seen;
}

// The page opens the address in a new window: window.open for a GET, a form aimed at a new
// window for a POST. What the popup shows once it has settled; the popup then goes.
json popup_seen(TenantPage& page, ShellSide& side, const Shape& shape, const std::string& url) {
  const std::size_t before = side.popup_count();
  const std::size_t asked = times_asked(page, url);
  const std::string start =
      std::string(shape.method) == "POST"
          ? "const f = document.createElement('form'); f.method = 'post'; f.target = '_blank'; f.action = " + json(url).dump() +
                "; document.body.append(f); f.requestSubmit(); f.remove();"
          : "window.open(" + json(url).dump() + ");";
  if (page.harness.eval(*page.window, "{" + start + "} 1") != 1) return {{"started", false}};
  if (!eventually([&] { return side.popup_count() > before; }, 20s)) return {{"popup", "none"}};
  std::shared_ptr<webview::Window> popup;
  {
    std::lock_guard lock(side.mutex);
    popup = page.harness.app().get_window(side.popups[before]);
  }
  if (!popup) return {{"popup", "gone at once"}};
  json seen = json::object();
  if (!eventually([&] { return times_asked(page, url) > asked; }, 30s)) seen["backend"] = "not asked";
  // An answer without a document leaves the popup on its blank page.
  static_cast<void>(eventually(
      [&] { return page_holds(page, *popup, "location.href !== 'about:blank' && document.readyState === 'complete'"); }, 10s));
  std::this_thread::sleep_for(300ms);
  try {
    seen["shows"] = page.harness.eval(*popup, R"JS(
({path: location.href.startsWith('about:') ? location.href : location.pathname, type: document.contentType,
  text: document.body ? document.body.innerText.slice(0, 200) : null,
  status: performance.getEntriesByType('navigation')[0]?.responseStatus ?? null, origin: location.origin})
)JS");
  } catch (const std::exception& e) {
    seen["shows"] = std::string("unreadable: ") + e.what();
  }
  static_cast<void>(popup->destroy());
  EXPECT_TRUE(eventually([&] { return popup->gone(); }, 15s));
  return seen;
}

TEST(AnswerShapes, ALargeAnswerReachesEveryDestinationAsASmallOneDoes) {
  ShellSide side;
  TenantPage page([&side](TenantPage& p) { return shell_side_hooks(p, side); });
  const Shape shapes[] = {
      {"200", "", "GET", false},
      {"206", "&status=206", "GET", false},
      {"404", "&status=404", "GET", false},
      {"500", "&status=500", "GET", false},
      {"Set-Cookie", "&keks=", "GET", false},
      {"302 with a body", "&status=302&ziel=/ziel", "GET", false},
      {"303 with a body", "&status=303&ziel=/ziel", "GET", false},
      {"204 declaring a length", "&status=204", "GET", false},
      {"304 declaring a length", "&status=304", "GET", false},
      {"HEAD", "", "HEAD", false},
      {"POST", "", "POST", false},
      {"no declared length", "&ohne-laenge=1", "GET", false},
      {"cut short", "&kurz=1000", "GET", true},
  };
  const Destination destinations[] = {
      {"fetch", "", true, true, true, "\"whole\""},
      {"xhr", "", true, true, true, "\"whole\""},
      {"workerFetch", "", true, true, true, "\"whole\""},
      {"iframe", "html", false, false, false, "Inhalt"},
      {"document", "html", false, false, false, "Inhalt"},
      {"worker", "js", false, false, false, "\"ran\""},
      {"image", "svg", false, false, false, "\"width\":7"},
      {"download", "", false, true, false, "\"file\":\"whole\""},
      {"popup", "html", false, true, false, "Inhalt"},
  };
  ASSERT_EQ(page.harness.eval(*page.window, kSeen), "ready");
  const json permissions_before = page.harness.eval(*page.window, kPermissions);
  int n = 0;
  for (const Shape& shape : shapes) {
    for (const Destination& destination : destinations) {
      const std::string where = destination.name;
      if (std::string(shape.method) == "HEAD" && !destination.heads) continue;
      if (std::string(shape.method) == "POST" && !destination.posts) continue;
      SCOPED_TRACE(std::string(shape.name) + " into " + where);
      json seen[2];
      for (int road = 0; road < 2; ++road) {
        const long long bytes = road == 0 ? kSmall : kLarge;
        const std::string cookie = shape.query.ends_with("&keks=") ? "k" + std::to_string(++n) : std::string();
        const std::string url = "/bench/body?bytes=" + std::to_string(bytes) + "&art=" + destination.art + shape.query + cookie;
        if (where == "document") {
          // The window's own page goes to the address; what it shows afterwards, once it has
          // settled (an answer without a document leaves the old one).
          page.go_to("/");
          ASSERT_EQ(page.harness.eval(*page.window, "window.altesDokument = true; location.href = " + json(url).dump() + "; 1"), 1);
          std::this_thread::sleep_for(1500ms);
          const auto settled = [&](const char* condition) {
            return [&page, condition] {
              try {
                return page.harness.eval(*page.window, condition) == true;
              } catch (const std::exception&) {
                return false;  // between documents
              }
            };
          };
          ASSERT_TRUE(eventually(settled("document.readyState === 'complete'"), 30s));
          seen[road] = page.harness.eval(*page.window, R"JS(
({stayed: window.altesDokument === true, path: location.pathname, type: document.contentType,
  text: document.body ? document.body.innerText.slice(0, 200) : null,
  status: performance.getEntriesByType('navigation')[0]?.responseStatus ?? null,
  origin: location.origin})
)JS");
          // A page left in place is the old one: that it stayed, and where, is what the answer
          // made of it (its body may read as missing for a while after such an answer).
          if (seen[road].value("stayed", false)) {
            seen[road].erase("text");
            seen[road].erase("type");
          }
          // Read in the tenant's own page: the document shown may be an error page.
          page.go_to("/");
          if (!cookie.empty()) seen[road]["cookie"] = page.harness.eval(*page.window, "document.cookie.includes(" + json(cookie + "=gesetzt").dump() + ")");
          ASSERT_EQ(page.harness.eval(*page.window, kSeen), "ready");
          continue;
        }
        if (where == "download" || where == "popup") {
          seen[road] = where == "download" ? download_seen(page, side, shape, url, bytes) : popup_seen(page, side, shape, url);
          // The cookie as the tenant's own page reads it.
          if (!cookie.empty()) {
            seen[road]["cookie"] = page.harness.eval(*page.window, "document.cookie.includes(" + json(cookie + "=gesetzt").dump() + ")");
          }
          continue;
        }
        seen[road] = page.harness.eval(*page.window, "seen." + where + "(" + json(url).dump() + ", " + json(shape.method).dump() + ", " +
                                                         json(destination.art).dump() + ", " + std::to_string(bytes) + ", " +
                                                         json(cookie).dump() + ")",
                                       60s);
      }
      if (shape.fails) {
        // Neither road shows the page the answer as whole.
        for (const json& s : seen) {
          EXPECT_EQ(s.dump().find("\"whole\""), std::string::npos) << s.dump();
          EXPECT_NE(s.value("text", std::string()), "Inhalt") << s.dump();
          if (s.contains("shows") && s["shows"].is_object()) {
            EXPECT_NE(s["shows"].value("text", std::string()), "Inhalt") << s.dump();
          }
          // A download that broke off is never told as saved.
          for (const json& d : s.value("downloads", json::array())) EXPECT_NE(d.value("success", false), true) << s.dump();
          EXPECT_NE(s.value("how", std::string()), "ran") << s.dump();
          EXPECT_FALSE(s.value("how", std::string()) == "load" && s.contains("width")) << s.dump();
        }
        // Only a page's own read may have had the head before the body broke off: there each
        // road fails it its own way. Everywhere else the answer goes to the browser whole, and
        // the shell knows that the body broke off before anything of it reached the browser.
        if (destination.head_first) continue;
      }
      if (std::string(shape.name) == "200") {
        EXPECT_NE(seen[0].dump().find(destination.plain_shows), std::string::npos) << seen[0].dump();
      }
      EXPECT_EQ(seen[1], seen[0]) << "small: " << seen[0].dump() << "\nlarge: " << seen[1].dump();
    }
  }
  // None of the origin's permissions changed on the way.
  EXPECT_EQ(page.harness.eval(*page.window, kPermissions), permissions_before);
  // Nothing of any download stays in the browser's own folder.
  EXPECT_TRUE(eventually([&] { return fs::is_empty(page.harness.dir() / "web-default" / "belvanto-downloads"); }));
}

// Large answers given up on at every moment of their way (while the transport waits for the
// backend, while the browser is sent on to the body's road, while the body flows), by the page
// or by a dedicated worker of the page: aborted, the worker ended, the page left. Each lets go of
// its body as soon as its request has ended, not when the window goes or the time runs out that
// an offered body waits for the browser, and the page goes on.
constexpr const char* kGivingUp = R"JS(
window.givingUp = (() => {
  // Self-contained, so that a worker can run them too. The moment an abort meets a request is
  // the browser's: many requests, aborted one after another over the time their answers take,
  // meet each moment now and then.
  const abortEach = async (count, tag) => {
    const ends = {aborted: 0, read: 0};
    await Promise.all(Array.from({length: count}, async (_, n) => {
      const c = new AbortController();
      setTimeout(() => c.abort(), n * 10);
      try {
        const r = await fetch('/bench/body?bytes=20000000&' + tag + '=' + n, {signal: c.signal});
        await r.arrayBuffer();
        ++ends.read;
      } catch (e) {
        if (e.name === 'AbortError') ++ends.aborted;
      }
    }));
    return ends;
  };
  // Bodies read a piece at a time, slowly: they flow for seconds, unless their reader goes first.
  const readSlowly = async (count, tag) => {
    await Promise.all(Array.from({length: count}, async (_, n) => {
      const reader = (await fetch('/bench/body?bytes=20000000&' + tag + '=' + n)).body.getReader();
      while (!(await reader.read()).done) await new Promise(r => setTimeout(r, 20));
    }));
    return 'read';
  };
  // Reads begun and not waited for: the worker answers at once.
  const beginReads = (count, tag) => {
    for (let n = 0; n < count; ++n) fetch('/bench/body?bytes=20000000&' + tag + '=' + n).catch(() => {});
    return 'begun';
  };
  const worker = () => new Promise((ready, failed) => {
    const w = new Worker('/bench/body?bytes=300&art=js');
    w.onmessage = (e) => { if (e.data === 'geladen') ready(w); };
    w.onerror = () => failed(new Error('worker did not start'));
  });
  const inWorker = (w, f, ...args) => new Promise(done => {
    w.onmessage = (e) => done(e.data);
    w.postMessage('(' + f.toString() + ')(' + JSON.stringify(args).slice(1, -1) + ')');
  });
  // Workers whose bodies wait or flow, each ended a moment after the one before.
  const endWorkers = async (count, each) => {
    const workers = await Promise.all(Array.from({length: count}, worker));
    workers.forEach((w, n) => inWorker(w, readSlowly, each, 'arbeiter' + n));
    await Promise.all(workers.map((w, n) => new Promise(r => setTimeout(() => { w.terminate(); r(); }, n * 80))));
    return {ended: count};
  };
  return {
    pageAborts: () => abortEach(60, 'seite'),
    workerAborts: async () => {
      const w = await worker();
      const ends = await inWorker(w, abortEach, 60, 'arbeiter');
      w.terminate();
      return ends;
    },
    workersEnd: () => endWorkers(12, 5),
    // Workers end the moment their reads have begun: some reads end before the shell sees them.
    workersEndAtOnce: async () => {
      const workers = await Promise.all(Array.from({length: 12}, worker));
      await Promise.all(workers.map((w, n) => inWorker(w, beginReads, 5, 'sofort' + n).then(() => w.terminate())));
      return {ended: workers.length};
    },
    // The page goes to another of its addresses while its own bodies and its workers' wait or flow.
    pageLeaves: async () => {
      const workers = await Promise.all(Array.from({length: 4}, worker));
      workers.forEach((w, n) => inWorker(w, readSlowly, 5, 'arbeiter' + n));
      readSlowly(10, 'seite');
      setTimeout(() => { location.href = '/rechnungen'; }, 600);
      return 'leaving';
    },
  };
})();
'ready'
)JS";

TEST(AnswerShapes, ALargeAnswerThePageAbortsLetsGoOfItsBodyWhenTheRequestEnds) {
  TenantPage page;
  // An offered body the browser never comes for is let go after five minutes: the budget must come
  // back well before that.
  constexpr auto kWellBeforeTheOfferEnds = 15s;
  struct GivingUp {
    const char* name;
    const char* call;   // in kGivingUp
    bool leaves;        // the page goes to /rechnungen
  };
  const GivingUp cases[] = {
      {"the page aborts its fetches", "givingUp.pageAborts()", false},
      {"a dedicated worker aborts its fetches", "givingUp.workerAborts()", false},
      {"dedicated workers end while their bodies wait or flow", "givingUp.workersEnd()", false},
      {"dedicated workers end the moment their reads begin", "givingUp.workersEndAtOnce()", false},
      {"the page leaves while its and its workers' bodies wait or flow", "givingUp.pageLeaves()", true},
  };
  const auto budget_back = [&] { return wait_until([&] { return page.record.body_budget.held() == 0; }, kWellBeforeTheOfferEnds); };
  const auto page_fetches = [&] {
    return page.harness.eval(*page.window, "fetch('/bench/body?bytes=2000000').then(async r => (await r.arrayBuffer()).byteLength)", 60s);
  };
  for (const GivingUp& giving_up : cases) {
    for (int round = 0; round < (giving_up.leaves ? 2 : 4); ++round) {
      SCOPED_TRACE(std::string(giving_up.name) + ", round " + std::to_string(round));
      ASSERT_EQ(page.harness.eval(*page.window, kGivingUp), "ready");
      const json outcome = page.harness.eval(*page.window, giving_up.call, 120s);
      if (outcome.contains("aborted")) {
        EXPECT_EQ(outcome["aborted"].get<int>() + outcome["read"].get<int>(), 60) << outcome;
        EXPECT_GT(outcome["aborted"].get<int>(), 0) << outcome;
      } else {
        EXPECT_TRUE(outcome == "leaving" || outcome.contains("ended")) << outcome;
      }
      if (giving_up.leaves) {
        ASSERT_TRUE(eventually([&] { return page.harness.loaded(*page.window, "location.pathname === '/rechnungen'"); }, 30s));
      }
      EXPECT_TRUE(budget_back()) << page.record.body_budget.held();
      EXPECT_EQ(page_fetches(), 2000000);
      if (giving_up.leaves) page.go_to("/");
    }
  }
  // Nothing held since: an answer that came after a round's check has gone as well.
  EXPECT_TRUE(budget_back()) << page.record.body_budget.held();
}

// Every small answer arrives whole beside every kind of large flow: a small answer never waits
// for the room that large bodies hold. How long each takes is the benchmark's matter.
TEST(AnswerShapes, EverySmallAnswerArrivesWholeBesideEveryLargeFlow) {
  ShellSide side;
  TenantPage page([&side](TenantPage& p) { return shell_side_hooks(p, side); });
  ASSERT_EQ(page.harness.eval(*page.window, kSeen), "ready");
  struct Flow {
    const char* name;
    const char* start;  // in kLargeFlows
    json got;           // what the flow's bodies delivered, once done
  };
  const Flow flows[] = {
      {"nothing", "largeFlows.nothing()", json::array()},
      {"one 250 MB answer read at full speed", "largeFlows.oneRead()", json::array({250000000})},
      {"one 250 MB answer unread", "largeFlows.oneUnread()", json::array({200})},
      {"twelve 200 MB downloads", "largeFlows.twelveDownloads()", json(std::vector<long long>(12, 200000000))},
      {"six 200 MB uploads", "largeFlows.sixUploads()", json(std::vector<long long>(6, 200000000))},
  };
  struct Small {
    const char* name;
    const char* call;  // in the page: what it gives, compared with `whole`
    json whole;
  };
  const Small smalls[] = {
      {"known length", "seen.fetch('/bench/body?bytes=300', 'GET', '', 300).then(r => [r.status, r.body])", json::array({200, "whole"})},
      {"chunked", "seen.fetch('/bench/body?bytes=300&stuecke', 'GET', '', 300).then(r => [r.status, r.body])", json::array({200, "whole"})},
      {"204", "fetch('/leer').then(async r => [r.status, (await r.arrayBuffer()).byteLength])", json::array({204, 0})},
      {"redirect", "fetch('/umleitung/relativ').then(async r => [r.status, new URL(r.url).pathname, r.redirected])",
       json::array({200, "/ziel", true})},
      {"document",
       "new Promise(done => { const f = document.createElement('iframe'); f.onload = () => {"
       " if (f.contentWindow.location.href === 'about:blank') return; const d = f.contentDocument;"
       " const got = [d.location.pathname, d.getElementById('ziel')?.textContent ?? null]; f.remove(); done(got); };"
       " f.src = '/ziel'; document.body.append(f); })",
       json::array({"/ziel", "angekommen"})},
  };
  for (const Flow& flow : flows) {
    SCOPED_TRACE(flow.name);
    ASSERT_EQ(page.harness.eval(*page.window, kLargeFlows), "ready");
    ASSERT_EQ(page.harness.eval(*page.window, flow.start, 60s), "started");
    const bool unread = std::string(flow.name).find("unread") != std::string::npos;
    // The page holds the answer it does not read: its status came.
    if (unread) {
      ASSERT_TRUE(eventually([&] { return page.harness.eval(*page.window, "window.unreadStatus", 60s) == 200; }, 120s));
    }
    for (const Small& small : smalls) {
      SCOPED_TRACE(small.name);
      // Beside six large uploads the browser first builds their messages on its pipe (minutes
      // on a busy machine): a watch for a hang, not a measure.
      EXPECT_EQ(page.harness.eval(*page.window, small.call, 600s), small.whole);
    }
    {
      SCOPED_TRACE("popup");
      const std::size_t before = side.popup_count();
      ASSERT_EQ(page.harness.eval(*page.window, "window.open('/popup-inhalt'); 1"), 1);
      ASSERT_TRUE(eventually([&] { return side.popup_count() > before; }, 120s));
      std::shared_ptr<webview::Window> popup;
      {
        std::lock_guard lock(side.mutex);
        popup = page.harness.app().get_window(side.popups[before]);
      }
      ASSERT_TRUE(popup);
      EXPECT_TRUE(eventually([&] { return page_holds(page, *popup, "document.getElementById('popup-inhalt')?.textContent === 'im Popup'"); }, 120s));
      static_cast<void>(popup->destroy());
      EXPECT_TRUE(eventually([&] { return popup->gone(); }, 60s));
    }
    if (unread) {
      // Held unread all this time, its body paused at the backend: the room it holds is its window.
      EXPECT_LE(page.record.body_budget.held(), kStreamWindow);
      page.harness.eval(*page.window, "unread.abort(); 0");
    }
    ASSERT_TRUE(eventually([&] { return page.harness.eval(*page.window, "window.flowing.done", 60s) == true; }, 600s));
    EXPECT_EQ(page.harness.eval(*page.window, "window.flowing.got"), flow.got);
    // Whatever the flow held is back.
    EXPECT_TRUE(wait_until([&] { return page.record.body_budget.held() == 0; }, 60s)) << page.record.body_budget.held();
  }
}

}  // namespace
}  // namespace belvanto::test


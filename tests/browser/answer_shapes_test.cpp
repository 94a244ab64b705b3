// Every kind of answer the backend may give, in every place a page may load it, reaches the page
// the same whether its body is small (one message to the browser) or large (the road a large
// body may take): status, phrase, headers, cookies, redirects, body, events and errors. And a
// large answer changes none of the tenant origin's permissions.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tenant_page.h"
#include "web_transport/transport_types.h"

namespace belvanto::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr long long kSmall = 4096;
constexpr long long kLarge = 1572864;  // 1.5 MiB: above the size from which a body may go its own road
static_assert(kLarge >= static_cast<long long>(kStreamedAnswerFrom));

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
  bool reads_only;        // only a page's own read may ask for it (HEAD)
  bool fails;             // the answer is broken: both roads fail it, each its own way
};

struct Destination {
  const char* name;  // one of the page's ways in kSeen, or "document"
  const char* art;
};

TEST(AnswerShapes, ALargeAnswerReachesEveryDestinationAsASmallOneDoes) {
  TenantPage page;
  const Shape shapes[] = {
      {"200", "", "GET", false, false},
      {"206", "&status=206", "GET", false, false},
      {"404", "&status=404", "GET", false, false},
      {"500", "&status=500", "GET", false, false},
      {"Set-Cookie", "&keks=", "GET", false, false},
      {"302 with a body", "&status=302&ziel=/ziel", "GET", false, false},
      {"303 with a body", "&status=303&ziel=/ziel", "GET", false, false},
      {"204 declaring a length", "&status=204", "GET", false, false},
      {"304 declaring a length", "&status=304", "GET", false, false},
      {"HEAD", "", "HEAD", true, false},
      {"POST", "", "POST", true, false},
      {"no declared length", "&ohne-laenge=1", "GET", false, false},
      {"cut short", "&kurz=1000", "GET", false, true},
  };
  const Destination destinations[] = {
      {"fetch", ""}, {"xhr", ""}, {"workerFetch", ""}, {"iframe", "html"},
      {"document", "html"}, {"worker", "js"}, {"image", "svg"},
  };
  ASSERT_EQ(page.harness.eval(*page.window, kSeen), "ready");
  const json permissions_before = page.harness.eval(*page.window, kPermissions);
  int n = 0;
  for (const Shape& shape : shapes) {
    for (const Destination& destination : destinations) {
      const std::string where = destination.name;
      const bool a_read = where == "fetch" || where == "xhr" || where == "workerFetch";
      if (shape.reads_only && !a_read) continue;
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
        seen[road] = page.harness.eval(*page.window, "seen." + where + "(" + json(url).dump() + ", " + json(shape.method).dump() + ", " +
                                                         json(destination.art).dump() + ", " + std::to_string(bytes) + ", " +
                                                         json(cookie).dump() + ")",
                                       60s);
      }
      if (shape.fails) {
        // The head may have reached the page before the body broke off: neither road shows
        // the page the answer as whole.
        for (const json& s : seen) {
          EXPECT_EQ(s.dump().find("\"whole\""), std::string::npos) << s.dump();
          EXPECT_NE(s.value("text", std::string()), "Inhalt") << s.dump();
          EXPECT_NE(s.value("how", std::string()), "ran") << s.dump();
          EXPECT_FALSE(s.value("how", std::string()) == "load" && s.contains("width")) << s.dump();
        }
        continue;
      }
      EXPECT_EQ(seen[1], seen[0]) << "small: " << seen[0].dump() << "\nlarge: " << seen[1].dump();
    }
  }
  // None of the origin's permissions changed on the way.
  EXPECT_EQ(page.harness.eval(*page.window, kPermissions), permissions_before);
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
  // An offered body the browser never comes for is let go after a minute: the budget must come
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

}  // namespace
}  // namespace belvanto::test


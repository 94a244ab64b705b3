// The backend's pages on the main road, with the built shell, the stand-in backend and a real
// headless browser as processes: request bodies arrive byte for byte, redirects stay on the
// application origin, the session cookie is kept, refused targets get the shell's answer,
// and the backend's navigation actions restart the shell or take it back to the selector.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <optional>
#include <random>

#include "backend_supervision/backup_dialogue.h"
#include "backend_supervision/close_completion.h"
#include "instance_control/instance_lock.h"
#include "instance_control/startup_log.h"
#include "main_road_support.h"

namespace belvanto::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// What every script of this file may use: the SHA-256 of bytes as the browser computes it,
// a file chooser answered through the shell, the parts of a file list as the backend reports
// them, and a fetched answer put in place of the page so that it reads like a loaded one.
constexpr const char* kPrelude = R"JS(
  const hex = async data => Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', data)),
                                       b => b.toString(16).padStart(2, '0')).join('');
  const digest = async data => ({bytes: data.byteLength, sha256: await hex(data)});
  const choose = input => new Promise(done => { input.addEventListener('change', done, {once: true}); input.click(); });
  // The file name as the multipart head carries it: quote and line breaks percent-encoded.
  const wire = name => name.replace(/"/g, '%22').replace(/\r/g, '%0D').replace(/\n/g, '%0A');
  const parts = (name, files) => Promise.all(Array.from(files, async file =>
      ({name, filename: wire(file.name), ...(await digest(await file.arrayBuffer()))})));
  const show = async answer => { document.body.innerHTML = await answer.text(); };
  const later = step => setTimeout(step, 200);
)JS";

// The backend's report of a received body: its size and hash, and the multipart parts.
constexpr const char* kReport = R"JS((() => {
  const text = id => document.getElementById(id).textContent;
  return {body: {bytes: Number(text('body-bytes')), sha256: text('body-sha256')},
          parts: Array.from(document.querySelectorAll('.teil'), li => ({name: li.dataset.name,
              filename: li.dataset.filename, bytes: Number(li.dataset.bytes), sha256: li.dataset.sha256}))};
})())JS";

std::string in_prelude(const std::string& body) { return "(async () => {" + std::string(kPrelude) + body + "})()"; }

// The page's requests that reached the backend after the first `skip` lines of its log (the
// shell's own requests carry no user agent; the browser's favicon requests are left out).
std::vector<std::string> page_paths(const fs::path& log, std::size_t skip) {
  std::vector<std::string> paths;
  const auto all = requests(log);
  for (std::size_t i = skip; i < all.size(); ++i) {
    if (header_values(all[i], "User-Agent").empty() || all[i]["path"] == "/favicon.ico") continue;
    paths.push_back(all[i]["path"]);
  }
  return paths;
}

// The shell's own requests after the first `skip` lines of the log, as "METHOD path".
std::vector<std::string> shell_requests(const fs::path& log, std::size_t skip) {
  std::vector<std::string> made;
  const auto all = requests(log);
  for (std::size_t i = skip; i < all.size(); ++i) {
    if (header_values(all[i], "User-Agent").empty())
      made.push_back(all[i]["method"].get<std::string>() + " " + all[i]["path"].get<std::string>());
  }
  return made;
}

// The value of one cookie in a request's Cookie header, and how often the name occurs.
std::pair<std::string, int> cookie_in(const json& request, const std::string& name) {
  std::string value;
  int count = 0;
  for (const auto& line : header_values(request, "Cookie")) {
    std::size_t at = 0;
    while ((at = line.find(name + "=", at)) != std::string::npos) {
      if (at == 0 || line[at - 1] == ' ' || line[at - 1] == ';') {
        ++count;
        const auto start = at + name.size() + 1;
        value = line.substr(start, line.find(';', start) - start);
      }
      at += name.size();
    }
  }
  return {value, count};
}

bool backend_running(const fs::path& folder) {
  const auto all = processes_naming(folder);
  return std::any_of(all.begin(), all.end(),
                     [](const std::string& p) { return p.find("belvanto-backend") != std::string::npos; });
}

// The isolated run with M1's first page shown; `open` goes on to another page of the backend.
class PageRoad : public IsolatedRoad {
 protected:
  Child start_at(const std::string& path) {
    Child child = start_to_result();
    EXPECT_TRUE(shell.eval_until("main", "location.href === " + json(origin() + "/").dump() +
                                             " && document.readyState === 'complete'"))
        << child.errors();
    if (path != "/") open(path);
    return child;
  }

  void open(const std::string& path) {
    shell.eval("main", "location.href = " + json(path).dump());
    EXPECT_TRUE(shell.eval_until("main", "location.href === " + json(origin() + path).dump() +
                                             " && document.readyState === 'complete'"));
  }

};

// A request body sent by a page, and what the backend must have received of it.
struct BodyCase {
  const char* label;
  const char* page;     // the backend page the script runs on
  const char* target;   // where the body goes
  std::vector<std::size_t> files;  // the sizes of the files the file chooser answers with
  const char* file_name;           // the name of each of those files (each in a folder of its own)
  // Sends the body and resolves to what must arrive: {body: {bytes, sha256}} for the whole
  // body, {parts: [...]} for the multipart parts (a navigation is started after it resolves).
  const char* script;
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.label; }

class PageBodies : public PageRoad, public testing::WithParamInterface<BodyCase> {};

// The bytes of a seeded generator: every file's differ from every other file's.
std::string file_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator() & 0xff);
  return bytes;
}

TEST_P(PageBodies, ArriveAtTheBackendByteForByte) {
  const BodyCase& c = GetParam();
  std::string chosen;
  for (std::size_t i = 0; i < c.files.size(); ++i) {
    const fs::path file = shell.temp() / ("wahl" + std::to_string(i + 1)) / c.file_name;
    fs::create_directories(file.parent_path());
    write_file(file, file_bytes(c.files[i], static_cast<unsigned>(i + 1)));
    chosen += (chosen.empty() ? "" : "\n") + file.string();
  }
  if (!chosen.empty()) shell.set("BELVANTO_TEST_OPEN_FILES", chosen.c_str());
  Child child = start_at(c.page);
  const auto before = requests(request_log()).size();

  const json expected = shell.eval("main", in_prelude(c.script), 60s);
  const std::string received = std::string(c.target) == "/formular" ? "Formular empfangen" : "Upload empfangen";
  // The backend's report, or the shell's error response in its place.
  const std::string heading = "(document.querySelector('h1') || {}).textContent";
  ASSERT_TRUE(shell.eval_until("main", heading + " === " + json(received).dump() +
                                           " || document.body.innerText.startsWith('Die lokale Verbindung')", 60s))
      << expected.dump();
  ASSERT_EQ(shell.eval("main", heading), received) << shell.eval("main", "document.body.innerText");
  const json report = shell.eval("main", kReport);
  if (expected.contains("body")) {
    EXPECT_EQ(report["body"], expected["body"]);
  }
  if (expected.contains("parts")) {
    EXPECT_EQ(report["parts"], expected["parts"]);
  }
  if (!c.files.empty()) {
    ASSERT_EQ(report["parts"].size(), c.files.size()) << report.dump();
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      EXPECT_EQ(report["parts"][i]["bytes"], c.files[i]);
      std::string wire;  // the name as the multipart head carries it
      for (const char ch : std::string(c.file_name)) wire += ch == '"' ? std::string("%22") : std::string(1, ch);
      EXPECT_EQ(report["parts"][i]["filename"], wire);
    }
  }

  // One request carried the body, with the shell's token; the log agrees with the report.
  std::vector<json> posted;
  const auto all = requests(request_log());
  for (std::size_t i = before; i < all.size(); ++i) {
    if (all[i]["method"] == "POST" && all[i]["path"] == c.target) posted.push_back(all[i]);
  }
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["token_ok"], true);
  EXPECT_EQ(posted[0]["body_bytes"], report["body"]["bytes"]);
  EXPECT_EQ(posted[0]["body_sha256"], report["body"]["sha256"]);
  EXPECT_TRUE(child.running());
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, PageBodies,
    testing::Values(
        BodyCase{"form_fields", "/formular", "/formular", {}, "",
                 R"JS(
                   document.getElementById('feld-name').value = 'Müller & Söhne';
                   const sent = new TextEncoder().encode('name=M%C3%BCller+%26+S%C3%B6hne&betrag=119%2C00');
                   later(() => document.getElementById('senden').click());
                   return {body: await digest(sent)};)JS"},
        BodyCase{"binary_fetch", "/", "/upload", {}, "",
                 R"JS(
                   const sent = Uint8Array.from({length: 300000}, (_, i) => (i + (i >> 8)) % 256);
                   await show(await fetch('/upload', {method: 'POST', body: sent,
                                                      headers: {'Content-Type': 'application/octet-stream'}}));
                   return {body: await digest(sent)};)JS"},
        BodyCase{"chosen_file_by_form", "/upload", "/upload", {6 * 1024 * 1024 + 7}, "Beleg 2024.pdf",
                 R"JS(
                   const input = document.getElementById('datei');
                   await choose(input);
                   const expected = {parts: await parts('datei', input.files)};
                   later(() => document.getElementById('upload-formular').submit());
                   return expected;)JS"},
        BodyCase{"chosen_file_by_fetch", "/upload", "/upload", {3 * 1024 * 1024}, "Rechnung-7.bin",
                 R"JS(
                   const input = document.getElementById('datei');
                   await choose(input);
                   const expected = {parts: await parts('datei', input.files)};
                   await show(await fetch('/upload', {method: 'POST', body: new FormData(document.getElementById('upload-formular'))}));
                   return expected;)JS"},
        BodyCase{"file_made_by_script", "/upload", "/upload", {}, "",
                 R"JS(
                   const list = new DataTransfer();
                   list.items.add(new File([Uint8Array.from({length: 1000000}, (_, i) => (i * 7 + (i >> 8)) % 256)],
                                           'erzeugt.bin'));
                   const input = document.getElementById('datei');
                   input.files = list.files;
                   const expected = {parts: await parts('datei', input.files)};
                   later(() => document.getElementById('upload-formular').submit());
                   return expected;)JS"},
        BodyCase{"two_chosen_files_of_one_name", "/upload", "/upload", {200000, 300000}, "beleg.bin",
                 R"JS(
                   const input = document.getElementById('datei');
                   input.multiple = true;
                   await choose(input);
                   const expected = {parts: await parts('datei', input.files)};
                   await show(await fetch('/upload', {method: 'POST', body: new FormData(document.getElementById('upload-formular'))}));
                   return expected;)JS"},
        BodyCase{"chosen_file_with_quote_in_its_name", "/upload", "/upload", {300000}, "Rechnung \"Mai\".pdf",
                 R"JS(
                   const input = document.getElementById('datei');
                   await choose(input);
                   const expected = {parts: await parts('datei', input.files)};
                   await show(await fetch('/upload', {method: 'POST', body: new FormData(document.getElementById('upload-formular'))}));
                   return expected;)JS"}),
    [](const testing::TestParamInfo<BodyCase>& info) { return std::string(info.param.label); });

// Files of one name chosen in two inputs cannot be told apart in the multipart body: the
// upload is refused with a text of the shell's that names the cause, instead of sending one
// file twice.
TEST_F(PageRoad, FilesOfOneNameInTwoInputsAreRefusedNotMixedUp) {
  std::string chosen;
  for (unsigned i = 1; i <= 2; ++i) {
    const fs::path file = shell.temp() / ("wahl" + std::to_string(i)) / "beleg.bin";
    fs::create_directories(file.parent_path());
    write_file(file, file_bytes(1000 * i, i));
    chosen += (chosen.empty() ? "" : "\n") + file.string();
  }
  shell.set("BELVANTO_TEST_OPEN_FILES", chosen.c_str());
  Child child = start_at("/upload");
  const auto before = requests(request_log()).size();

  // Each input's chooser opens from a script run of its own (a click needs a fresh gesture).
  shell.eval("main", in_prelude(R"JS(
    const first = document.getElementById('datei');
    const second = first.cloneNode();
    second.id = second.name = 'zweite';
    first.after(second);
    first.multiple = second.multiple = true;
    await choose(first);)JS"), 30s);
  shell.eval("main", in_prelude("await choose(document.getElementById('zweite'));"), 30s);
  const json status = shell.eval("main", in_prelude(R"JS(
    const answer = await fetch('/upload', {method: 'POST', body: new FormData(document.getElementById('upload-formular'))});
    return [answer.status, await answer.text()];)JS"), 60s);
  EXPECT_EQ(status[0], 502) << status.dump();
  EXPECT_EQ(status[1], "Mehrere gewählte Dateien tragen den Namen beleg.bin") << status.dump();
  const auto all = requests(request_log());
  for (std::size_t i = before; i < all.size(); ++i) EXPECT_NE(all[i]["path"], "/upload") << all[i].dump();
  EXPECT_TRUE(child.running());
}

// A redirect of the backend, followed from a link of its start page.
struct RedirectCase {
  const char* link;                  // the link's id on the backend's start page
  const char* ends_at;               // the page's address under the app origin afterwards
  std::vector<std::string> reached;  // the page's requests that reached the backend
  std::vector<std::string> opened;   // addresses handed to the default browser
};

void PrintTo(const RedirectCase& c, std::ostream* os) { *os << c.link; }

class Redirects : public PageRoad, public testing::WithParamInterface<RedirectCase> {};

TEST_P(Redirects, StayOnTheAppOriginOrLeaveTheForeignSiteToTheDefaultBrowser) {
  const RedirectCase& c = GetParam();
  Child child = start_at("/");
  const auto before = requests(request_log()).size();
  shell.eval("main", "window.vorher = 'da'; document.getElementById(" + json(c.link).dump() + ").click()");

  const std::string href = origin() + c.ends_at;
  if (!c.opened.empty()) {
    // The page stays where it was, its script state intact.
    ASSERT_TRUE(wait_until([&] { return fs::exists(opened_url_log()); }, 20s));
    EXPECT_EQ(shell.eval("main", "location.href + ' ' + window.vorher"), href + " da");
  } else {
    EXPECT_TRUE(shell.eval_until("main", "location.href === " + json(href).dump() + " && document.readyState === 'complete' && "
                                         "(document.getElementById('ziel') || {}).textContent === 'angekommen'"))
        << shell.eval("main", "location.href");
  }
  std::vector<std::string> opened;
  std::istringstream lines(fs::exists(opened_url_log()) ? read_file(opened_url_log()) : std::string());
  for (std::string line; std::getline(lines, line);) opened.push_back(line);
  EXPECT_EQ(opened, c.opened);
  // Nothing of the foreign site, and nothing aimed at the loopback address, reached the backend.
  EXPECT_EQ(page_paths(request_log(), before), c.reached);
  EXPECT_TRUE(child.running());
}

INSTANTIATE_TEST_SUITE_P(
    Links, Redirects,
    testing::Values(RedirectCase{"umleitung-relativ", "/ziel", {"/umleitung/relativ", "/ziel"}, {}},
                    RedirectCase{"umleitung-eigen", "/ziel", {"/umleitung/eigen", "/ziel"}, {}},
                    RedirectCase{"umleitung-extern", "/", {"/umleitung/extern"}, {"https://example.org/"}}),
    [](const testing::TestParamInfo<RedirectCase>& info) {
      std::string name = info.param.link;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

TEST_F(PageRoad, TheSessionCookieStaysHiddenFromScriptsAndAFetchedLogoutReplacesIt) {
  Child child = start_at("/");
  EXPECT_EQ(shell.eval("main", "document.getElementById('sitzung').textContent"), "Sitzung aktiv");
  const auto before = requests(request_log()).size();
  const json seen = shell.eval("main", R"JS((async () => {
    const cookies = document.cookie;
    const first = (await (await fetch('/sitzung')).json()).session;
    const renewed = await fetch('/logout');
    const second = (await (await fetch('/sitzung')).json()).session;
    return {cookies, first, renewed: renewed.url + ' ' + renewed.status, second};
  })())JS");
  EXPECT_EQ(seen["cookies"].get<std::string>().find("belvanto_session"), std::string::npos) << seen.dump();
  EXPECT_EQ(seen["first"], true);
  EXPECT_EQ(seen["renewed"], origin() + "/ 200");
  EXPECT_EQ(seen["second"], true);

  // The cookie set by the fetched answer took the place of the first one.
  std::vector<json> asked;
  const auto all = requests(request_log());
  for (std::size_t i = before; i < all.size(); ++i) {
    if (all[i]["path"] == "/sitzung") asked.push_back(all[i]);
  }
  ASSERT_EQ(asked.size(), 2u);
  const auto [first_value, first_count] = cookie_in(asked[0], "belvanto_session");
  const auto [second_value, second_count] = cookie_in(asked[1], "belvanto_session");
  EXPECT_EQ(first_count, 1);
  EXPECT_EQ(second_count, 1);
  EXPECT_FALSE(first_value.empty());
  EXPECT_NE(first_value, second_value);
}

// Targets the transport refuses from a tenant page: the backend's loopback address itself and
// every other spelling of a loopback host, another tenant's origin, the app origin with an
// explicit port and the shell's own start-page host.
struct RefusedCase {
  const char* label;
  const char* target;  // "{port}" stands for the backend's port
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.label; }

class RefusedTargets : public PageRoad, public testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedTargets, AreAnsweredByTheShellAndNeverReachTheBackend) {
  Child child = start_at("/");
  std::string target = GetParam().target;
  if (const auto at = target.find("{port}"); at != std::string::npos) target.replace(at, 6, std::to_string(port));
  const std::string script = "fetch(" + json(target).dump() + ", {mode: 'no-cors'}).then(r => r.type, e => 'Netzfehler')";
  // An address nobody answers is a network error; the shell's answer is an opaque response.
  EXPECT_EQ(shell.eval("main", "fetch('https://niemand.invalid/sitzung', {mode: 'no-cors'}).then(r => r.type, e => 'Netzfehler')"),
            "Netzfehler");
  EXPECT_EQ(shell.eval("main", script), "opaque");
  EXPECT_EQ(transport_log(), "Mandantenvermittlung: Fremdes lokales Ziel\n");
  EXPECT_FALSE(has_request(request_log(), "GET", "/sitzung"));

  // The transport goes on working for the app origin.
  EXPECT_EQ(shell.eval("main", "fetch('/sitzung').then(r => r.json())"), (json{{"session", true}}));
  EXPECT_TRUE(has_request(request_log(), "GET", "/sitzung"));
  EXPECT_TRUE(child.running());
}

INSTANTIATE_TEST_SUITE_P(
    Targets, RefusedTargets,
    testing::Values(RefusedCase{"backend_address", "http://127.0.0.1:{port}/sitzung"},
                    RefusedCase{"localhost", "http://localhost:{port}/sitzung"},
                    RefusedCase{"other_tenant", "https://m2.belvanto-shell.invalid/sitzung"},
                    RefusedCase{"app_origin_with_port", "https://m1.belvanto-shell.invalid:8443/sitzung"},
                    RefusedCase{"start_page_host", "https://app.belvanto-shell.invalid/index.html"},
                    RefusedCase{"other_loopback_address", "http://127.0.0.2:{port}/sitzung"},
                    RefusedCase{"short_loopback_form", "http://127.1:{port}/sitzung"},
                    RefusedCase{"hex_loopback_form", "http://0x7f.1:{port}/sitzung"},
                    RefusedCase{"any_address", "http://0.0.0.0:{port}/sitzung"},
                    RefusedCase{"ipv6_loopback_spelled_out", "http://[0:0:0:0:0:0:0:1]:{port}/sitzung"},
                    RefusedCase{"ipv4_mapped_loopback", "http://[::ffff:127.0.0.1]:{port}/sitzung"},
                    RefusedCase{"name_under_localhost", "http://x.localhost:{port}/sitzung"}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.label); });

TEST_F(PageRoad, ARequestTheTransportRefusesGetsTheErrorResponse) {
  Child child = start_at("/");
  // A form in a sandboxed frame posts to the app origin with the origin "null": the transport
  // refuses it as a cross-site request, and the window shows the answer it gets instead.
  shell.eval("main", R"JS((() => {
    const frame = document.createElement('iframe');
    frame.sandbox = 'allow-scripts allow-forms allow-top-navigation';
    frame.srcdoc = "<form id=f method=post action='https://m1.belvanto-shell.invalid/formular' target=_top>" +
                   "<input name=name value=x></form><script>setTimeout(() => document.getElementById('f').submit(), 100)<\/script>";
    document.body.appendChild(frame);
  })())JS");
  ASSERT_TRUE(shell.eval_until("main", "location.pathname === '/formular' && document.readyState === 'complete'"));
  const json shown = shell.eval("main", "({status: performance.getEntriesByType('navigation')[0].responseStatus, "
                                        "type: document.contentType, text: document.body.innerText})");
  EXPECT_EQ(shown["status"], 502);
  EXPECT_EQ(shown["type"], "text/plain");
  EXPECT_EQ(shown["text"], "Die lokale Verbindung zum gewählten Mandanten ist fehlgeschlagen. Bitte die App neu starten.");
  EXPECT_EQ(transport_log(), "Mandantenvermittlung: Mandantenfremde Anfrage\n");
  EXPECT_FALSE(has_request(request_log(), "POST", "/formular"));
  EXPECT_TRUE(child.running());
}

// Addresses that look like navigation actions but are none: ordinary pages of the backend.
struct NonActionCase {
  const char* label;
  const char* address;  // followed from the backend's start page
  const char* ends_at;  // where the page ends under the app origin
};

void PrintTo(const NonActionCase& c, std::ostream* os) { *os << c.label; }

class NonActions : public PageRoad, public testing::WithParamInterface<NonActionCase> {};

TEST_P(NonActions, LoadTheBackendsPageAndLeaveTheShellRunning) {
  const NonActionCase& c = GetParam();
  Child child = start_at("/");
  const auto before = requests(request_log()).size();
  // The old document is marked: the page may end at the address it started from.
  shell.eval("main", "window.alteSeite = true; location.href = " + json(c.address).dump());
  EXPECT_TRUE(shell.eval_until("main", "!window.alteSeite && location.href === " + json(origin() + c.ends_at).dump() +
                                           " && document.readyState === 'complete'"));
  const auto reached = page_paths(request_log(), before);
  ASSERT_FALSE(reached.empty());
  EXPECT_EQ(reached[0], c.address);
  EXPECT_EQ(shell_requests(request_log(), before), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(box_log())) << read_file(box_log());
  EXPECT_TRUE(child.running());
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, NonActions,
    testing::Values(
        // Without multi-tenant operation the logout address is the backend's logout page.
        NonActionCase{"isolated_logout_exit", "/logout?desktop_exit=1", "/"},
        NonActionCase{"restart_with_trailing_slash", "/desktop/neustart/", "/desktop/neustart/"},
        NonActionCase{"tenant_list_with_query", "/desktop/mandanten?x=1", "/desktop/mandanten?x=1"}),
    [](const testing::TestParamInfo<NonActionCase>& info) { return std::string(info.param.label); });

// A navigation action of the backend's start page: restart, tenant list or log out and leave.
struct ActionCase {
  const char* label;
  const char* link;            // the link's id on the backend's start page
  const char* address;         // its address, which never reaches the backend
  bool multi_tenant;           // chosen in the selector; else the isolated run of M1
  const char* backup_status;   // the backend's backup status, nullptr: none due
  const char* answers;         // the boxes in turn
  std::vector<std::string> captions;
  const char* posted;          // the backup request made, or nullptr
  std::optional<std::vector<std::string>> relaunch;  // the new shell's arguments; none: no new shell
};

void PrintTo(const ActionCase& c, std::ostream* os) { *os << c.label; }

class NavigationActions : public IsolatedRoad, public testing::WithParamInterface<ActionCase> {
 protected:
  void SetUp() override {
    IsolatedRoad::SetUp();
    if (GetParam().multi_tenant) leave_isolated_context(shell);
  }
};

TEST_P(NavigationActions, CloseMainAfterTheBackupDialogueAndRelaunchIntoTheSelector) {
  const ActionCase& c = GetParam();
  if (c.backup_status) shell.set("BELVANTO_DOUBLE_BACKUP_STATUS", c.backup_status);
  if (c.answers) shell.set("BELVANTO_TEST_MESSAGE_BOX_ANSWER", c.answers);
  const std::string tenant = c.multi_tenant ? "M2" : "M1";
  Child child = shell.start();
  if (c.multi_tenant) {
    ASSERT_TRUE(select_through_selector(shell, tenant)) << child.errors();
    ASSERT_TRUE(wait_until([&] { return !shell.window("selector"); }, 10s));
    ASSERT_EQ(tenant_instance_running(tenant), true);
  } else {
    ASSERT_TRUE(wait_until([&] { return fs::exists(result_file()); }, 40s)) << child.errors();
    ASSERT_TRUE(shell.eval_until("main", "location.pathname === '/' && document.readyState === 'complete'"));
  }
  const auto before = requests(request_log()).size();

  shell.eval("main", "document.getElementById(" + json(c.link).dump() + ").click()");
  const auto code = child.wait_for(30s);
  ASSERT_TRUE(code.has_value()) << "the shell still runs";
  EXPECT_EQ(*code, 0) << child.errors();
  // The backend went with the old shell.
  EXPECT_TRUE(wait_until([&] { return !backend_running(shell.temp()); }, 10s)) << joined(processes_naming(shell.temp()));

  std::vector<std::string> captions;
  for (const auto& box : json_lines(box_log())) captions.push_back(box["caption"]);
  EXPECT_EQ(captions, c.captions) << joined(captions);
  std::vector<std::string> expected = {"GET /internal/desktop/backup-status"};
  if (c.posted) expected.push_back(std::string("POST ") + c.posted);
  EXPECT_EQ(shell_requests(request_log(), before), expected);
  // The action address is the shell's, not a page of the backend.
  EXPECT_EQ(page_paths(request_log(), before), std::vector<std::string>{});
  EXPECT_FALSE(has_request(request_log(), "GET", c.address));

  if (c.relaunch) {
    // A new shell shows the selector; the tenant is free again.
    EXPECT_TRUE(shell.eval_until("selector", "document.querySelectorAll('#tenants .tenant-row').length === 2", 40s));
    EXPECT_EQ(tenant_instance_running(tenant), false);
    const auto shells = shell_processes(shell.temp());
    ASSERT_EQ(shells.size(), 1u) << joined(processes_naming(shell.temp()));
    EXPECT_NE(static_cast<unsigned long>(shells[0].pid), child.pid());
    EXPECT_EQ(shells[0].args, *c.relaunch);
    EXPECT_FALSE(backend_running(shell.temp()));
    for (const auto& other : shells) ::kill(other.pid, SIGKILL);
  } else {
    // The isolated run ends for good: no new shell, and nothing of the old one remains.
    EXPECT_TRUE(wait_until([&] { return processes_naming(shell.temp()).empty(); }, 15s))
        << joined(processes_naming(shell.temp()));
  }
}

constexpr const char* kDue = R"({"pending":true,"pending_reason":"Monatsende erreicht."})";

INSTANTIATE_TEST_SUITE_P(
    Actions, NavigationActions,
    testing::Values(
        ActionCase{"restart", "neustart", "/desktop/neustart", true, kDue, "1",
                   {kBackupCaption, kAppMessageCaption}, "/internal/desktop/backup-before-exit",
                   std::vector<std::string>{"--neustart"}},
        ActionCase{"tenant_list", "mandanten", "/desktop/mandanten", true, nullptr, nullptr, {}, nullptr,
                   std::vector<std::string>{"--neustart", "--mandantenauswahl"}},
        ActionCase{"logout_exit", "abmelden", "/logout?desktop_exit=1", true, kDue, "2,1,1",
                   {kBackupCaption, kSkipCaption, kAppMessageCaption}, "/internal/desktop/backup-skip",
                   std::vector<std::string>{}},
        ActionCase{"isolated_restart", "neustart", "/desktop/neustart", false, kDue, "1",
                   {kBackupCaption, kAppMessageCaption}, "/internal/desktop/backup-before-exit", std::nullopt}),
    [](const testing::TestParamInfo<ActionCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace belvanto::test

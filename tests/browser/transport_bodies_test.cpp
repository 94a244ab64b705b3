// Request bodies through the request transport in a real browser: whatever bytes a page sends
// by script, and however it wraps them, the stand-in backend receives them byte for byte; and
// a page's WebSocket never reaches a loopback listener around the transport, and a form posted
// to the tenant from a foreign frame is refused as a cross-site request.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "backend_double_fixture.h"
#include "common/transport_limits.h"
#include "support/child.h"
#include "support/connection_flood.h"
#include "webview/devtools/body_relay.h"
#include "browser_harness.h"
#include "platform/save_dialog.h"
#include "platform/test_hooks.h"
#include "recording_listener.h"
#include "tenant_page.h"
#include "web_transport/app_origin.h"
#include "web_transport/backend_forwarding.h"
#include "web_transport/request_capture.h"
#include "web_transport/transport_failure.h"
#include "web_transport/transport_types.h"
#include "webview/devtools/request_interceptor.h"

namespace belvanto::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Defines bytes(kind, size) and send(bytes, wrapper) in the page; send posts the bytes to
// /upload and resolves to what was sent and what the backend reports to have received.
constexpr const char* kUploadScript = R"JS(
window.bytesOf = (kind, size) => {
  if (kind === 'every byte value') return Uint8Array.from({length: 256}, (_, i) => i);
  if (kind === 'lone surrogate bytes') return new Uint8Array([0x61, 0xED, 0xA0, 0x80, 0x62]);
  const out = new Uint8Array(size);
  for (let at = 0; at < size; at += 65536) crypto.getRandomValues(out.subarray(at, Math.min(size, at + 65536)));
  return out;
};
window.hex = async (bytes) =>
  Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', bytes)), b => b.toString(16).padStart(2, '0')).join('');
window.send = async (bytes, wrapper) => {
  let body;
  if (wrapper === 'Blob') body = new Blob([bytes], {type: 'application/octet-stream'});
  if (wrapper === 'ArrayBuffer') body = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
  if (wrapper === 'FormData') {
    body = new FormData();
    body.append('datei', new File([bytes], 'beleg.pdf', {type: 'application/pdf'}));
  }
  const answer = await fetch('/upload', {method: 'POST', body});
  const page = new DOMParser().parseFromString(await answer.text(), 'text/html');
  const part = page.querySelector('.teil[data-name="datei"]');
  return {
    status: answer.status,
    sent: {bytes: bytes.byteLength, sha256: await hex(bytes)},
    received: wrapper === 'FormData'
        ? {bytes: part ? Number(part.dataset.bytes) : -1, sha256: part ? part.dataset.sha256 : ''}
        : {bytes: Number(page.querySelector('#body-bytes')?.textContent ?? -1),
           sha256: page.querySelector('#body-sha256')?.textContent ?? ''},
  };
};
'ready'
)JS";

TEST(TransportBodies, EveryBodyAPageSendsArrivesByteForByte) {
  TenantPage page;
  ASSERT_EQ(page.harness.eval(*page.window, kUploadScript), "ready");
  struct Bytes {
    const char* kind;
    long long size;
  };
  const Bytes table[] = {{"every byte value", 256},       {"lone surrogate bytes", 5},     {"random", 64 * 1024},
                         {"random", 1024 * 1024},          {"random", 50 * 1024 * 1024}};
  for (const auto& bytes : table) {
    for (const char* wrapper : {"Blob", "ArrayBuffer", "FormData"}) {
      SCOPED_TRACE(std::string(bytes.kind) + " " + std::to_string(bytes.size) + " as " + wrapper);
      const json result = page.harness.eval(
          *page.window,
          "send(bytesOf('" + std::string(bytes.kind) + "', " + std::to_string(bytes.size) + "), '" + wrapper + "')", 120s);
      EXPECT_EQ(result["status"], 200) << result.dump();
      EXPECT_EQ(result["sent"]["bytes"], bytes.size);
      EXPECT_EQ(result["received"], result["sent"]);
    }
  }
  // The backend's own log agrees for the bodies sent as they are.
  int logged = 0;
  for (const auto& entry : read_request_log(page.backend->log)) {
    if (entry.value("path", std::string()) != "/upload") continue;
    ++logged;
    EXPECT_EQ(entry["token_ok"], true);
  }
  EXPECT_EQ(logged, static_cast<int>(std::size(table)) * 3);
  // The bodies went one after the other, and each crossed the pipe once: the room they took at
  // most is the largest body with its multipart framing, never that body twice.
  const std::size_t largest = 50 * 1024 * 1024;
  EXPECT_GE(page.record.upload_budget.peak(), largest);
  EXPECT_LT(page.record.upload_budget.peak(), largest + 64 * 1024);
}

// The stand-in's /bench/body answer of `bytes` bytes (the letters a to z over and over) is
// fetched; resolves to its status, its size and whether its SHA-256 is that of the expected
// bytes, or to its status and text when it is no 200.
constexpr const char* kDownloadScript = R"JS(
(async (bytes) => {
  const answer = await fetch('/bench/body?bytes=' + bytes);
  const got = new Uint8Array(await answer.arrayBuffer());
  if (answer.status !== 200) return {status: answer.status, text: new TextDecoder().decode(got)};
  const expected = new Uint8Array(bytes);
  for (let i = 0; i < bytes; ++i) expected[i] = 97 + i % 26;
  return {status: answer.status, bytes: got.byteLength, same: await hex(got) === await hex(expected)};
})
)JS";

// The largest body each way crosses the transport byte for byte in the pipe's binary mode;
// one byte more is refused (an answer with the error response, an upload with the shell's own
// text) and never reaches the backend.
TEST(TransportBodies, TheLargestBodyCrossesEachWayAndOneMoreByteIsRefused) {
  TenantPage page;
  ASSERT_EQ(page.harness.eval(*page.window, kUploadScript), "ready");
  const auto largest = std::to_string(kMaxTransportBody);
  const auto over = std::to_string(kMaxTransportBody + 1);

  const json down = page.harness.eval(*page.window, std::string(kDownloadScript) + "(" + largest + ")", 300s);
  EXPECT_EQ(down["status"], 200) << down.dump();
  EXPECT_EQ(down["bytes"], kMaxTransportBody);
  EXPECT_EQ(down["same"], true);

  const json up = page.harness.eval(*page.window, "send(bytesOf('random', " + largest + "), 'ArrayBuffer')", 300s);
  EXPECT_EQ(up["status"], 200) << up.dump();
  EXPECT_EQ(up["sent"]["bytes"], kMaxTransportBody);
  EXPECT_EQ(up["received"], up["sent"]);

  const bool first_failure = !transport_failed(page.record);
  const json down_over = page.harness.eval(*page.window, std::string(kDownloadScript) + "(" + over + ")", 300s);
  EXPECT_EQ(down_over["status"], kErrorResponseStatus);
  EXPECT_EQ(down_over["text"], kErrorResponseBody);
  if (first_failure) {
    EXPECT_EQ(take_transport_failure_text(page.record), kResponseTooLarge);
  }

  const json up_over = page.harness.eval(
      *page.window,
      "fetch('/upload?zu-gross', {method: 'POST', body: new Uint8Array(" + over +
          ")}).then(async answer => ({status: answer.status, text: await answer.text()}))",
      300s);
  // Refused by the shell before a byte of it is forwarded, with a text that says why.
  EXPECT_EQ(up_over["status"], 413);
  EXPECT_EQ(up_over["text"], webview::devtools::kUploadTooLarge);
  for (const auto& entry : read_request_log(page.backend->log)) {
    EXPECT_EQ(entry.value("path", std::string()).find("zu-gross"), std::string::npos) << entry.dump();
  }
}

// A field of this process's status in kB ("VmHWM", "VmRSS"); -1 when it cannot be read.
long long own_status_kb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atoll(line.c_str() + field.size() + 1);
  }
  return -1;
}

// Downloads of /bench/body and uploads to /upload of the same random bytes, all at once; each
// download checked byte for byte as it arrives, each upload by the size and SHA-256 the backend
// reports. Resolves to the way, status, size and whether the bytes are whole of each.
constexpr const char* kBodiesAtOnce = R"JS(
(async (bytes, downloads, uploads) => {
  const data = bytesOf('random', uploads > 0 ? bytes : 0);
  const sha256 = await hex(data);
  const down = Array.from({length: downloads}, async (_, n) => {
    const answer = await fetch('/bench/body?bytes=' + bytes + '&n=' + n);
    const got = new Uint8Array(await answer.arrayBuffer());
    let wrong = 0;
    for (let i = 0; i < got.length; ++i) if (got[i] !== 97 + i % 26) ++wrong;
    return {way: 'down', status: answer.status, bytes: got.byteLength, whole: wrong === 0};
  });
  const up = Array.from({length: uploads}, async (_, n) => {
    const answer = await fetch('/upload?n=' + n, {method: 'POST', body: data});
    const page = new DOMParser().parseFromString(await answer.text(), 'text/html');
    return {way: 'up', status: answer.status, bytes: Number(page.querySelector('#body-bytes')?.textContent ?? -1),
            whole: page.querySelector('#body-sha256')?.textContent === sha256};
  });
  return Promise.all([...down, ...up]);
})
)JS";

// More bodies at once than the transport's budget holds, downloads, uploads and both together:
// each waits for its turn and all arrive whole; the bodies held together, counted by the budget
// until the browser (a download) or the backend (an upload) has them, never pass it, and
// neither does this process's resident memory (the transport runs here, the browser and the
// backend in processes of their own) grow by much more. One page moves them all, one case after
// the other.
TEST(TransportBodies, BodiesBeyondTheBudgetWaitForTheirTurnAndAllArriveWhole) {
  struct Case {
    const char* name;
    int downloads;
    int uploads;
    long long allowed_beyond_budget;  // what the process's other memory may add meanwhile
  };
  constexpr long long kBytes = 200'000'000;
  constexpr long long kMiB = 1024 * 1024;
  // An upload is held by the browser's message as it is read and by the request until its
  // answer has come: one body more beside the budget. The budget's peak counts from the page's
  // start, not per case: the cases come with their downloads' bound growing, so that each case's
  // bound holds the peaks of those before it.
  const Case cases[] = {
      {"six uploads", 0, 6, kBytes + 128 * kMiB},
      {"three downloads and three uploads", 3, 3, kBytes + 128 * kMiB},
      {"six downloads", 6, 0, 128 * kMiB},
  };
  TenantPage page;
  ASSERT_EQ(page.harness.eval(*page.window, kUploadScript), "ready");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(kBytes * (c.downloads + c.uploads), static_cast<long long>(kTransportBodyBudget));
    {
      // The high-water mark starts at the resident memory of now.
      std::ofstream reset("/proc/self/clear_refs");
      reset << "5";
    }
    const long long before_kb = own_status_kb("VmRSS");
    ASSERT_GT(before_kb, 0);

    // A watch for a hang, not a measure: beside a full run's other tests six uploads of 200 MB
    // took over 300 s here (under 60 s alone).
    const json results = page.harness.eval(*page.window,
                                           std::string(kBodiesAtOnce) + "(" + std::to_string(kBytes) + ", " +
                                               std::to_string(c.downloads) + ", " + std::to_string(c.uploads) + ")",
                                           560s);
    const long long peak_kb = own_status_kb("VmHWM");
    ASSERT_EQ(results.size(), static_cast<std::size_t>(c.downloads + c.uploads)) << results.dump();
    for (const auto& result : results) {
      EXPECT_EQ(result["status"], 200) << result.dump();
      EXPECT_EQ(result["bytes"], kBytes) << result.dump();
      EXPECT_EQ(result["whole"], true) << result.dump();
    }
    EXPECT_LE(page.record.body_budget.peak(), kTransportBodyBudget);
    EXPECT_LE(page.record.upload_budget.peak(), kTransportUploadBudget);
    // Downloads flowed through their windows, never held whole; an upload is held whole; every
    // body was given back.
    if (c.downloads > 0) {
      EXPECT_GT(page.record.body_budget.peak(), 0u);
      EXPECT_LE(page.record.body_budget.peak(), static_cast<std::size_t>(c.downloads) * (kStreamWindow + kSmallHolding));
    }
    if (c.uploads > 0) {
      EXPECT_GE(page.record.upload_budget.peak(), static_cast<std::size_t>(kBytes));
    }
    EXPECT_TRUE(wait_until(
        [&] { return page.record.body_budget.held() == 0 && page.record.upload_budget.held() == 0; }, 30s));
    const long long growth_bytes = (peak_kb - before_kb) * 1024;
    EXPECT_LE(growth_bytes, static_cast<long long>(kTransportBodyBudget + kTransportUploadBudget) + c.allowed_beyond_budget)
        << "peak " << peak_kb << " kB, before " << before_kb << " kB";
  }
}

// Fetches path and reads its answer whole, checking the bytes of /bench/body; resolves to what
// the page learns of the answer: its status, phrase, address, headers, the cookies the page
// sees afterwards, and the addresses the page's resource timing names.
constexpr const char* kAnswerAsThePageSeesIt = R"JS(
(async (path) => {
  performance.clearResourceTimings();
  const answer = await fetch(path);
  const got = new Uint8Array(await answer.arrayBuffer());
  let wrong = 0;
  for (let i = 0; i < got.length; ++i) if (got[i] !== 97 + i % 26) ++wrong;
  await new Promise(r => setTimeout(r, 100));  // the resource timing entry comes after the body
  return {status: answer.status, phrase: answer.statusText, url: answer.url, redirected: answer.redirected,
          type: answer.type, contentType: answer.headers.get('content-type'),
          mark: answer.headers.get('x-belvanto-marke'), bytes: got.length, whole: wrong === 0,
          cookie: document.cookie, entries: performance.getEntriesByType('resource').map(e => e.name)};
})
)JS";

// A large answer, which goes to the browser beside the pipe, reaches the page exactly as a
// small one: status, phrase, headers and cookies, and the page's own address. Nothing the page
// can read (the answer's address, its resource timing) names another address.
TEST(TransportBodies, ALargeAnswerReachesThePageAsASmallOneDoes) {
  struct Case {
    const char* name;
    int status;
    const char* cookie;  // set by the answer, or empty
  };
  const Case cases[] = {
      {"plain", 200, ""},
      {"a status of its own", 203, ""},
      {"not found", 404, ""},
      {"setting a cookie", 200, "keks"},
  };
  const long long sizes[] = {1'000, 3'000'000, static_cast<long long>(kMaxTransportBody)};
  TenantPage page;
  const std::string origin = tenant_app_origin("M1");
  int n = 0;
  for (const Case& c : cases) {
    json small;
    for (const long long bytes : sizes) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(bytes) + " bytes");
      const std::string mark = "m" + std::to_string(++n);
      std::string path = "/bench/body?bytes=" + std::to_string(bytes) + "&status=" + std::to_string(c.status) + "&marke=" + mark;
      if (*c.cookie != '\0') path += "&keks=" + std::string(c.cookie) + std::to_string(n);
      const json seen = page.harness.eval(*page.window, std::string(kAnswerAsThePageSeesIt) + "(" + json(path).dump() + ")", 120s);
      EXPECT_EQ(seen["status"], c.status) << seen.dump();
      EXPECT_EQ(seen["url"], origin + path);
      EXPECT_EQ(seen["redirected"], false);
      EXPECT_EQ(seen["type"], "basic");
      EXPECT_EQ(seen["contentType"], "application/octet-stream");
      EXPECT_EQ(seen["mark"], mark);
      EXPECT_EQ(seen["bytes"], bytes);
      EXPECT_EQ(seen["whole"], true);
      if (*c.cookie != '\0') {
        EXPECT_NE(seen["cookie"].get<std::string>().find(c.cookie + std::to_string(n) + "=gesetzt"), std::string::npos)
            << seen["cookie"];
      }
      // The page's resource timing names the fetch once, at the page's own address, and
      // nothing at any other (the page's own icon may come beside it).
      EXPECT_EQ(std::count(seen["entries"].begin(), seen["entries"].end(), json(origin + path)), 1) << seen["entries"].dump();
      for (const auto& entry : seen["entries"]) {
        EXPECT_TRUE(entry.get<std::string>().starts_with(origin + "/")) << entry;
      }
      // The phrase, whatever the transport makes of it, is the small answer's.
      if (small.is_null()) {
        small = seen;
      } else {
        EXPECT_EQ(seen["phrase"], small["phrase"]);
      }
    }
  }
  // Every body was given back once the page had it.
  EXPECT_TRUE(wait_until([&] { return page.record.body_budget.held() == 0; }, 30s));
}

// A large answer goes on to the page as it arrives from the backend; one whose backend stops
// short of its length never reaches the page as whole: the page's request fails. The same answer
// sent whole arrives byte for byte, and the transport lets go of both.
TEST(TransportBodies, ALargeAnswerThatEndsShortFailsThePagesRequest) {
  TenantPage page;
  const json outcome = page.harness.eval(*page.window, R"JS(
(async () => Promise.all(['&kurz=1000', ''].map(async (cut) => {
  try {
    const answer = await fetch('/bench/body?bytes=30000000' + cut);
    const got = new Uint8Array(await answer.arrayBuffer());
    let wrong = 0;
    for (let i = 0; i < got.length; ++i) if (got[i] !== 97 + i % 26) ++wrong;
    return {status: answer.status, bytes: got.length, whole: wrong === 0};
  } catch (e) {
    return {failed: String(e)};
  }
})))()
)JS", 120s);
  ASSERT_EQ(outcome.size(), 2u) << outcome.dump();
  const json& cut = outcome[0];
  EXPECT_TRUE(cut.contains("failed") || cut.value("status", 200) >= 500) << cut.dump();
  EXPECT_EQ(outcome[1], json({{"status", 200}, {"bytes", 30000000}, {"whole", true}}));
  EXPECT_TRUE(wait_until([&] { return page.record.body_budget.held() == 0; }, 30s)) << page.record.body_budget.held();
}

// The loopback ports this process listens on now: its own sockets in the listening state.
std::vector<std::uint16_t> own_listening_ports() {
  std::set<std::string> inodes;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code unreadable;
    const std::string target = std::filesystem::read_symlink(entry.path(), unreadable).string();
    if (target.starts_with("socket:[") && target.ends_with(']')) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<std::uint16_t> ports;
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state != "0A" || !local.starts_with("0100007F:") || !inodes.contains(inode)) continue;
    ports.push_back(static_cast<std::uint16_t>(std::stoul(local.substr(9), nullptr, 16)));
  }
  return ports;
}

// The ports the browsers this process started (through its guard, whose children they are) were
// told to count as public addresses: the body relay's, read from their command lines.
std::vector<std::uint16_t> ports_made_public_for_browsers() {
  constexpr std::string_view kSwitch = "--ip-address-space-overrides=127.0.0.1:";
  std::vector<std::uint16_t> ports;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    std::ifstream stat(entry.path() / "stat");
    std::string pid, name, state, ppid;
    // The name is in parentheses and may hold blanks: the fields after its closing one count.
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    rest >> state >> ppid;
    if (parent_of(std::stoi(ppid)) != ::getpid()) continue;
    std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(cmdline, arg, '\0')) {
      if (arg.starts_with(kSwitch)) ports.push_back(static_cast<std::uint16_t>(std::stoul(arg.substr(kSwitch.size()))));
    }
  }
  return ports;
}

// A local process that floods the transport's listener with connections that never ask (or
// ask slowly, or wrongly) makes no large answer fail: six fetched at once while it floods all
// arrive whole.
TEST(TransportBodies, AFloodOfConnectionsToTheBodyRoadMakesNoLargeAnswerFail) {
  TenantPage page;
  // The relay listens from the browser's start on, at the one port the browser counts as public.
  const auto relay_ports = ports_made_public_for_browsers();
  ASSERT_EQ(relay_ports.size(), 1u);
  const auto listening = own_listening_ports();
  ASSERT_NE(std::find(listening.begin(), listening.end(), relay_ports.front()), listening.end());
  constexpr const char* kLargeAnswers = R"JS(
(async (bytes, count) => Promise.all(Array.from({length: count}, async (_, n) => {
  try {
    const answer = await fetch('/bench/body?bytes=' + bytes + '&n=' + n);
    const got = new Uint8Array(await answer.arrayBuffer());
    let wrong = 0;
    for (let i = 0; i < got.length; ++i) if (got[i] !== 97 + i % 26) ++wrong;
    return {status: answer.status, bytes: got.length, whole: wrong === 0};
  } catch (e) {
    return {failed: String(e)};
  }
})))
)JS";
  // One large answer first: the road is in use.
  const json first = page.harness.eval(*page.window, std::string(kLargeAnswers) + "(2000000, 1)", 60s);
  ASSERT_EQ(first, json::array({{{"status", 200}, {"bytes", 2000000}, {"whole", true}}}));

  const std::size_t bound = webview::devtools::BodyRelay::watched_at_most();
  ConnectionFlood flood([&relay_ports] { return relay_ports; }, bound, 2);
  // More connections that never ask than the road watches at once.
  ASSERT_TRUE(wait_until([&] { return flood.made() >= 2 * bound; }, 60s)) << flood.made() << " connections";

  constexpr int kAnswers = 6;
  constexpr int kBytes = 20000000;
  const json answers = page.harness.eval(
      *page.window, std::string(kLargeAnswers) + "(" + std::to_string(kBytes) + ", " + std::to_string(kAnswers) + ")", 200s);
  const std::size_t made = flood.made();
  flood.stop();
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kAnswers)) << answers.dump();
  for (const auto& answer : answers) EXPECT_EQ(answer, json({{"status", 200}, {"bytes", kBytes}, {"whole", true}}));
  EXPECT_GT(made, 2 * bound) << "connections of the flood";
  EXPECT_TRUE(wait_until([&] { return page.record.body_budget.held() == 0; }, 30s)) << page.record.body_budget.held();
}

// Chosen files posted in forms, as the user picks them: each file part counts in the upload
// budget from before it is read until the backend has it, the files arrive byte for byte, and a
// body whose files would pass the largest body is refused before they are read.
struct ChosenFilesCase {
  const char* name;
  std::vector<std::vector<long long>> forms;  // per form, the sizes of the files chosen in its one input
  bool arrives;
  bool links = false;  // each chosen path is a symbolic link to the file
  // All but the room of their framing is held until every upload waits for its files' room; then
  // it is free for all of them at once.
  bool wait_together = false;
};

class ChosenFiles : public testing::TestWithParam<ChosenFilesCase> {};

TEST_P(ChosenFiles, ArriveWholeAndCountInTheUploadBudget) {
  constexpr long long kMB = 1'000'000;
  const ChosenFilesCase& c = GetParam();
  {
    TempDir files;
    std::deque<std::vector<std::string>> choices;
    long long largest_file = 0;
    int count = 0;
    for (const auto& sizes : c.forms) {
      std::vector<std::string> paths;
      for (const long long size : sizes) {
        const auto path = files.path() / ("Beleg " + std::to_string(++count) + ".bin");
        const auto target = c.links ? files.path() / ("Ziel " + std::to_string(count) + ".daten") : path;
        {
          std::ofstream out(target, std::ios::binary);
          std::string piece(1 << 20, '\0');
          for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((i * 7 + count) % 251);
          for (long long at = 0; at < size; at += static_cast<long long>(piece.size())) {
            out.write(piece.data(), static_cast<std::streamsize>(std::min<long long>(piece.size(), size - at)));
          }
        }
        if (c.links) std::filesystem::create_symlink(target, path);
        paths.push_back(path.string());
        largest_file = std::max(largest_file, size);
      }
      choices.push_back(paths);
    }
    std::mutex mutex;
    platform::set_open_dialog_hook([&](const platform::OpenDialogRequest&) -> std::optional<std::vector<std::string>> {
      std::lock_guard lock(mutex);
      if (choices.empty()) return std::nullopt;
      auto next = choices.front();
      choices.pop_front();
      return next;
    });
    struct Unhook {
      ~Unhook() { platform::set_open_dialog_hook({}); }
    } unhook;

    TenantPage page;
    ASSERT_EQ(page.harness.eval(*page.window, kUploadScript), "ready");
    // One form each, with an input that takes several files, chosen one input after the other.
    for (std::size_t f = 0; f < c.forms.size(); ++f) {
      EXPECT_EQ(page.harness.eval(*page.window,
                                  "(async () => { const f = document.createElement('form'); f.id = 'f" + std::to_string(f) +
                                      "'; f.innerHTML = '<input type=file name=datei multiple>'; document.body.append(f); "
                                      "const i = f.querySelector('input'); await new Promise(r => { "
                                      "i.addEventListener('change', () => r(), {once: true}); i.click(); }); "
                                      "return i.files.length; })()",
                                  30s),
                c.forms[f].size());
    }
    ByteLease hold;
    if (c.wait_together) hold = page.record.upload_budget.take(kTransportUploadBudget - static_cast<std::size_t>(kMB));
    ASSERT_EQ(page.harness.eval(*page.window, R"JS(
window.uploads = (async (forms) => Promise.all(Array.from({length: forms}, async (_, f) => {
  const form = document.getElementById('f' + f);
  const chosen = [];
  for (const file of form.querySelector('input').files) {
    chosen.push({bytes: file.size, sha256: await hex(await file.arrayBuffer())});
  }
  try {
    const answer = await fetch('/upload?form=' + f, {method: 'POST', body: new FormData(form)});
    const page = new DOMParser().parseFromString(await answer.text(), 'text/html');
    const parts = Array.from(page.querySelectorAll('.teil[data-name="datei"]'),
                             p => ({bytes: Number(p.dataset.bytes), sha256: p.dataset.sha256}));
    return {status: answer.status, chosen, parts};
  } catch (e) {
    return {failed: String(e), chosen};
  }
})))
)JS" + std::string("(") + std::to_string(c.forms.size()) + "); 'started'"),
              "started");
    if (c.wait_together) {
      ASSERT_TRUE(wait_until([&] { return page.record.upload_budget.waiting() >= c.forms.size(); }, 120s))
          << "the uploads never all waited";
      hold = ByteLease();
    }
    // A watch for a hang: uploads that wait on each other never end.
    const json results = page.harness.eval(*page.window, "window.uploads", 240s);
    ASSERT_EQ(results.size(), c.forms.size()) << results.dump().substr(0, 2000);
    for (const auto& result : results) {
      if (c.arrives) {
        EXPECT_EQ(result.value("status", 0), 200) << result.dump();
        EXPECT_EQ(result["parts"], result["chosen"]) << result.dump();
      } else {
        // The page's request failed, or the shell answered with an error of its own: the
        // backend took no file part.
        const bool failed = result.contains("failed") || result.value("status", 200) >= 400;
        EXPECT_TRUE(failed) << result.dump();
        EXPECT_TRUE(result.value("parts", json::array()).empty()) << result.dump();
      }
    }
    const std::size_t peak = page.record.upload_budget.peak();
    EXPECT_LE(peak, kTransportUploadBudget);
    if (c.arrives) {
      // Each file was held from its reading until the backend had it.
      EXPECT_GE(peak, static_cast<std::size_t>(largest_file));
    } else {
      // A body whose files would make it too large was refused before a byte of them was read
      // or counted: only the message's own bytes counted.
      EXPECT_LE(peak, static_cast<std::size_t>(kMB)) << peak;
    }
    EXPECT_TRUE(wait_until([&] { return page.record.upload_budget.held() == 0; }, 30s)) << page.record.upload_budget.held();
  }
}

INSTANTIATE_TEST_SUITE_P(
    TransportBodies, ChosenFiles,
    testing::Values(
        ChosenFilesCase{"OneFileOf200MB", {{200'000'000}}, true},
        ChosenFilesCase{"TwoFilesOf100MBInOneInput", {{100'000'000, 100'000'000}}, true},
        ChosenFilesCase{"ThreeFilesOf200MBEachInAFormOfItsOwnSentAtOnce", {{200'000'000}, {200'000'000}, {200'000'000}}, true},
        ChosenFilesCase{"AFileOneByteLargerThanTheLargestBody", {{static_cast<long long>(kMaxTransportBody) + 1}}, false},
        ChosenFilesCase{"TwoFilesOf150MBInOneInputTogetherLargerThanTheLargestBody", {{150'000'000, 150'000'000}}, false},
        // Each upload takes its whole room at once: two of two files each never wait on each
        // other, and one of 10 MB beside them arrives too.
        ChosenFilesCase{"TwoUploadsOfTwoFilesOf100MBAtOnceAndOneOf10MB",
                        {{100'000'000, 100'000'000}, {100'000'000, 100'000'000}, {10'000'000}}, true, false, true},
        ChosenFilesCase{"LinksChosenAsFilesArriveAsTheFilesTheyLeadTo", {{3'000'000, 20'000'000}}, true, true}),
    [](const testing::TestParamInfo<ChosenFilesCase>& info) { return std::string(info.param.name); });

// An upload that waits for its room in the budget, as the page's bytes, a chosen file sent by
// script and a chosen file in a form the page navigates with. While it waits, the shell opens
// another window (the UI thread waits for the browser's answers) whose page loads, and the first
// page still answers scripts; once room is free, the upload arrives whole.
struct WaitingUploadCase {
  const char* name;
  const char* how;  // "bytes", "file" or "form"
};

class WaitingUpload : public testing::TestWithParam<WaitingUploadCase> {};

TEST_P(WaitingUpload, HoldsUpNeitherAnotherWindowNorTheUiThreadAndArrivesOnceThereIsRoom) {
  constexpr long long kBytes = 8'000'000;
  const std::string how = GetParam().how;
  TempDir files;
  const auto file = files.path() / "Beleg.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::string piece(kBytes, '\0');
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((i * 13 + 5) % 253);
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  }
  platform::set_open_dialog_hook(
      [&](const platform::OpenDialogRequest&) -> std::optional<std::vector<std::string>> { return std::vector{file.string()}; });
  struct Unhook {
    ~Unhook() { platform::set_open_dialog_hook({}); }
  } unhook;

  TenantPage page;
  ASSERT_EQ(page.harness.eval(*page.window, kUploadScript), "ready");
  std::string chosen_sha256;
  if (how != "bytes") {
    chosen_sha256 = page.harness.eval(*page.window, R"JS(
(async () => {
  const f = document.createElement('form');
  f.id = 'f'; f.method = 'post'; f.action = '/upload'; f.enctype = 'multipart/form-data';
  f.innerHTML = '<input type=file name=datei>';
  document.body.append(f);
  const i = f.querySelector('input');
  await new Promise(r => { i.addEventListener('change', () => r(), {once: true}); i.click(); });
  return hex(await i.files[0].arrayBuffer());
})()
)JS", 30s).get<std::string>();
  }

  // A second window of the tenant, before the upload.
  const std::string origin = tenant_app_origin("M1");
  auto second = page.harness.build(page_window("zweites", "about:blank"));
  ASSERT_TRUE(attach_web_transport(page.harness.app(), page.record, *second, page.backend->instance));

  // Every byte of the upload budget is held: the upload must wait.
  ByteLease hold = page.record.upload_budget.take(kTransportUploadBudget);
  if (how == "bytes") {
    // Sent after the script's answer: while the pipe's reader waits in memory for room, no
    // message of the browser behind the body reaches the shell, the script's answer included.
    ASSERT_EQ(page.harness.eval(*page.window, "setTimeout(() => { window.pending = send(bytesOf('random', " +
                                                  std::to_string(kBytes) + "), 'ArrayBuffer'); }, 100); 'started'"),
              "started");
  } else if (how == "file") {
    ASSERT_EQ(page.harness.eval(*page.window, R"JS(
window.pending = fetch('/upload', {method: 'POST', body: new FormData(document.getElementById('f'))})
  .then(a => a.text()).then(t => {
    const p = new DOMParser().parseFromString(t, 'text/html').querySelector('.teil[data-name="datei"]');
    return {bytes: p ? Number(p.dataset.bytes) : -1, sha256: p ? p.dataset.sha256 : ''};
  });
'started'
)JS"),
              "started");
  } else {
    ASSERT_EQ(page.harness.eval(*page.window, "document.getElementById('f').submit(); 'started'"), "started");
  }
  ASSERT_TRUE(wait_until([&] { return page.record.upload_budget.waiting() >= 1; }, 60s)) << "the upload never waited";

  // Meanwhile the second window loads its tenant page, the UI thread makes a third window
  // (opened from the second, whose page stays where it is), and the first page answers a script
  // (unless it is leaving with the form).
  static_cast<void>(second->navigate(origin + "/"));
  EXPECT_TRUE(eventually([&] { return page.harness.loaded(*second, "location.origin === " + json(origin).dump()); }, 30s));
  auto third = page.harness.build(page_window("drittes", "about:blank"));
  EXPECT_TRUE(eventually([&] { return page.harness.loaded(*third); }, 30s));
  if (how != "form") {
    EXPECT_EQ(page.harness.eval(*page.window, "6 * 7"), 42);
  }
  EXPECT_GE(page.record.upload_budget.waiting(), 1u) << "the upload stopped waiting before the room was free";

  hold = ByteLease();
  if (how == "form") {
    ASSERT_TRUE(eventually([&] { return page.harness.loaded(*page.window, "location.pathname === '/upload'"); }, 120s));
    const json part = page.harness.eval(*page.window, R"JS(
(() => { const p = document.querySelector('.teil[data-name="datei"]');
         return {bytes: p ? Number(p.dataset.bytes) : -1, sha256: p ? p.dataset.sha256 : ''}; })()
)JS");
    EXPECT_EQ(part, json({{"bytes", kBytes}, {"sha256", chosen_sha256}}));
  } else if (how == "file") {
    EXPECT_EQ(page.harness.eval(*page.window, "window.pending", 120s), json({{"bytes", kBytes}, {"sha256", chosen_sha256}}));
  } else {
    const json result = page.harness.eval(*page.window, "window.pending", 120s);
    EXPECT_EQ(result["status"], 200) << result.dump();
    EXPECT_EQ(result["received"], result["sent"]) << result.dump();
  }
  EXPECT_LE(page.record.upload_budget.peak(), kTransportUploadBudget);
  EXPECT_TRUE(wait_until([&] { return page.record.upload_budget.held() == 0; }, 30s)) << page.record.upload_budget.held();
}

INSTANTIATE_TEST_SUITE_P(TransportBodies, WaitingUpload,
                         testing::Values(WaitingUploadCase{"ThePagesBytes", "bytes"}, WaitingUploadCase{"AChosenFileSentByScript", "file"},
                                         WaitingUploadCase{"AChosenFileInAFormThePageNavigatesWith", "form"}),
                         [](const testing::TestParamInfo<WaitingUploadCase>& info) { return std::string(info.param.name); });

// A folder for scratch files that takes no bytes: as root a small file system in memory filled
// to the brim, otherwise a folder the user may not write in. Its path is empty when neither can
// be had (root where nothing may be mounted).
class ScratchFolderWithoutRoom {
 public:
  ScratchFolderWithoutRoom() {
    const auto folder = dir_.path() / "voll";
    std::filesystem::create_directory(folder);
    if (::geteuid() != 0) {
      std::filesystem::permissions(folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
      path_ = folder;
      cause_ = "keine Schreibrechte im Ordner für temporäre Dateien";
      return;
    }
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k,mode=0777") != 0) return;
    mounted_ = folder;
    {
      std::ofstream fill(folder / "fuellung", std::ios::binary);
      const std::string piece(4096, 'x');
      for (int i = 0; i < 64 && fill; ++i) fill.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
    path_ = folder;
    cause_ = "kein Platz im Ordner für temporäre Dateien";
  }
  ~ScratchFolderWithoutRoom() {
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
    if (!path_.empty() && mounted_.empty()) std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
  }
  const std::filesystem::path& path() const { return path_; }
  const std::string& cause() const { return cause_; }

 private:
  TempDir dir_;
  std::filesystem::path path_;
  std::filesystem::path mounted_;
  std::string cause_;
};

// An upload whose room is not free while no scratch file can take its bytes: the page's own
// bytes wait in memory until there is room and arrive whole; a chosen file whose body holds room
// already (it never waits while it holds any) is refused at once with a text that names the
// cause, instead of the transport's error page.
struct ScratchCase {
  const char* name;
  const char* how;  // "bytes" or "file"
};

class ScratchFolderFull : public testing::TestWithParam<ScratchCase> {};

TEST_P(ScratchFolderFull, AnUploadWaitsInMemoryOrFailsWithItsCause) {
  constexpr long long kBytes = 8'000'000;
  const std::string how = GetParam().how;
  TempDir files;
  const auto file = files.path() / "Beleg.bin";
  {
    std::ofstream out(file, std::ios::binary);
    const std::string piece(kBytes, 'b');
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  }
  platform::set_open_dialog_hook(
      [&](const platform::OpenDialogRequest&) -> std::optional<std::vector<std::string>> { return std::vector{file.string()}; });
  struct Unhook {
    ~Unhook() { platform::set_open_dialog_hook({}); }
  } unhook;
  ScratchFolderWithoutRoom full;
  if (full.path().empty()) GTEST_SKIP() << "no folder without room to be had (root where nothing may be mounted)";

  TenantPage page;
  ASSERT_EQ(page.harness.eval(*page.window, kUploadScript), "ready");
  if (how == "file") {
    ASSERT_EQ(page.harness.eval(*page.window, R"JS(
(async () => {
  const f = document.createElement('form');
  f.id = 'f';
  f.innerHTML = '<input type=file name=datei>';
  document.body.append(f);
  const i = f.querySelector('input');
  await new Promise(r => { i.addEventListener('change', () => r(), {once: true}); i.click(); });
  return i.files.length;
})()
)JS", 30s), 1);
  }
  // Set once the browser runs: its own temporary files stay where they were.
  ScopedEnv scratch("TMPDIR", full.path().c_str());
  // The message's framing finds room, the file does not: the body then holds room and never
  // waits for more. The page's bytes find none at all.
  ByteLease hold = page.record.upload_budget.take(how == "file" ? kTransportUploadBudget - 1'000'000 : kTransportUploadBudget);
  if (how == "bytes") {
    // Sent after the script's answer: while the pipe's reader waits in memory for room, no
    // message of the browser behind the body reaches the shell, the script's answer included.
    ASSERT_EQ(page.harness.eval(*page.window, "setTimeout(() => { window.pending = send(bytesOf('random', " +
                                                  std::to_string(kBytes) + "), 'ArrayBuffer'); }, 100); 'started'"),
              "started");
    ASSERT_TRUE(wait_until([&] { return page.record.upload_budget.waiting() >= 1; }, 60s)) << "the upload never waited";
    hold = ByteLease();
    const json result = page.harness.eval(*page.window, "window.pending", 120s);
    EXPECT_EQ(result["status"], 200) << result.dump();
    EXPECT_EQ(result["received"], result["sent"]) << result.dump();
  } else {
    const json result = page.harness.eval(*page.window, R"JS(
fetch('/upload', {method: 'POST', body: new FormData(document.getElementById('f'))})
  .then(async a => ({status: a.status, text: await a.text()}))
)JS", 120s);
    hold = ByteLease();
    EXPECT_EQ(result.value("status", 0), 507) << result.dump();
    const std::string text = result.value("text", std::string());
    EXPECT_TRUE(text.starts_with(webview::devtools::kUploadNotStored)) << text;
    EXPECT_NE(text.find(full.cause()), std::string::npos) << text;
  }
  EXPECT_LE(page.record.upload_budget.peak(), kTransportUploadBudget);
  EXPECT_TRUE(wait_until([&] { return page.record.upload_budget.held() == 0; }, 30s)) << page.record.upload_budget.held();
}

INSTANTIATE_TEST_SUITE_P(TransportBodies, ScratchFolderFull,
                         testing::Values(ScratchCase{"ThePagesBytesWaitInMemory", "bytes"},
                                         ScratchCase{"AChosenFileBesideHeldRoomFailsWithItsCause", "file"}),
                         [](const testing::TestParamInfo<ScratchCase>& info) { return std::string(info.param.name); });

// The browser's own check of requests to local addresses closes such a connection before the
// upgrade is sent, and the shell's browsers send every connection but the body relay's to the
// relay as to a proxy; a browser started without either (another build, a policy) must not open
// the road either, so the test turns both off and lets only the transport's policy stand.
constexpr const char* kBrowserWithoutLocalNetworkCheck =
    "--headless=new --disable-features=Translate,MediaRouter,OptimizationHints,LocalNetworkAccessChecks,"
    "LocalNetworkAccessChecksWebSockets --no-proxy-server";

// Resolves to "open", "error", "refused" or "no answer" for a WebSocket to url opened from the
// given place: the page itself, a worker served by the backend, a worker from a blob: address,
// a data: frame or a srcdoc frame.
std::string websocket_from(const std::string& place, const std::string& url) {
  const std::string target = json(url).dump();
  const std::string in_document = "try { const s = new WebSocket(" + target +
                                  "); s.onopen = () => report('open'); s.onerror = () => report('error'); } "
                                  "catch (e) { report('refused'); }";
  const std::string worker_source = "onmessage = (e) => { try { const s = new WebSocket(e.data); s.onopen = () => "
                                    "postMessage('open'); s.onerror = () => postMessage('error'); } catch (x) { "
                                    "postMessage('refused'); } };";
  std::string body;
  if (place == "page") {
    body = "const report = done; " + in_document;
  } else if (place == "worker" || place == "blob worker") {
    const std::string source = place == "worker" ? "'/kanal-arbeiter.js'"
                                                 : "URL.createObjectURL(new Blob([" + json(worker_source).dump() +
                                                       "], {type: 'text/javascript'}))";
    body = "const w = new Worker(" + source + "); w.onmessage = (e) => done(e.data); w.onerror = () => done('worker failed'); "
           "w.postMessage(" + target + ");";
  } else {
    const std::string frame_document = "<script>const report = (r) => parent.postMessage(r, '*'); " + in_document + "</script>";
    body = "onmessage = (e) => done(e.data); const f = document.createElement('iframe'); ";
    body += place == "data frame" ? "f.src = 'data:text/html,' + encodeURIComponent(" + json(frame_document).dump() + ");"
                                  : "f.srcdoc = " + json(frame_document).dump() + ";";
    body += " document.body.append(f);";
  }
  return "new Promise((done) => { setTimeout(() => done('no answer'), 5000); " + body + " })";
}

TEST(TransportBoundary, APagesWebSocketNeverReachesALoopbackListener) {
  ScopedEnv browser_args("BELVANTO_BROWSER_ARGS", kBrowserWithoutLocalNetworkCheck);
  TenantPage page;
  RecordingListener listener(INADDR_LOOPBACK);
  const std::string port = std::to_string(listener.port());
  struct Case {
    const char* place;
    std::string url;
  };
  const Case cases[] = {
      {"page", "ws://127.0.0.1:" + port + "/"},          {"page", "ws://localhost:" + port + "/kanal"},
      {"page", "wss://127.0.0.1:" + port + "/"},         {"page", "ws://[::ffff:127.0.0.1]:" + port + "/"},
      {"page", "ws://127.1:" + port + "/"},              {"worker", "ws://127.0.0.1:" + port + "/"},
      {"blob worker", "ws://127.0.0.1:" + port + "/"},   {"data frame", "ws://127.0.0.1:" + port + "/"},
      {"srcdoc frame", "ws://127.0.0.1:" + port + "/"},  {"page", "wss://" + tenant_app_origin("M1").substr(8) + "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.place) + " " + c.url);
    const json outcome = page.harness.eval(*page.window, websocket_from(c.place, c.url), 20s);
    EXPECT_TRUE(outcome == "error" || outcome == "refused") << outcome;
  }
  // The same upgrade from a window without the transport does arrive: the listener and the
  // browser would let it through. Connections are taken in order, so this one is the first.
  auto plain = page.harness.build(page_window("ohne-transport", "about:blank"));
  const json control = page.harness.eval(*plain, websocket_from("page", "ws://127.0.0.1:" + port + "/kontrolle"), 20s);
  EXPECT_TRUE(control == "error" || control == "open") << control;
  ASSERT_TRUE(eventually([&] { return !listener.received().empty(); }));
  const auto received = listener.received();
  ASSERT_EQ(received.size(), 1u) << received.front().substr(0, 200);
  EXPECT_EQ(listener.connections(), 1u);
  EXPECT_EQ(received.front().rfind("GET /kontrolle HTTP/1.1\r\n", 0), 0u) << received.front();
  EXPECT_NE(received.front().find("Upgrade: websocket"), std::string::npos) << received.front();
}

// A form posted to the tenant's origin from a frame of another origin is refused by the
// transport as a cross-site request; the page's own post reaches the backend.
TEST(TransportBoundary, AFormPostFromAForeignFrameIsRefusedAndThePagesOwnPostPasses) {
  TenantPage page;
  const std::string origin = tenant_app_origin("M1");
  constexpr const char* kForeignSite = "https://fremd.example";
  const std::string form = "<form method=post action='" + origin +
                           "/formular' target=_top><input name=name value=fremd></form>"
                           "<script>setTimeout(() => document.forms[0].submit(), 50)</script>";
  // What the transport makes of each post the page sends to the tenant's origin, judged by the
  // same reading on the same request.
  std::mutex mutex;
  std::vector<std::string> verdicts;
  page.harness.handle_requests(*page.window, [&](webview::WebView&, const std::shared_ptr<webview::WebResourceRequestedEventArgs>& args) {
    auto request = *args->request();
    const std::string uri = request->uri().value();
    if (uri.rfind(kForeignSite, 0) == 0) {
      args->put_response(respond(200, "Content-Type: text/html; charset=utf-8\r\n", form));
      return webview::kSOk;
    }
    if (strip_app_origin(uri, "M1") && request->method().value() == "POST") {
      auto read = read_webview_request(*request, uri, page.backend->instance);
      std::lock_guard lock(mutex);
      verdicts.push_back(read ? std::string("weitergeleitet") : read.error().text);
    }
    return webview::kSOk;
  });
  struct Case {
    const char* frame;
    std::string script;
    bool refused;
  };
  const std::string insert = "const f = document.createElement('iframe'); ";
  const Case cases[] = {
      {"frame of another site", insert + "f.src = '" + kForeignSite + "/seite'; document.body.append(f);", true},
      {"data: frame", insert + "f.src = 'data:text/html,' + encodeURIComponent(" + json(form).dump() + "); document.body.append(f);",
       true},
      {"sandboxed frame", insert + "f.sandbox = 'allow-scripts allow-forms allow-top-navigation'; f.srcdoc = " + json(form).dump() +
                              "; document.body.append(f);",
       true},
      {"the page itself", "document.body.insertAdjacentHTML('beforeend', " + json(form).dump() +
                              "); document.forms[document.forms.length - 1].submit();",
       false},
  };
  const auto shown = [&]() -> json {
    try {
      return page.harness.eval(*page.window,
                               "location.pathname === '/formular' && document.readyState === 'complete' ? "
                               "{status: performance.getEntriesByType('navigation')[0].responseStatus, "
                               "text: document.body.innerText} : null");
    } catch (const std::exception&) {
      return nullptr;  // the page is between documents
    }
  };
  int forwarded = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    // The page may already show this address: the old document is marked, so that the case
    // runs in the new one only once that has loaded.
    static_cast<void>(page.harness.eval(*page.window, "window.belvantoOldDocument = true"));
    static_cast<void>(page.window->navigate(origin + "/"));
    ASSERT_TRUE(eventually([&] {
      try {
        return page.harness.eval(*page.window, "window.belvantoOldDocument ? '' : location.href + document.readyState") ==
               origin + "/complete";
      } catch (const std::exception&) {
        return false;
      }
    }));
    const std::size_t before = [&] {
      std::lock_guard lock(mutex);
      return verdicts.size();
    }();
    page.harness.eval(*page.window, "(() => { " + c.script + " return 1; })()");
    ASSERT_TRUE(eventually([&] { return !shown().is_null(); }));
    const json page_shown = shown();
    {
      std::lock_guard lock(mutex);
      ASSERT_EQ(verdicts.size(), before + 1);
      EXPECT_EQ(verdicts.back(), c.refused ? "Mandantenfremde Anfrage" : "weitergeleitet");
    }
    if (c.refused) {
      EXPECT_EQ(page_shown["status"], 502);
      EXPECT_EQ(page_shown["text"], "Die lokale Verbindung zum gewählten Mandanten ist fehlgeschlagen. Bitte die App neu starten.");
    } else {
      ++forwarded;
      EXPECT_EQ(page_shown["status"], 200);
      EXPECT_NE(page_shown["text"].get<std::string>().find("Formular empfangen"), std::string::npos);
    }
  }
  int posted = 0;
  for (const auto& entry : read_request_log(page.backend->log)) {
    if (entry.value("path", std::string()) == "/formular" && entry.value("method", std::string()) == "POST") ++posted;
  }
  EXPECT_EQ(posted, forwarded);
}

}  // namespace
}  // namespace belvanto::test

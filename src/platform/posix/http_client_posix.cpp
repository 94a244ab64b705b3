// The exchange over libcurl, set up to behave like WinHTTP with cookies, redirects and
// authentication disabled: the request target goes out byte for byte, libcurl adds no
// headers of its own beyond Host, User-Agent and Content-Length, and the raw head of the
// final answer is checked before the first body byte is taken. Unlike WinHTTP, the body is not
// cut at its Content-Length: the request asks for "Connection: close", the body is read to the
// connection's end and held against the length the head declared.
#include <curl/curl.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/text.h"
#include "platform/http_client.h"

namespace belvanto::platform {

// Named, not anonymous: the loop's records hold its types.
namespace curl_exchange {

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

Win32Code winhttp_code(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT: return kWinHttpCannotConnect;
    case CURLE_OPERATION_TIMEDOUT: return kWinHttpTimeout;
    case CURLE_COULDNT_RESOLVE_HOST: return kWinHttpNameNotResolved;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: return kWinHttpConnectionError;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_CONTENT_ENCODING: return kWinHttpInvalidServerResponse;
    case CURLE_OUT_OF_MEMORY: return kErrorNotEnoughMemory;
    case CURLE_URL_MALFORMAT: return kWinHttpInvalidUrl;
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_UNKNOWN_OPTION: return kErrorInvalidParameter;
    default: return kWinHttpInternalError;
  }
}

std::unexpected<Error> call_failed(const char* function, Win32Code code) {
  return fail_at(function, Error(Error::Kind::win32, code));
}

// The bytes as UTF-8; every byte that does not begin a well-formed sequence becomes U+FFFD.
std::string as_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    const std::size_t length = lead < 0x80u ? 1 : (lead >> 5) == 0x6u ? 2 : (lead >> 4) == 0xEu ? 3 : (lead >> 3) == 0x1Eu ? 4 : 0;
    if (length != 0 && i + length <= bytes.size() && is_valid_utf8(bytes.substr(i, length))) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

bool starts_with_name(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  return std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(a) == lower(b);
  });
}

struct Transfer {
  explicit Transfer(const HttpExchange& e) : exchange(e), body(e.body_budget, e.max_body_bytes) {}
  const HttpExchange& exchange;
  void* handle = nullptr;  // the easy handle, for what it has sent
  std::unique_ptr<curl_slist, ListDeleter> list;
  std::string url;
  bool paused = false;  // the body's room is waited for
  std::string head;
  bool head_taken = false;
  std::optional<Error::Kind> stopped;
  AnswerBody body;
  std::optional<std::uint64_t> declared_length;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (t.head_taken) return length;  // trailers of a chunked answer: not part of the head
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) t.head.clear();  // a new answer (after an interim 1xx)
  t.head.append(line);
  if (line != "\r\n" && line != "\n") return length;
  const auto status = status_of_head(t.head);
  if (status && *status >= 100 && *status < 200) return length;  // interim: wait for the final head
  const std::string text = as_utf8(t.head);
  const std::size_t measured = text.empty() ? 0 : winhttp_head_size(text);
  if (measured == 0 || measured > t.exchange.max_head_bytes) {
    t.stopped = Error::Kind::head_size;
    return 0;
  }
  const auto declared = declared_body_length(text);
  if (!declared) {
    t.stopped = declared.error().kind;
    return 0;
  }
  t.declared_length = *declared;
  if (t.exchange.body_sent) {
    curl_off_t sent = 0;
    if (curl_easy_getinfo(t.handle, CURLINFO_SIZE_UPLOAD_T, &sent) == CURLE_OK &&
        static_cast<std::size_t>(sent) == t.exchange.body.size()) {
      t.exchange.body_sent();
    }
  }
  if (t.exchange.accept_head && !t.exchange.accept_head(text)) {
    t.stopped = Error::Kind::head_refused;
    return 0;
  }
  // The body's memory is taken (and held against the budget) once its length is known; an
  // answer without a body takes none.
  const bool bodyless = t.exchange.method == "HEAD" || (status && (*status == 204 || *status == 304));
  if (!bodyless) t.body.expect(*declared, t.exchange.body_stream);
  t.head = text;
  t.head_taken = true;
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  // More than the head declared: the rest is not waited for.
  if (t.declared_length && t.body.size() + length > *t.declared_length) {
    t.stopped = Error::Kind::body_length;
    return 0;
  }
  switch (t.body.offer(std::string_view(data, length))) {
    case AnswerBody::Offered::taken: return length;
    case AnswerBody::Offered::refused: t.stopped = Error::Kind::body_size; return 0;
    case AnswerBody::Offered::later:
      // libcurl keeps the bytes and hands them over again once the receipt goes on.
      t.paused = true;
      return CURL_WRITEFUNC_PAUSE;
  }
  return 0;
}

using Easy = std::unique_ptr<CURL, CurlDeleter>;

// libcurl takes at most one buffer per read of the socket, and sends at most one buffer of a
// body per turn of the loop (each turn a wait for the socket): a body of megabytes in WinHTTP's
// pieces of 64 KiB costs hundreds of turns. The receive buffer is only touched as far as bytes
// come, so a small answer costs no more with a large one; a body to send gets one as large as
// itself, up to libcurl's largest.
constexpr std::size_t kReceiveBuffer = std::size_t{1} << 20;
constexpr std::size_t kLargestSendBuffer = std::size_t{2} << 20;
constexpr std::size_t kSmallestSendBuffer = 16384;

Status global_init() {
  static std::once_flag global_init;
  static CURLcode global_result = CURLE_OK;
  std::call_once(global_init, [] { global_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global_result != CURLE_OK) return call_failed("curl_global_init", winhttp_code(global_result));
  return {};
}

// The easy handle of one exchange, set up and tied to its transfer.
Result<Easy> prepare(Transfer& transfer) {
  const HttpExchange& exchange = transfer.exchange;
  TRY(global_init());
  Easy curl(curl_easy_init());
  if (!curl) return call_failed("curl_easy_init", kErrorNotEnoughMemory);

  // The header lines; libcurl's own defaults (Accept, Content-Type of a form, Expect) are
  // suppressed unless the caller gave the header itself.
  auto& list = transfer.list;
  bool has_accept = false, has_content_type = false, has_expect = false, has_connection = false;
  const auto add = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return false;
    static_cast<void>(list.release());
    list.reset(grown);
    return true;
  };
  std::size_t start = 0;
  const std::string& block = exchange.header_block;
  while (start < block.size()) {
    auto end = block.find("\r\n", start);
    if (end == std::string::npos) end = block.size();
    std::string line = block.substr(start, end - start);
    start = end + 2;
    if (line.empty()) continue;
    has_accept = has_accept || starts_with_name(line, "accept");
    has_content_type = has_content_type || starts_with_name(line, "content-type");
    has_expect = has_expect || starts_with_name(line, "expect");
    has_connection = has_connection || starts_with_name(line, "connection");
    // libcurl sends "Name;" as a header with an empty value ("Name:" would remove it).
    const auto colon = line.find(':');
    if (colon != std::string::npos && line.find_first_not_of(" \t", colon + 1) == std::string::npos) {
      line = line.substr(0, colon) + ";";
    }
    if (!add(line)) return call_failed("curl_slist_append", kErrorNotEnoughMemory);
  }
  // The server ends the connection after its answer, so that the body is read to its real end.
  if ((!has_accept && !add("Accept:")) || (!has_content_type && !add("Content-Type:")) ||
      (!has_expect && !add("Expect:")) || (!has_connection && !add("Connection: close"))) {
    return call_failed("curl_slist_append", kErrorNotEnoughMemory);
  }

  transfer.handle = curl.get();
  transfer.url = "http://127.0.0.1:" + std::to_string(exchange.port) + "/";
  const std::string& url = transfer.url;
  const long receive_seconds = static_cast<long>(
      std::max<long long>(1, std::max(exchange.timeouts.send, exchange.timeouts.receive).count() / 1000));
  CURL* h = curl.get();
  const bool without_body = exchange.method == "HEAD";
  const bool send_body = !exchange.body.empty() || (exchange.method != "GET" && !without_body);
  CURLcode set = CURLE_OK;
  const auto opt = [&](auto option, auto value) {
    if (set == CURLE_OK) set = curl_easy_setopt(h, option, value);
  };
  opt(CURLOPT_URL, url.c_str());
  opt(CURLOPT_REQUEST_TARGET, exchange.target.c_str());
  opt(CURLOPT_CUSTOMREQUEST, exchange.method.c_str());
  opt(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  opt(CURLOPT_PROXY, "");
  opt(CURLOPT_NOPROXY, "*");
  opt(CURLOPT_FOLLOWLOCATION, 0L);
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_FORBID_REUSE, 1L);
  opt(CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
  opt(CURLOPT_USERAGENT, exchange.user_agent.c_str());
  opt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(exchange.timeouts.connect.count()));
  opt(CURLOPT_LOW_SPEED_LIMIT, 1L);
  opt(CURLOPT_LOW_SPEED_TIME, receive_seconds);
  opt(CURLOPT_BUFFERSIZE, static_cast<long>(std::max(exchange.read_piece, kReceiveBuffer)));
  opt(CURLOPT_HTTPHEADER, list.get());
  opt(CURLOPT_HEADERFUNCTION, &on_header);
  opt(CURLOPT_HEADERDATA, &transfer);
  opt(CURLOPT_WRITEFUNCTION, &on_body);
  opt(CURLOPT_WRITEDATA, &transfer);
  if (without_body) opt(CURLOPT_NOBODY, 1L);
  if (send_body) {
    opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(exchange.body.size()));
    opt(CURLOPT_UPLOAD_BUFFERSIZE,
        static_cast<long>(std::clamp(exchange.body.size(), kSmallestSendBuffer, kLargestSendBuffer)));
    // Never a null pointer: libcurl would then read the body from a callback.
    opt(CURLOPT_POSTFIELDS, exchange.body.empty() ? "" : exchange.body.data());
  }
  if (set != CURLE_OK) return call_failed("curl_easy_setopt", winhttp_code(set));
  return curl;
}

// What an exchange gives once libcurl has ended its transfer with `performed`.
Result<HttpAnswer> conclude(Transfer& transfer, CURL* h, CURLcode performed) {
  const bool without_body = transfer.exchange.method == "HEAD";
  if (transfer.stopped) return fail(Error(*transfer.stopped, 0));
  if (performed != CURLE_OK) return call_failed("curl_easy_perform", winhttp_code(performed));
  if (!transfer.head_taken) return fail(Error(Error::Kind::head_size, 0));

  long status = 0;
  if (const CURLcode info = curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status); info != CURLE_OK) {
    return call_failed("curl_easy_getinfo", winhttp_code(info));
  }
  // A connection that ended before the declared length is a broken one, as WinHTTP reports it.
  const bool bodyless = without_body || status == 204 || status == 304;
  if (!bodyless && transfer.declared_length && transfer.body.size() < *transfer.declared_length) {
    return call_failed("curl_easy_perform", kWinHttpConnectionError);
  }
  return HttpAnswer{static_cast<std::uint32_t>(status), std::move(transfer.head), transfer.body.take_bytes(),
                    transfer.body.take_lease()};
}

}  // namespace curl_exchange

using namespace curl_exchange;

// One thread drives every exchange through libcurl's multi interface. Other threads only hand
// it starts and resumes under the mutex and wake its wait; everything of libcurl but that wake
// happens on the thread.
struct HttpExchanges::Loop : std::enable_shared_from_this<Loop> {
  struct Running {
    Running(std::shared_ptr<const HttpExchange> e, Done d) : exchange(std::move(e)), transfer(*exchange), done(std::move(d)) {}
    std::shared_ptr<const HttpExchange> exchange;
    Transfer transfer;
    Easy easy;
    Done done;
  };

  ~Loop() {
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  // From any thread: the exchange `id` may go on.
  void resume(std::uint64_t id) {
    std::lock_guard lock(mutex);
    // A loop that is ending ends every exchange itself.
    if (stopping) return;
    resumed.push_back(id);
    curl_multi_wakeup(multi);
  }

  void run() {
    std::map<std::uint64_t, std::unique_ptr<Running>> running;
    std::map<CURL*, std::uint64_t> ids;
    const auto end = [&](std::uint64_t id, Result<HttpAnswer> result) {
      const auto found = running.find(id);
      std::unique_ptr<Running> ended = std::move(found->second);
      running.erase(found);
      if (ended->easy) {
        ids.erase(ended->easy.get());
        curl_multi_remove_handle(multi, ended->easy.get());
      }
      Done done = std::move(ended->done);
      ended.reset();  // the handle and the body's room go before the caller hears of the end
      done(std::move(result));
    };
    for (;;) {
      std::deque<std::pair<std::uint64_t, std::unique_ptr<Running>>> starts;
      std::vector<std::uint64_t> resumes;
      bool stop = false;
      {
        std::lock_guard lock(mutex);
        starts.swap(starting);
        resumes.swap(resumed);
        stop = stopping;
      }
      if (stop) {
        for (auto& [id, start] : starts) running.emplace(id, std::move(start));
        while (!running.empty()) end(running.begin()->first, call_failed("HttpExchanges", kWinHttpOperationCancelled));
        return;
      }
      for (auto& [id, start] : starts) {
        const std::uint64_t key = id;
        Running& r = *start;
        running.emplace(key, std::move(start));
        auto easy = prepare(r.transfer);
        if (!easy) {
          end(key, fail(std::move(easy).error()));
          continue;
        }
        // The body's room arrives on the thread that freed it; the exchange goes on here.
        r.transfer.body.wait_without_blocking([loop = weak_from_this(), key] {
          if (const auto alive = loop.lock()) alive->resume(key);
        });
        if (curl_multi_add_handle(multi, easy->get()) != CURLM_OK) {
          end(key, call_failed("curl_multi_add_handle", kWinHttpInternalError));
          continue;
        }
        r.easy = std::move(*easy);
        ids.emplace(r.easy.get(), key);
      }
      for (const std::uint64_t id : resumes) {
        const auto found = running.find(id);
        if (found == running.end() || !found->second->transfer.paused) continue;
        found->second->transfer.paused = false;
        // May hand the kept bytes over at once, and pause again.
        curl_easy_pause(found->second->easy.get(), CURLPAUSE_CONT);
      }
      int still = 0;
      curl_multi_perform(multi, &still);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        const auto id = ids.find(message->easy_handle);
        if (id == ids.end()) continue;
        const std::uint64_t key = id->second;
        Running& r = *running.at(key);
        end(key, conclude(r.transfer, r.easy.get(), message->data.result));
      }
      // With nothing under way the wait has no end but a wake: a shell at rest does nothing.
      // libcurl shortens it to its own next time-out.
      curl_multi_poll(multi, nullptr, 0, running.empty() ? kRestingWait : kBusyWait, nullptr);
    }
  }

  static constexpr int kRestingWait = 24 * 60 * 60 * 1000;
  static constexpr int kBusyWait = 60 * 1000;

  CURLM* multi = nullptr;
  std::mutex mutex;
  std::deque<std::pair<std::uint64_t, std::unique_ptr<Running>>> starting;
  std::vector<std::uint64_t> resumed;
  std::uint64_t next_id = 1;
  bool stopping = false;  // the thread ends at its next look; nothing is handed over any more
  std::thread thread;
};

HttpExchanges::HttpExchanges() : loop_(std::make_shared<Loop>()) {}

HttpExchanges::~HttpExchanges() { stop(); }

void HttpExchanges::start(std::shared_ptr<const HttpExchange> exchange, Done done) {
  {
    std::lock_guard lock(loop_->mutex);
    // The loop starts with the first exchange.
    if (!loop_->stopping && !loop_->thread.joinable() && global_init()) {
      if (loop_->multi == nullptr) loop_->multi = curl_multi_init();
      try {
        if (loop_->multi != nullptr) loop_->thread = std::thread([loop = loop_.get()] { loop->run(); });
      } catch (const std::system_error&) {
        // No thread to be had: the exchange fails below as one that cannot run.
      }
    }
    if (!loop_->stopping && loop_->thread.joinable()) {
      loop_->starting.emplace_back(loop_->next_id++, std::make_unique<Loop::Running>(std::move(exchange), std::move(done)));
      curl_multi_wakeup(loop_->multi);
      return;
    }
  }
  done(call_failed("HttpExchanges", kWinHttpOperationCancelled));
}

void HttpExchanges::stop() {
  {
    std::lock_guard lock(loop_->mutex);
    if (loop_->stopping) return;
    loop_->stopping = true;
    if (loop_->multi != nullptr) curl_multi_wakeup(loop_->multi);
  }
  if (loop_->thread.joinable()) loop_->thread.join();
}

Result<HttpAnswer> http_exchange(const HttpExchange& exchange) {
  Transfer transfer(exchange);
  ASSIGN_OR_RETURN(Easy curl, prepare(transfer));
  return conclude(transfer, curl.get(), curl_easy_perform(curl.get()));
}

}  // namespace belvanto::platform

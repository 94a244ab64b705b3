// The stand-in backend's endpoints: the desktop contract (health, backup, folder hint) and a
// few pages for the browser tests and the demo (session cookie, invoices with PDF downloads,
// a form, a file upload, redirects, a popup, outside links, the shell's navigation actions,
// and a body of a requested size).
#include <chrono>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "context/launch_values.h"
#include "double.h"
#include "sha256.h"

namespace belvanto::double_backend {

namespace {

constexpr const char* kSessionCookie = "belvanto_session";
constexpr std::uint64_t kMaxBenchBytes = 1ull << 30;
// A failed backup that mentions an earlier success: only a reader that parses sees the failure.
constexpr const char* kUnconfirmedBackup =
    "{\"ok\":false,\"error\":\"Sicherung fehlgeschlagen\",\"previous\":{\"ok\":true}}";

Response json_answer(int status, std::string reason, std::string body) {
  return {status, std::move(reason), {{"Content-Type", "application/json"}}, std::move(body)};
}

Response html_answer(std::string title, std::string body_html, int status = 200, std::string reason = "OK") {
  std::string page = "<!DOCTYPE html>\n<html lang=\"de\"><head><meta charset=\"utf-8\"><title>" + title +
                     "</title></head>\n<body>\n<h1>" + title + "</h1>\n" + body_html + "</body></html>\n";
  return {status, std::move(reason), {{"Content-Type", "text/html; charset=utf-8"}}, std::move(page)};
}

Response redirect(int status, std::string location) {
  Response r{status, status == 303 ? "See Other" : "Found", {{"Location", std::move(location)}}, ""};
  return r;
}

// Runs each message its parent sends as a script (a promise is waited for) and posts the
// outcome back; says "geladen" once it listens.
constexpr const char* kFrameRunner =
    "onmessage = async (e) => { let r; try { r = await (0, eval)(e.data); } catch (x) { r = 'error ' + x; } "
    "parent.postMessage(r, '*'); }; parent.postMessage('geladen', '*');";

Response not_found() { return html_answer("Nicht gefunden", "<p>Diese Seite gibt es nicht.</p>\n", 404, "Not Found"); }

Response wrong_method() { return html_answer("Methode nicht erlaubt", "", 405, "Method Not Allowed"); }

std::string escape_html(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The session cookie's value when the request carries one that /logout handed out.
bool has_session(const Request& request, Backend& backend) {
  const auto cookies = request.header("Cookie");
  if (!cookies) return false;
  std::string_view rest = *cookies;
  while (!rest.empty()) {
    const auto semi = rest.find(';');
    std::string_view pair = rest.substr(0, semi);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == kSessionCookie) {
      std::lock_guard guard(backend.sessions_lock);
      if (backend.sessions.contains(std::string(pair.substr(eq + 1)))) return true;
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return false;
}

Response index_page(const Request& request, Backend& backend) {
  const bool session = has_session(request, backend);
  std::string html;
  html += std::string("<p id=\"sitzung\">") + (session ? "Sitzung aktiv" : "Keine Sitzung") + "</p>\n";
  html += "<ul>\n";
  html += "<li><a id=\"rechnungen\" href=\"/rechnungen\">Rechnungen</a></li>\n";
  html += "<li><a id=\"formular\" href=\"/formular\">Formular</a></li>\n";
  html += "<li><a id=\"upload\" href=\"/upload\">Datei hochladen</a></li>\n";
  html += "<li><a id=\"umleitung-relativ\" href=\"/umleitung/relativ\">Umleitung (relativ)</a></li>\n";
  html += "<li><a id=\"umleitung-eigen\" href=\"/umleitung/eigen\">Umleitung (eigene Adresse)</a></li>\n";
  html += "<li><a id=\"umleitung-extern\" href=\"/umleitung/extern\">Umleitung (fremde Seite)</a></li>\n";
  html += "<li><a id=\"popup\" href=\"/popup\">Popup</a></li>\n";
  html += "<li><a id=\"extern\" href=\"https://example.org/\">Externe Seite</a></li>\n";
  html += "<li><a id=\"mail\" href=\"mailto:rechnung@example.org\">E-Mail</a></li>\n";
  html += "<li><a id=\"neustart\" href=\"/desktop/neustart\">Neu starten</a></li>\n";
  html += "<li><a id=\"mandanten\" href=\"/desktop/mandanten\">Mandanten</a></li>\n";
  html += "<li><a id=\"abmelden\" href=\"/logout?desktop_exit=1\">Abmelden und beenden</a></li>\n";
  html += "</ul>\n";
  return html_answer("Belvanto Testbackend", html);
}

Response logout(Backend& backend) {
  const auto secret = random_secret_bytes();
  if (!secret) return {500, "Internal Server Error", {{"Content-Type", "text/plain; charset=utf-8"}}, secret.error().text + "\n"};
  const std::string value = hex_lower(*secret);
  {
    std::lock_guard guard(backend.sessions_lock);
    backend.sessions.insert(value);
  }
  // No Domain attribute: the cookie belongs to the host that asked, and to no other.
  Response r = redirect(303, "/");
  r.headers.emplace_back("Set-Cookie", std::string(kSessionCookie) + "=" + value + "; Path=/; HttpOnly; SameSite=Lax");
  // The server adds the length of the empty body after these.
  if (backend.modes.logout_two_lengths) r.headers.emplace_back("Content-Length", "7");
  return r;
}

Response invoice_list() {
  std::string html = "<ul>\n";
  for (const int id : {42, 7}) {
    const std::string n = std::to_string(id);
    html += "<li><a id=\"rechnung-" + n + "\" href=\"/rechnungen/" + n + "/pdf\">Rechnung " + n + "</a></li>\n";
  }
  html += "</ul>\n";
  return html_answer("Rechnungen", html);
}

std::string invoice_pdf(const std::string& id) {
  const std::string text = "Rechnung " + id;
  const std::string stream = "BT /F1 24 Tf 72 720 Td (" + text + ") Tj ET";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const std::size_t off : offsets) {
    std::string num = std::to_string(off);
    pdf += std::string(10 - num.size(), '0') + num + " 00000 n \n";
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

std::optional<std::string> invoice_id(std::string_view path) {
  constexpr std::string_view prefix = "/rechnungen/";
  constexpr std::string_view suffix = "/pdf";
  if (!path.starts_with(prefix) || !path.ends_with(suffix) || path.size() <= prefix.size() + suffix.size())
    return std::nullopt;
  const std::string_view id = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  if (!parse_unsigned_decimal(id, ~std::uint64_t{0}, false)) return std::nullopt;
  return std::string(id);
}

std::string received_report(const Request& request) {
  std::string html = "<dl>\n";
  html += "<dt>Content-Type</dt><dd id=\"content-type\">" + escape_html(request.header("Content-Type").value_or("")) +
          "</dd>\n";
  html += "<dt>Bytes</dt><dd id=\"body-bytes\">" + std::to_string(request.body.size()) + "</dd>\n";
  html += "<dt>SHA-256</dt><dd id=\"body-sha256\">" + sha256_hex(request.body) + "</dd>\n";
  html += "</dl>\n";
  return html;
}

// The parts of a multipart/form-data body: each one's name, file name, size and SHA-256.
std::string multipart_report(const Request& request) {
  const std::string type = request.header("Content-Type").value_or("");
  const auto b = type.find("boundary=");
  if (b == std::string::npos) return "<p id=\"teile\">keine Teile</p>\n";
  std::string boundary = type.substr(b + 9);
  if (const auto semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
  if (boundary.size() >= 2 && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
  const std::string delimiter = "--" + boundary;
  std::string html = "<ul id=\"teile\">\n";
  std::string_view body = request.body;
  std::size_t pos = body.find(delimiter);
  while (pos != std::string_view::npos) {
    std::size_t start = pos + delimiter.size();
    if (body.substr(start, 2) == "--") break;
    start += 2;  // CR LF after the delimiter
    const std::size_t next = body.find("\r\n" + delimiter, start);
    if (next == std::string_view::npos) break;
    const std::string_view part = body.substr(start, next - start);
    const std::size_t head_end = part.find("\r\n\r\n");
    const std::string_view head = part.substr(0, head_end);
    const std::string_view content = head_end == std::string_view::npos ? std::string_view{} : part.substr(head_end + 4);
    const auto field = [&](std::string_view key) -> std::string {
      const std::string needle = std::string(key) + "=\"";
      const auto at = head.find(needle);
      if (at == std::string_view::npos) return "";
      const auto end = head.find('"', at + needle.size());
      return std::string(head.substr(at + needle.size(), end - at - needle.size()));
    };
    html += "<li class=\"teil\" data-name=\"" + escape_html(field("name")) + "\" data-filename=\"" +
            escape_html(field("filename")) + "\" data-bytes=\"" + std::to_string(content.size()) +
            "\" data-sha256=\"" + sha256_hex(content) + "\">" + escape_html(field("name")) + ": " +
            std::to_string(content.size()) + " Bytes</li>\n";
    pos = next + 2;
  }
  html += "</ul>\n";
  return html;
}

Response form_page(const Request& request) {
  if (request.method == "POST") return html_answer("Formular empfangen", received_report(request));
  if (request.method != "GET") return wrong_method();
  return html_answer("Formular",
                     "<form id=\"formular\" method=\"post\" action=\"/formular\">\n"
                     "<input id=\"feld-name\" name=\"name\" value=\"Muster GmbH\">\n"
                     "<input id=\"feld-betrag\" name=\"betrag\" value=\"119,00\">\n"
                     "<button id=\"senden\" type=\"submit\">Senden</button>\n</form>\n");
}

Response upload_page(const Request& request) {
  if (request.method == "POST")
    return html_answer("Upload empfangen", received_report(request) + multipart_report(request));
  if (request.method != "GET") return wrong_method();
  return html_answer("Datei hochladen",
                     "<form id=\"upload-formular\" method=\"post\" action=\"/upload\" enctype=\"multipart/form-data\">\n"
                     "<input id=\"datei\" type=\"file\" name=\"datei\">\n"
                     "<button id=\"hochladen\" type=\"submit\">Hochladen</button>\n</form>\n");
}

Response popup_page() {
  return html_answer("Popup",
                     "<button id=\"oeffnen\" onclick=\"window.open('/popup-inhalt', 'belvanto-popup', "
                     "'width=480,height=360')\">Popup oeffnen</button>\n"
                     "<a id=\"neues-fenster\" href=\"/popup-inhalt\" target=\"_blank\">In neuem Fenster</a>\n"
                     "<button id=\"leer\" onclick=\"window.open('about:blank')\">Leeres Fenster</button>\n");
}

// A worker script that tries to open a WebSocket to the address it is sent and reports how
// that went ("open", "error" or "refused").
Response kanal_worker() {
  return {200, "OK", {{"Content-Type", "text/javascript; charset=utf-8"}},
          "onmessage = (e) => {\n"
          "  try {\n"
          "    const s = new WebSocket(e.data);\n"
          "    s.onopen = () => postMessage('open');\n"
          "    s.onerror = () => postMessage('error');\n"
          "  } catch (x) {\n"
          "    postMessage('refused');\n"
          "  }\n"
          "};\n"};
}

Response bench_body(const Request& request) {
  const auto bytes = parse_unsigned_decimal(request.query_param("bytes").value_or(""), kMaxBenchBytes, false);
  if (!bytes) return html_answer("Ungueltige Groesse", "<p>bytes=0 bis 1073741824</p>\n", 400, "Bad Request");
  // art: the bytes framed as a page, a script (of a dedicated or a shared worker) or an image, the letters in a comment between
  // the frame's two ends (the body keeps its size); none: the letters alone.
  struct Art {
    std::string_view name, type, before, after;
  };
  static constexpr Art kArts[] = {
      {"", "application/octet-stream", "", ""},
      {"html", "text/html; charset=utf-8", "<!doctype html><title>Form</title><p id=inhalt>Inhalt</p><!--", "-->"},
      {"js", "text/javascript; charset=utf-8", "onmessage = async (e) => postMessage(await (0, eval)(e.data)); postMessage('geladen'); /*", "*/"},
      {"shared-js", "text/javascript; charset=utf-8",
       "onconnect = (c) => { const p = c.ports[0]; p.onmessage = async (e) => p.postMessage(await (0, eval)(e.data)); p.postMessage('geladen'); }; /*",
       "*/"},
      {"svg", "image/svg+xml", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"7\" height=\"5\"><!--", "--></svg>"},
  };
  const std::string art_name = request.query_param("art").value_or("");
  const Art* art = nullptr;
  for (const Art& known : kArts) art = known.name == art_name ? &known : art;
  if (art == nullptr || *bytes < art->before.size() + art->after.size())
    return html_answer("Ungueltige Art", "<p>art=html, js, shared-js oder svg</p>\n", 400, "Bad Request");
  Response answer{200, "OK", {{"Content-Type", std::string(art->type)}}, {}};
  answer.letters = Letters{static_cast<std::size_t>(*bytes), std::string(art->before), std::string(art->after)};
  // Where a redirect of one's own status leads (a path of this backend).
  if (const auto target = request.query_param("ziel"); target && target->starts_with("/")) answer.headers.emplace_back("Location", *target);
  answer.no_length = request.query_param("ohne-laenge").has_value();
  answer.chunked = request.query_param("stuecke").has_value();
  // For the checks that a large answer reaches the page as a small one does: a status of one's
  // own (with a phrase of its own), a header that names the given mark, and a cookie.
  if (const auto status = request.query_param("status")) {
    const auto code = parse_unsigned_decimal(*status, 599, false);
    if (!code || *code < 200) return html_answer("Ungueltiger Status", "<p>status=200 bis 599</p>\n", 400, "Bad Request");
    answer.status = static_cast<int>(*code);
    if (answer.status != 200) answer.reason = "Eigener Status";
  }
  answer.length_only = request.method == "HEAD" || answer.status == 204 || answer.status == 304;
  if (const auto mark = request.query_param("marke")) answer.headers.emplace_back("X-Belvanto-Marke", *mark);
  // Readable by a page of any origin, an opaque one too.
  if (request.query_param("offen")) answer.headers.emplace_back("Access-Control-Allow-Origin", "*");
  if (const auto cookie = request.query_param("keks")) answer.headers.emplace_back("Set-Cookie", *cookie + "=gesetzt; Path=/");
  // An answer whose connection ends this many bytes short of its length.
  if (const auto cut = request.query_param("kurz")) {
    const auto short_by = parse_unsigned_decimal(*cut, *bytes, false);
    if (!short_by) return html_answer("Ungueltige Kuerzung", "<p>kurz=0 bis bytes</p>\n", 400, "Bad Request");
    answer.cut_short = static_cast<std::size_t>(*short_by);
  }
  return answer;
}

Response health(Backend& backend) {
  const unsigned call = backend.health_calls.fetch_add(1);
  if (backend.modes.health_fail || call < backend.modes.health_fail_first)
    return json_answer(503, "Service Unavailable", "{\"ready\":false}");
  if (backend.modes.health_mismatch) {
    auto record = nlohmann::json::parse(backend.ready_record);
    record["instance_id"] = std::string(32, '0');
    return json_answer(200, "OK", record.dump());
  }
  return json_answer(200, "OK", backend.ready_record);
}

Response backup_answer(const Request& request, Backend& backend, bool before_exit) {
  if (request.method != "POST") return wrong_method();
  if (before_exit && backend.modes.backup_delay_ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(backend.modes.backup_delay_ms));
  if (backend.modes.backup_fail)
    return json_answer(500, "Internal Server Error", "{\"ok\":false,\"error\":\"Sicherung fehlgeschlagen\"}");
  if (backend.modes.backup_unconfirmed) return json_answer(200, "OK", kUnconfirmedBackup);
  return json_answer(200, "OK", before_exit ? "{\"ok\":true,\"backup\":\"erstellt\"}" : "{\"ok\":true,\"skipped\":true}");
}

Response folder_hint(const Request& request, Backend& backend) {
  if (backend.folder_hint) return json_answer(200, "OK", *backend.folder_hint);
  nlohmann::json hint = {{"dir", backend.home}};
  if (const auto id = request.query_param("rechnung_id")) hint["rechnung_id"] = *id;
  return json_answer(200, "OK", hint.dump());
}

}  // namespace

void Letters::append(std::size_t at, std::size_t n, std::string& out) const {
  // The letters from any offset are a slice of one run of the alphabet repeated.
  static const std::string run = [] {
    std::string letters((1u << 20) + 26, '\0');
    for (std::size_t i = 0; i < letters.size(); ++i) letters[i] = static_cast<char>('a' + i % 26);
    return letters;
  }();
  const std::size_t first = out.size();
  for (std::size_t done = 0; done < n;) {
    const std::size_t take = std::min(n - done, run.size() - 26);
    out.append(run, (at + done) % 26, take);
    done += take;
  }
  // The frame's two ends where the piece meets them.
  const auto overlay = [&](std::size_t from, const std::string& text) {
    const std::size_t lo = std::max(from, at), hi = std::min(from + text.size(), at + n);
    for (std::size_t i = lo; i < hi; ++i) out[first + (i - at)] = text[i - from];
  };
  overlay(0, before);
  overlay(size - after.size(), after);
}

Response handle_page(const Request& request, Backend& backend) {
  const std::string& path = request.path;
  if (path == "/health") return health(backend);
  if (path == "/internal/desktop/backup-status") return json_answer(200, "OK", backend.backup_status);
  if (path == "/internal/desktop/backup-before-exit") return backup_answer(request, backend, true);
  if (path == "/internal/desktop/backup-skip") return backup_answer(request, backend, false);
  if (path == "/einstellungen/ordner-speichern-intern") return folder_hint(request, backend);
  if (path == "/") return index_page(request, backend);
  if (path == "/logout") return logout(backend);
  if (path == "/sitzung") return json_answer(200, "OK", has_session(request, backend) ? "{\"session\":true}" : "{\"session\":false}");
  if (path == "/rechnungen") return invoice_list();
  if (const auto id = invoice_id(path)) {
    return {200, "OK",
            {{"Content-Type", "application/pdf"},
             {"Content-Disposition", "attachment; filename=\"Rechnung-" + *id + ".pdf\""}},
            invoice_pdf(*id)};
  }
  if (path == "/formular") return form_page(request);
  if (path == "/upload") return upload_page(request);
  if (path == "/umleitung/relativ") return redirect(302, "/ziel");
  if (path == "/umleitung/eigen") return redirect(302, "http://127.0.0.1:" + std::to_string(backend.port) + "/ziel");
  if (path == "/umleitung/extern") return redirect(302, "https://example.org/");
  if (path == "/ziel") return html_answer("Umleitungsziel", "<p id=\"ziel\">angekommen</p>\n");
  // A navigation answered with nothing to show: the page stays where it was.
  if (path == "/leer") return {204, "No Content", {}, ""};
  if (path == "/popup") return popup_page();
  if (path == "/kanal-arbeiter.js") return kanal_worker();
  if (path == "/popup-inhalt") return html_answer("Popup-Inhalt", "<p id=\"popup-inhalt\">im Popup</p>\n");
  // Pages that navigate themselves: a meta refresh, or a reload by a timer, after ms.
  if (path == "/selbst") {
    const auto ms = parse_unsigned_decimal(request.query_param("ms").value_or("100"), 60000, false);
    if (!ms) return not_found();
    const std::string how = request.query_param("art").value_or("neuladen");
    if (how == "meta") {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%.3f", static_cast<double>(*ms) / 1000.0);
      return html_answer("Selbst", std::string("<meta http-equiv=\"refresh\" content=\"") + seconds + "\">\n");
    }
    return html_answer("Selbst", "<script>setTimeout(() => location.reload(), " + std::to_string(*ms) + ");</script>\n");
  }
  // A page with a frame that reloads itself every ms.
  if (path == "/rahmen") {
    const std::string ms = request.query_param("ms").value_or("20");
    if (!parse_unsigned_decimal(ms, 60000, false)) return not_found();
    return html_answer("Rahmen", "<iframe id=\"rahmen\" src=\"/selbst?ms=" + ms + "\"></iframe>\n");
  }
  // A page for a frame: it runs what its parent sends it and posts the outcome back.
  if (path == "/rahmen-skript") return html_answer("Rahmenskript", std::string("<script>") + kFrameRunner + "</script>\n");
  // A page that warns of unsaved input: it asks to stay while its field holds text.
  // How it asks (art): a listener (the default), the body's attribute, or the body's property.
  if (path == "/warnung") {
    const std::string art = request.query_param("art").value_or("");
    const std::string fields = "<input id=\"eingabe\" name=\"eingabe\">\n<a id=\"weiter\" href=\"/rechnungen\">Weiter</a>\n";
    if (art == "attribut") {
      return html_answer("Warnung", fields + "<script>document.body.setAttribute('onbeforeunload',"
                                             " \"if (document.getElementById('eingabe').value) return 'Ungespeichert';\");</script>\n");
    }
    if (art == "koerper") {
      return html_answer("Warnung", fields + "<script>document.body.onbeforeunload = () =>"
                                             " document.getElementById('eingabe').value ? 'Ungespeichert' : undefined;</script>\n");
    }
    return html_answer("Warnung", fields + "<script>addEventListener('beforeunload', (e) => {"
                                           " if (document.getElementById('eingabe').value) e.preventDefault(); });</script>\n");
  }
  if (path == "/langsam") {
    // Answers after the time asked for (at most 30 s), with the number it was given: many such
    // requests are in flight at once, or held open while others are measured.
    const auto ms = parse_unsigned_decimal(request.query_param("ms").value_or("0"), 30000, false);
    if (!ms) return not_found();
    std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
    return json_answer(200, "OK", nlohmann::json{{"n", request.query_param("n").value_or("")}}.dump());
  }
  if (path == "/bench/body") return bench_body(request);
  // How many answers the client cut off by closing its connection before it had them whole.
  if (path == "/bench/abgebrochen") return json_answer(200, "OK", "{\"abgebrochen\":" + std::to_string(backend.cut_by_client.load()) + "}");
  if (path == "/bench/seite") return html_answer("Messung", "<p>Messung</p>\n");
  if (path == "/bench/empfang") {
    if (request.method != "POST") return wrong_method();
    return json_answer(200, "OK", "{\"bytes\":" + std::to_string(request.body.size()) + "}");
  }
  return not_found();
}

std::optional<Response> open_bench_answer(const Request& request, Backend& backend) {
  if (!backend.modes.bench_open || !request.path.starts_with("/bench/")) return std::nullopt;
  return handle_page(request, backend);
}

}  // namespace belvanto::double_backend

// The benchmark routes of the switch bench-open. A browser of the benchmark loads them straight
// from the backend's port, without the access token, to compare with the same requests that the
// shell carries to the backend:
//   /bench/seite         a small page (title "Messung") to fetch from
//   /bench/body?bytes=N  N bytes, as with the token
//   /bench/empfang       POST; answers {"bytes":N}, the size of the body that arrived
#include <string>

#include "double.h"

namespace belvanto::double_backend {

std::optional<Response> open_bench_answer(const Request& request, Backend& backend) {
  if (!backend.modes.bench_open) return std::nullopt;
  if (request.path == "/bench/seite") {
    return Response{200,
                    "OK",
                    {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}},
                    "<!DOCTYPE html>\n<html lang=\"de\"><head><meta charset=\"utf-8\"><title>Messung</title></head>"
                    "<body><p>Messung</p></body></html>\n"};
  }
  if (request.path == "/bench/empfang") {
    if (request.method != "POST") return Response{405, "Method Not Allowed", {}, ""};
    return Response{200,
                    "OK",
                    {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}},
                    "{\"bytes\":" + std::to_string(request.body.size()) + "}"};
  }
  if (request.path == "/bench/body") return handle_page(request, backend);
  return std::nullopt;
}

}  // namespace belvanto::double_backend

#pragma once
// The tenant's virtual application origin ("https://<id>.<shell domain>.invalid") and the
// small text checks that classify URLs against it. Pure functions: any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace belvanto {

inline constexpr const char* kForeignTenantAddress = "Fremde Mandantenadresse";
inline constexpr const char* kInvalidLocalRequest = "Ungültige lokale Anfrage";

// "https://" + the id with A-Z folded to lower case + "." + shell domain + ".invalid".
std::string tenant_app_origin(std::string_view tenant_id);

// What follows the tenant's app origin in url (empty, or beginning with "#", "/" or "?"), as
// written; nothing when url lies on another origin. The origin is compared as parsed: scheme
// and host in any letter case, port 443 written or not (parse_url_origin).
std::optional<std::string> strip_app_origin(std::string_view url, std::string_view tenant_id);

// Whether url is an http or https address of any host under the shell's reserved domain.
bool is_app_domain_url(std::string_view url);

// The path and query the backend receives for a URL on the app origin: the fragment cut, "/"
// in front when missing, nothing decoded. "Fremde Mandantenadresse" off the origin,
// "Ungültige lokale Anfrage" for a NUL, LF, CR or backslash.
Result<std::string> app_url_to_backend_path(std::string_view url, std::string_view tenant_id);

// The invoice id of "/rechnungen/<digits>/pdf" (query or fragment may follow).
std::optional<std::uint64_t> match_invoice_pdf_route(std::string_view path);

}  // namespace belvanto

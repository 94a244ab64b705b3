#pragma once
// The refusal of loopback addresses: a page of the shell reaches no local server other than
// its own backend, whichever way the address is spelt.
#include <cstdint>
#include <string_view>

#include "web_transport/url_host.h"

namespace belvanto {

// Whether the host is this machine: 127.0.0.0/8, 0.0.0.0, ::1, ::, the IPv4-mapped IPv6 forms of
// these IPv4 addresses, "localhost" and every name under ".localhost" (trailing dots ignored).
bool is_loopback_host(const UrlHost& host);

// Whether url is an http or https address of a loopback host, any port, other than the backend
// origin "http://127.0.0.1:<port>" itself. The host is read as the browser's URL parser reads
// it, so every spelling counts: all of 127.0.0.0/8 in any number form, 0.0.0.0, ::1 and ::,
// their IPv4-mapped IPv6 forms, "localhost" and every name under ".localhost".
bool is_foreign_loopback_url(std::string_view url, std::uint16_t port);

}  // namespace belvanto

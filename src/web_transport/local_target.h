#pragma once
// Where a page's request leads, beside how its host is written: a name that resolves to this
// machine (its own host name, any name the hosts file or a DNS server points here) and an
// address of one of its network interfaces reach local services just as "localhost" does.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host_addresses.h"
#include "web_transport/url_host.h"

namespace belvanto {

// Whether the address is this machine: a loopback or unspecified address (IPv4, IPv6, or
// IPv4-mapped IPv6), or one of the given interface addresses.
bool is_this_machine(const platform::IpAddress& address, const std::vector<platform::IpAddress>& own);

// The host of an http or https URL as an address, when it is written as one.
std::optional<platform::IpAddress> address_of(const UrlHost& host);

// Whether the host of an http or https URL is written as an address of this machine's
// interfaces (reads the interfaces; no name is resolved).
bool names_own_address(std::string_view url);

// The domain of an http or https URL, without trailing dots, when only resolving it tells
// where the URL leads; none for addresses, other schemes and the loopback names, which
// is_foreign_loopback_url judges as written.
std::optional<std::string> name_to_resolve(std::string_view url);

// Whether any address the name resolves to is this machine. Blocks on the resolver.
bool resolves_to_this_machine(const std::string& name);

}  // namespace belvanto

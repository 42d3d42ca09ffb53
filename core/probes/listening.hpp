#pragma once
// Listening sockets and their owners: the readers of `tasklist /FO CSV /NH` and `netstat -ano`,
// and the normalisation, ordering and grouping shared by every OS's source.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "probes/records.hpp"

namespace tovra::probes {

// Process id to display name.
using ProcessNames = std::map<std::uint32_t, std::string>;

// "pid-" and the id: the name of a process whose own name is unknown or unusable.
std::string pid_fallback_name(std::uint32_t pid);

// The display name of a process from its image file name ("svchost.exe" becomes "svchost"),
// or "pid-" and the id when the name is unusable.
std::string process_display_name(std::string_view image, std::uint32_t pid);

// Zone index cut; the wildcard and loopback forms become "127.0.0.1", since a service that
// listens on them is reached locally through the IPv4 loopback.
std::string normalize_local_host(std::string_view host);

// Appends one socket unless its port is 0 (a socket that is not bound to a port yet). The host
// is normalised and the owner named through display_name with the pid fallback.
void add_listening_port(std::vector<ListeningPort>& out, std::string_view protocol,
                        std::string_view host, std::uint16_t port, std::uint32_t pid,
                        std::string_view raw_process_name);

// Decoded output of `tasklist /FO CSV /NH`. Lines that do not fit are skipped; a later line
// with the same id replaces the earlier name.
ProcessNames read_tasklist(std::string_view text);

// Decoded output of `netstat -ano`: TCP sockets in the listening state and every UDP socket, in
// the order printed.
std::vector<ListeningPort> read_netstat(std::string_view text, const ProcessNames& names);

// Sorts, drops duplicates (an IPv4 and an IPv6 wildcard listener on one port both became
// "127.0.0.1") and groups per process, groups ordered by name without regard to ASCII case.
std::vector<ListeningPortGroup> group_listening_ports(std::vector<ListeningPort> ports);

}  // namespace tovra::probes

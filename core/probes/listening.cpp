/*
 * Turns the text of process and socket listings into port records, groups those records by
 * process, and answers whether an address has a TCP listener. Process names are read first,
 * because the socket reader looks up each owner by id while it builds records. Records go through
 * one shared function that normalises the host and settles the name, and the grouping and the
 * listener check both rely on that normal form. Lines that cannot be parsed are skipped rather
 * than reported.
 */
#include "probes/listening.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include "base/text.hpp"
#include "probes/console_text.hpp"
#include "probes/sources.hpp"

namespace tovra::probes {

namespace {

// Comma-separated values as tasklist writes them: a double quote toggles quoting and is
// dropped; there is no escape for a quote.
std::vector<std::string> split_csv(std::string_view line) {
    // Starting with one empty field means a line without commas still yields a field, and an empty
    // line yields one empty field. The line "a,b",12 gives a,b and 12.
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

std::string_view strip_quotes(std::string_view s) {
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return s;
}

// The suffix must not be empty, or the loop would never end.
std::string_view strip_suffix_repeatedly(std::string_view s, std::string_view suffix) {
    while (s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix)
        s.remove_suffix(suffix.size());
    return s;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && text::to_lower_ascii(a) == text::to_lower_ascii(b);
}

}  // namespace

std::string pid_fallback_name(std::uint32_t pid) { return "pid-" + std::to_string(pid); }

std::string normalize_local_host(std::string_view host) {
    // Without a "%", find returns npos and substr keeps the whole host; fe80::1%12 becomes
    // fe80::1.
    host = host.substr(0, host.find('%'));
    if (host == "*" || host == "::" || host == "::1" || host == "0.0.0.0") return "127.0.0.1";
    return std::string(host);
}

void add_listening_port(std::vector<ListeningPort>& out, std::string_view protocol,
                        std::string_view host, std::uint16_t port, std::uint32_t pid,
                        std::string_view raw_process_name) {
    if (port == 0) return;
    ListeningPort record;
    record.protocol = std::string(protocol);
    record.local_ip = normalize_local_host(host);
    record.port = port;
    record.pid = pid;
    record.process = display_name(raw_process_name, pid_fallback_name(pid));
    out.push_back(std::move(record));
}

// "a.exe.exe" becomes "a", and a bare ".exe" becomes empty and so falls back to the process id.
std::string process_display_name(std::string_view image, std::uint32_t pid) {
    image = text::trim(image);
    // Only the two spellings Windows itself uses; any other case is part of the name.
    image = strip_suffix_repeatedly(image, ".exe");
    image = strip_suffix_repeatedly(image, ".EXE");
    return display_name(image, pid_fallback_name(pid));
}

ProcessNames read_tasklist(std::string_view text) {
    ProcessNames names;
    for (std::string_view line : split_lines(text)) {
        const auto fields = split_csv(line);
        if (fields.size() < 2) continue;
        const auto pid = parse_u32(fields[1]);
        // A heading or message line has no number in the second field and drops out here.
        if (!pid) continue;
        names[*pid] = process_display_name(strip_quotes(fields[0]), *pid);
    }
    return names;
}

std::vector<ListeningPort> read_netstat(std::string_view text, const ProcessNames& names) {
    std::vector<ListeningPort> ports;
    for (std::string_view raw : split_lines(text)) {
        const std::string_view line = text::trim(raw);
        if (line.size() < 3) continue;
        const std::string protocol = text::to_lower_ascii(line.substr(0, 3));
        if (protocol != "tcp" && protocol != "udp") continue;
        const auto fields = split_whitespace(line);
        if (fields.size() < 4) continue;

        std::string_view pid_text;
        if (protocol == "tcp") {
            if (fields.size() < 5) continue;
            if (!equals_ignoring_ascii_case(fields[3], "LISTEN") &&
                !equals_ignoring_ascii_case(fields[3], "LISTENING"))
                continue;
            pid_text = fields[4];
        } else {
            pid_text = fields.back();
        }

        const std::string_view address = fields[1];
        std::string_view host;
        std::string_view port_text;
        if (!address.empty() && address.front() == '[') {
            // IPv6 hosts contain colons, so the split is at "]:" and the brackets are dropped:
            // [fe80::1%12]:5353 gives fe80::1%12 and 5353.
            const std::size_t close = address.find("]:", 1);
            if (close == std::string_view::npos) continue;
            host = address.substr(1, close - 1);
            port_text = address.substr(close + 2);
        } else {
            const std::size_t colon = address.rfind(':');
            if (colon == std::string_view::npos) continue;
            host = address.substr(0, colon);
            port_text = address.substr(colon + 1);
        }

        const auto port = parse_u16(port_text);
        const auto pid = parse_u32(pid_text);
        if (!port || !pid) continue;
        // An id missing from the names passes an empty name, which add_listening_port turns into
        // the pid form.
        const auto known = names.find(*pid);
        add_listening_port(ports, protocol, host, *port, *pid,
                           known == names.end() ? std::string_view() : known->second);
    }
    return ports;
}

std::vector<ListeningPortGroup> group_listening_ports(std::vector<ListeningPort> ports) {
    // The lower-case name is computed once per record rather than per comparison.
    std::vector<std::pair<std::string, ListeningPort>> keyed;
    keyed.reserve(ports.size());
    // std::move is only a cast here; the record moves when the pair is built, after its lower-case
    // name has been computed.
    for (auto& p : ports) keyed.emplace_back(text::to_lower_ascii(p.process), std::move(p));
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        return std::tie(a.first, a.second.pid, a.second.protocol, a.second.port,
                        a.second.local_ip) <
               std::tie(b.first, b.second.pid, b.second.protocol, b.second.port, b.second.local_ip);
    });
    // std::unique compares neighbours only, so this relies on the sort above having brought equal
    // sockets together. The process name is not compared.
    const auto same_socket = [](const auto& a, const auto& b) {
        return a.second.pid == b.second.pid && a.second.protocol == b.second.protocol &&
               a.second.port == b.second.port && a.second.local_ip == b.second.local_ip;
    };
    keyed.erase(std::unique(keyed.begin(), keyed.end(), same_socket), keyed.end());

    // Keyed by the exact name and id, so two processes with the same name stay in separate groups.
    std::map<std::pair<std::string, std::uint32_t>, std::vector<ListeningPort>> by_process;
    for (auto& [lower, p] : keyed) by_process[{p.process, p.pid}].push_back(std::move(p));

    std::vector<ListeningPortGroup> groups;
    groups.reserve(by_process.size());
    for (auto& [key, list] : by_process) {
        // Within a group the order changes to port first, then protocol. Being stable, the sort
        // leaves records equal in both in the address order of the first sort.
        std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
            return std::tie(a.port, a.protocol) < std::tie(b.port, b.protocol);
        });
        groups.push_back(ListeningPortGroup{key.first, key.second, std::move(list)});
    }
    // The map ordered its keys by case, with "Zed" before "app"; this puts "app" first and breaks
    // ties by process id.
    std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) {
        const std::string la = text::to_lower_ascii(a.name);
        const std::string lb = text::to_lower_ascii(b.name);
        return std::tie(la, a.pid) < std::tie(lb, b.pid);
    });
    return groups;
}

bool is_listening(std::string_view address) {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return false;
    const std::string host = normalize_local_host(address.substr(0, colon));
    std::uint32_t port = 0;
    for (char c : address.substr(colon + 1)) {
        // Testing the range before each further digit keeps the number from overflowing. A value
        // such as 99999 can still leave the loop, but it equals no 16-bit port.
        if (c < '0' || c > '9' || port > 65535) return false;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
    }
    // Each call collects the sockets afresh, after the address has been parsed, so malformed input
    // costs no scan. A failed collection counts as not listening.
    auto ports = collect_listening_ports();
    if (!ports) return false;
    for (const auto& p : *ports)
        if (p.protocol == "tcp" && p.port == port &&
            (p.local_ip == host || p.local_ip == "127.0.0.1"))
            return true;
    return false;
}

}  // namespace tovra::probes

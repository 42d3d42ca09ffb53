/*
 * Extracts the machine's IPv4 addresses from ipconfig's text, pairing each with the adapter it was
 * listed under. The reader walks the lines in order: a heading sets the current adapter, and the
 * address lines below it are credited to that adapter until the next heading. Cleaned values go to
 * the list, which starts with loopback and drops link-local, repeated and malformed ones.
 */
#include "probes/addresses.hpp"

#include <utility>

#include "base/text.hpp"
#include "probes/console_text.hpp"

namespace tovra::probes {

namespace {

constexpr std::string_view kLoopback = "127.0.0.1";

bool is_dotted_quad(std::string_view value) {
    int parts = 0;
    while (true) {
        const std::size_t dot = value.find('.');
        // With no dot left, the count is npos and substr takes the whole remainder, so the last
        // part is checked before the loop ends.
        const auto part = parse_u32(value.substr(0, dot));
        if (!part || *part > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        value.remove_prefix(dot + 1);
    }
    return parts == 4;
}

bool is_digit_or_dot(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// The address behind the label: after the first ":", without the dot leaders ipconfig pads
// labels with and without a trailing note such as "(首选)" or "(Preferred)".
std::string_view address_value(std::string_view line) {
    // The caller has already made sure there is a colon.
    const std::size_t colon = line.find(':');
    std::string_view value = text::trim(line.substr(colon + 1));
    while (!value.empty() && (value.front() == '.' || value.front() == ' ')) value.remove_prefix(1);
    // Cut at the first white space, even when it comes first: only the dot leaders and plain
    // spaces before the address are skipped.
    value = until_whitespace(value);
    std::size_t first = 0;
    while (first < value.size() && !is_digit_or_dot(value[first])) ++first;
    std::size_t last = value.size();
    while (last > first && !is_digit_or_dot(value[last - 1])) --last;
    return value.substr(first, last - first);
}

}  // namespace

LocalAddressList::LocalAddressList() {
    entries_.push_back(LocalAddress{std::string(kLoopback), std::string(kLoopbackName)});
    seen_.insert(std::string(kLoopback));
}

void LocalAddressList::add(std::string_view value, std::string adapter_name) {
    // 169.254.x.x is what Windows assigns itself when no DHCP server answers.
    if (value.empty() || value.substr(0, 8) == "169.254.") return;
    // The first adapter to list an address keeps it.
    if (!seen_.insert(std::string(value)).second) return;
    if (!is_dotted_quad(value)) return;
    entries_.push_back(LocalAddress{std::string(value), std::move(adapter_name)});
}

std::string adapter_fallback_name(unsigned position) {
    return std::string(kAdapterFallback) + std::to_string(position);
}

std::vector<LocalAddress> read_ipconfig(std::string_view text) {
    LocalAddressList list;
    std::string adapter(kAdapterFallback);
    unsigned headings = 0;
    for (std::string_view line : split_lines(text)) {
        const std::string_view trimmed = text::trim(line);
        if (trimmed.empty()) continue;
        // Safe to call front(): a line with non-blank text can't be empty.
        const bool indented = line.front() == ' ' || line.front() == '\t';
        // The IPv4 and IPv6 tests keep an unindented address label with no value from being taken
        // for an adapter.
        if (!indented && trimmed.back() == ':' && trimmed.find("IPv4") == std::string_view::npos &&
            trimmed.find("IPv6") == std::string_view::npos) {
            std::string_view heading = trimmed;
            while (!heading.empty() && heading.back() == ':') heading.remove_suffix(1);
            // The counter advances for every heading, named or not, so a fallback number is the
            // adapter's position in the output.
            adapter = display_name(heading, adapter_fallback_name(++headings));
            continue;
        }
        // "IP Address" is matched separately because that label lacks "IPv4".
        const bool address_line = text::to_lower_ascii(trimmed).find("ipv4") != std::string::npos ||
                                  trimmed.find("IPv4 地址") != std::string_view::npos ||
                                  trimmed.find("IPv4 Address") != std::string_view::npos ||
                                  trimmed.find("IP Address") != std::string_view::npos;
        if (!address_line || trimmed.find(':') == std::string_view::npos) continue;
        list.add(address_value(trimmed), adapter);
    }
    return list.take();
}

}  // namespace tovra::probes

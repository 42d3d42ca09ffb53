// Arbitrary console output through the decoder and the three readers. Besides crashes and
// sanitizer reports, it checks what the rest of the program relies on: the text and every name
// are valid UTF-8 (the JSON writer refuses anything else), no port 0 is reported, groups are
// never empty and the address list starts with the loopback entry and holds each address once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "probes/addresses.hpp"
#include "probes/console_text.hpp"
#include "probes/listening.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tovra;
    using namespace tovra::probes;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string text = decode_console_output(bytes, "GBK");
    check(text::is_valid_utf8(text));

    const ProcessNames names = read_tasklist(text);
    for (const auto& [pid, name] : names) check(!name.empty() && text::is_valid_utf8(name));

    auto ports = read_netstat(text, names);
    for (const auto& p : ports) check(p.port != 0 && (p.protocol == "tcp" || p.protocol == "udp"));
    const auto groups = group_listening_ports(std::move(ports));
    for (const auto& g : groups) {
        check(!g.ports.empty());
        for (const auto& p : g.ports) check(p.pid == g.pid && p.process == g.name);
    }
    (void)to_json(groups).dump();

    const auto addresses = read_ipconfig(text);
    check(!addresses.empty() && addresses[0].ip == "127.0.0.1");
    std::set<std::string> seen;
    for (const auto& a : addresses) check(seen.insert(a.ip).second && !a.name.empty());
    (void)to_json(addresses).dump();
    return 0;
}

#pragma once
// Where the probes get their facts, one implementation per OS: the Windows console programs, or
// /proc and getifaddrs on Linux. Both hand back records already normalised by the shared rules
// (listening.hpp, addresses.hpp), so ordering and grouping are the same everywhere.
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "probes/records.hpp"

namespace tovra::probes {

// Every listening TCP socket and bound UDP socket with its owner, in no particular order.
// Fails with "无法执行 netstat: " and the system's error text, or "netstat 执行失败".
Result<std::vector<ListeningPort>> collect_listening_ports();

// Whether a TCP socket on this machine listens for "ip:port": on that address, or on the
// loopback or every address (both read as 127.0.0.1). False when the listeners cannot be read.
bool is_listening(std::string_view address);

// The loopback entry, then the machine's IPv4 addresses with their adapters' names.
// Fails with "枚举网卡失败: " and the cause.
Result<std::vector<LocalAddress>> collect_local_addresses();

}  // namespace tovra::probes

#pragma once
// Local IPv4 addresses: the reader of `ipconfig` output and the list rules shared by every OS's
// source (loopback first, link-local left out, each address once).
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "probes/records.hpp"

namespace tovra::probes {

inline constexpr std::string_view kLoopbackName = "本机回环";
// Name of an adapter before any heading, and the stem of the fallback for unusable names.
inline constexpr std::string_view kAdapterFallback = "网卡";

// The address list being built. It starts with the loopback entry.
class LocalAddressList {
  public:
    LocalAddressList();

    // Adds a dotted IPv4 value under the adapter's name. Skipped: an empty value, a link-local
    // address (169.254.x.x, which nobody can reach a service on), one already listed, and
    // anything that is not four numbers from 0 to 255.
    void add(std::string_view value, std::string adapter_name);

    const std::vector<LocalAddress>& entries() const { return entries_; }
    std::vector<LocalAddress> take() { return std::move(entries_); }

  private:
    std::vector<LocalAddress> entries_;
    std::set<std::string, std::less<>> seen_;
};

// "网卡" followed by the adapter's position among the headings (from 1).
std::string adapter_fallback_name(unsigned position);

// Decoded output of `ipconfig` (Chinese or English wording): the loopback entry, then the IPv4
// addresses in the order printed, each under the heading of its adapter.
std::vector<LocalAddress> read_ipconfig(std::string_view text);

}  // namespace tovra::probes

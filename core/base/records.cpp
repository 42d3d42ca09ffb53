/*
 * Supplies what the field tables of the records refer to: build-time defaults, fresh client ids
 * and the sets of words that narrow a text field in the contract. The words for a tunnel's state
 * stand in one array, read both by to_string and by the contract type, so the written and the
 * declared words cannot drift apart. The only state that changes is the last client id, an atomic
 * inside new_client_id.
 */
#include "base/records.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "base/build_config.hpp"
#include "base/cause.hpp"
#include "base/language.hpp"
#include "base/text.hpp"

namespace tovra {

std::string default_api_base() { return build::kDefaultApiBase; }
std::string default_server_addr() { return build::kPlatformHost; }
std::string default_api_token() { return build::kDefaultApiToken; }

std::string new_client_id() {
    // Two calls in the same millisecond must still give different ids.
    static std::atomic<std::int64_t> last{-1};
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    // A clock set before 1970 counts as 0, which keeps a minus sign out of the id.
    std::int64_t value = now < 0 ? 0 : static_cast<std::int64_t>(now);
    std::int64_t prev = last.load();
    // Takes the clock's value if it is beyond the last id, else the last id plus one: after 1000,
    // a clock at 1000 or set back to 900 gives 1001. A failed exchange reloads prev, so the next
    // round is measured against the id another thread just took.
    while (true) {
        std::int64_t next = value > prev ? value : prev + 1;
        if (last.compare_exchange_weak(prev, next)) {
            value = next;
            break;
        }
    }
    return "tovra-" + std::to_string(value);
}

bool is_retired_api_base(std::string_view api_base) {
    const std::string base = text::to_lower_ascii(text::trim(api_base));
    return std::any_of(
               kRetiredApiBaseParts.begin(), kRetiredApiBaseParts.end(),
               [&](std::string_view part) { return base.find(part) != std::string::npos; }) ||
           std::find(kRetiredApiBases.begin(), kRetiredApiBases.end(), base) !=
               kRetiredApiBases.end();
}

namespace {

constexpr std::array<std::pair<TunnelState, std::string_view>, 6> kTunnelStates = {{
    {TunnelState::Waiting, "waiting"},
    {TunnelState::Running, "running"},
    {TunnelState::StartError, "startError"},
    {TunnelState::CheckFailed, "checkFailed"},
    {TunnelState::Closed, "closed"},
    {TunnelState::Unknown, "unknown"},
}};

}  // namespace

std::string_view to_string(TunnelState state) {
    for (const auto& [value, word] : kTunnelStates)
        if (value == state) return word;
    // Also the answer for a state that has no entry in kTunnelStates.
    return "unknown";
}

contract::Type tunnel_state_type() {
    std::vector<std::string> words;
    for (const auto& entry : kTunnelStates) words.emplace_back(entry.second);
    return contract::Type::one_of(std::move(words));
}

contract::Type cause_or_none_type() {
    std::vector<std::string> codes = cause_codes();
    // A tunnel without a known cause carries an empty text, so that must be an allowed value
    // beside the codes.
    codes.insert(codes.begin(), "");
    return contract::Type::one_of(std::move(codes));
}

contract::Type language_type() {
    return contract::Type::one_of({std::string(language_code(Language::Chinese)),
                                   std::string(language_code(Language::English))});
}

}  // namespace tovra

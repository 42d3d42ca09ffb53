/*
 * Asks the operator's server about a newer release: the version is escaped into a query, sent
 * through fetch_reply_text, and the reply is read by parse_update_check.
 */
#include "cloud/update_check.hpp"

#include "cloud/operator_api.hpp"

namespace tovra {

std::string percent_encode(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        // Bytes from 0x80 up may be negative as char, and the shift below would then index outside
        // kHex. As an example, "+" is 0x2B, so its halves 2 and 11 give "%2B".
        const auto b = static_cast<unsigned char>(c);
        const bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                          (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' || b == '~';
        if (keep) {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0x0F];
        }
    }
    return out;
}

Result<UpdateCheckWire> check_for_update(const ClientConfig& config, std::string_view version) {
    const std::string path = "/api/v1/updates/check?current_version=" + percent_encode(version) +
                             "&platform=" + std::string(update_platform_name()) + "&channel=stable";
    CallMessages messages{
        [](const std::string&, const std::string& cause) { return "检查更新失败: " + cause; },
        "检查更新失败 HTTP "};
    TOVRA_TRY_ASSIGN(auto text,
                     fetch_reply_text(config, http::Method::Get, path, std::nullopt, messages));
    auto wire = parse_update_check(text);
    // The reply is quoted after the reader's error, so the message shows what could not be read.
    if (!wire) return fail("解析更新响应失败: " + wire.error() + "\n" + http::quote_body(text));
    return std::move(*wire);
}

}  // namespace tovra

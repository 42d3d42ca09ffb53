#include "cloud/announcements.hpp"

#include "cloud/operator_api.hpp"

namespace tovra {

Result<std::vector<AnnouncementWire>> fetch_announcements(const ClientConfig& config) {
    CallMessages messages{
        [](const std::string&, const std::string& cause) { return "拉取公告失败: " + cause; },
        "拉取公告失败 HTTP "};
    TOVRA_TRY_ASSIGN(auto text,
                     fetch_reply_text(config, http::Method::Get, "/api/v1/announcements/active",
                                      std::nullopt, messages));
    // Unlike the other records, the reply text is not repeated here: a list can be long.
    auto list = parse_announcements(text);
    if (!list) return fail("解析公告失败: " + list.error());
    return std::move(*list);
}

}  // namespace tovra

#pragma once
// The operator's active announcements, passed on as received: no filtering, sorting or memory.
#include <vector>

#include "base/result.hpp"
#include "cloud/wire.hpp"
#include "config/client_config.hpp"

namespace tovra {

// The list, or "拉取公告失败: ...", "拉取公告失败 HTTP ...", "解析公告失败: ...".
Result<std::vector<AnnouncementWire>> fetch_announcements(const ClientConfig& config);

}  // namespace tovra

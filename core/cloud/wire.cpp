/*
 * Turns reply texts into typed records, checks the values of an allocation, and writes records out
 * as JSON for the front-end. Each parse function runs the strict JSON parser and hands the value
 * to a read function, where one RecordReader gathers the errors until the end. The parsers test
 * form only: an allocation with port 0 still parses, and check_allocate_wire is the separate step
 * that refuses it. The address and name tests in the upper half serve that step.
 */
#include "cloud/wire.hpp"

#include "base/text.hpp"

namespace tovra {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_hex_digit(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Calls `each` with every piece of `text` between separators; stops early when it returns false.
template <class F>
bool all_parts(std::string_view text, char separator, F each) {
    // Empty pieces are passed on too: "1.2." gives "1", "2" and "", and an empty text gives one
    // empty piece. The callers rely on this to refuse doubled, leading and trailing separators.
    while (true) {
        const std::size_t at = text.find(separator);
        if (!each(text.substr(0, at))) return false;
        if (at == std::string_view::npos) return true;
        text.remove_prefix(at + 1);
    }
}

// Go's address parser refuses leading zeros ("010" could be read as octal), so they are refused
// here too rather than left for frpc to trip over.
bool is_ipv4(std::string_view text) {
    int parts = 0;
    // The parts are counted as well as checked, because in "1.2.3" each part is valid and only the
    // count of 3 rules it out.
    const bool ok = all_parts(text, '.', [&](std::string_view part) {
        ++parts;
        // At most three characters keep the value at 999 or less, so the int cannot overflow. A
        // lone "0" passes, "010" does not.
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
        int value = 0;
        for (char c : part) {
            if (!is_ascii_digit(c)) return false;
            value = value * 10 + (c - '0');
        }
        return value <= 255;
    });
    return ok && parts == 4;
}

bool is_ipv6(std::string_view text) {
    if (text.size() < 2) return false;
    const std::size_t gap = text.find("::");
    // Searching from gap + 1, not gap + 2, also catches ":::", whose second "::" overlaps the
    // first.
    if (gap != std::string_view::npos && text.find("::", gap + 1) != std::string_view::npos)
        return false;
    // Groups on each side of the gap (the whole text when there is none); an IPv4 tail counts
    // as two groups.
    int groups = 0;
    auto side = [&](std::string_view part, bool last) {
        // Nothing on one side of the gap is allowed, as in "::1" or "::" itself.
        if (part.empty()) return true;
        int count = 0;
        bool ok = true;
        bool tail = false;
        all_parts(part, ':', [&](std::string_view group) {
            // The IPv4 tail must come last, so a group after it fails. The assignment both records
            // the failure in `ok` and returns false to stop the walk.
            if (tail) return ok = false;
            if (last && group.find('.') != std::string_view::npos) {
                tail = true;
                count += 2;
                return ok = is_ipv4(group);
            }
            ++count;
            // An empty group here comes from a single colon at an edge, as in ":1".
            if (group.empty() || group.size() > 4) return ok = false;
            for (char c : group)
                if (!is_hex_digit(c)) return ok = false;
            return true;
        });
        groups += count;
        return ok;
    };
    if (gap == std::string_view::npos) return side(text, true) && groups == 8;
    return side(text.substr(0, gap), false) && side(text.substr(gap + 2), true) && groups <= 7;
}

bool is_host_name(std::string_view text) {
    if (text.empty() || text.size() > 253) return false;
    bool all_numeric = true;
    const bool ok = all_parts(text, '.', [&](std::string_view label) {
        // The empty-label test also refuses a trailing dot, as in "host.".
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label) {
            if (!is_ascii_alnum(c) && c != '-') return false;
            if (!is_ascii_digit(c)) all_numeric = false;
        }
        return true;
    });
    // Only digits and dots is meant as an IPv4 address and must be a valid one.
    return ok && !all_numeric;
}

// The value quoted in a message when it is short and printable; otherwise nothing, so the
// message cannot itself carry a line break or a wall of text.
std::string shown(std::string_view value) {
    // The limit counts bytes, not characters, so a Chinese text of 22 characters at three bytes
    // each is already too long to quote.
    if (value.size() > 64 || !is_plain_name(value)) return std::string();
    return "「" + std::string(value) + "」";
}

Result<AllocateWire> read_allocate(const json& value) {
    RecordReader r(
        value,
        {"lease_id", "port", "protocol", "server_addr", "server_port", "proxy_name", "status"},
        true);
    // The fields are read without a check after each one. An error stays in the reader, so `w` may
    // be handed out only once r.ok() has held at the end.
    AllocateWire w;
    w.lease_id = r.required_string("lease_id");
    w.port = r.required_u16("port");
    w.protocol = r.required_string("protocol");
    w.server_addr = r.required_string("server_addr");
    w.server_port = r.required_u16("server_port");
    w.proxy_name = r.required_string("proxy_name");
    w.status = r.required_string("status");
    if (!r.ok()) return fail(r.error());
    return w;
}

Result<AnnouncementWire> read_announcement(const json& value) {
    RecordReader r(
        value, {"id", "kind", "title", "content", "linked_version", "pinned", "popup", "published"},
        true);
    AnnouncementWire w;
    w.id = r.required_i64("id");
    w.kind = r.required_string("kind");
    w.title = r.required_string("title");
    w.content = r.required_string("content");
    // A missing optional key is no error; the record then carries the default given here.
    w.linked_version = r.optional_string("linked_version", "");
    w.pinned = r.optional_bool("pinned", false);
    w.popup = r.optional_bool("popup", false);
    w.published = r.optional_bool("published", false);
    if (!r.ok()) return fail(r.error());
    return w;
}

Result<ReleaseWire> read_release(const json& value) {
    RecordReader r(value,
                   {"id", "version", "platform", "channel", "title", "changelog", "file_name",
                    "file_size", "sha256", "force_update", "published", "download_url"},
                   true);
    ReleaseWire w;
    w.id = r.required_i64("id");
    w.version = r.required_string("version");
    w.platform = r.optional_string("platform", "");
    w.channel = r.optional_string("channel", "");
    w.title = r.optional_string("title", "");
    w.changelog = r.optional_string("changelog", "");
    w.file_name = r.optional_string("file_name", "");
    w.file_size = r.optional_u64("file_size", 0);
    w.sha256 = r.optional_string("sha256", "");
    w.force_update = r.optional_bool("force_update", false);
    w.published = r.optional_bool("published", false);
    w.download_url = r.optional_string("download_url", "");
    if (!r.ok()) return fail(r.error());
    return w;
}

Result<UpdateCheckWire> read_update_check(const json& value) {
    RecordReader r(
        value, {"update_available", "current_version", "latest", "force_update", "message"}, true);
    UpdateCheckWire w;
    w.update_available = r.required_bool("update_available");
    w.current_version = r.required_string("current_version");
    // Skipped once an earlier field has failed, so set_error is not called on top of that error.
    if (r.ok()) {
        // A missing `latest` and a null one both leave w.latest empty, but a malformed release
        // fails the whole record.
        if (const json* latest = r.find("latest"); latest != nullptr && !latest->is_null()) {
            auto release = read_release(*latest);
            if (release)
                w.latest = std::move(*release);
            else
                r.set_error(release.error() + " in field `latest`");
        }
    }
    w.force_update = r.optional_bool("force_update", false);
    w.message = r.nullable_string("message");
    if (!r.ok()) return fail(r.error());
    return w;
}

}  // namespace

bool is_server_address(std::string_view text) {
    return is_ipv4(text) || is_ipv6(text) || is_host_name(text);
}

bool is_plain_name(std::string_view text) {
    // Comes first because in valid UTF-8 the bytes 0xC2 and 0xE2 only ever start a character, so
    // the byte comparisons below need no decoding.
    if (!text::is_valid_utf8(text)) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return false;
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        // The second byte decides: U+0085 is C2 85 and is refused, while U+00A0 is C2 A0 and
        // passes.
        if (c == 0xC2 && next >= 0x80 && next <= 0x9F) return false;  // U+0080..U+009F
        if (c == 0xE2 && next == 0x80 && i + 2 < text.size() &&
            (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
             static_cast<unsigned char>(text[i + 2]) == 0xA9))
            return false;  // U+2028, U+2029
    }
    return true;
}

Status check_allocate_wire(const AllocateWire& wire, std::string_view current_name) {
    // The field is 16 bits wide, so 0 is the one value outside the range of usable ports.
    if (wire.port == 0) return fail("分配端口失败: 平台返回的端口 0 无效");
    // An empty address is accepted here; only one that is present has to be valid.
    if (!wire.server_addr.empty() && !is_server_address(wire.server_addr))
        return fail("分配端口失败: 平台返回的服务器地址" + shown(wire.server_addr) +
                    "不是有效的主机名或 IP 地址");
    // The tunnel's present name passes even if it would fail the plain-text test. The message does
    // not quote a refused name, which holds the very characters it complains of.
    if (!wire.proxy_name.empty() && wire.proxy_name != current_name &&
        !is_plain_name(wire.proxy_name))
        return fail("分配端口失败: 平台返回的隧道名称含有控制字符或换行");
    if (!is_plain_name(wire.lease_id))
        return fail("分配端口失败: 平台返回的租约编号含有控制字符或换行");
    return {};
}

Result<AllocateWire> parse_allocate_wire(std::string_view text) {
    TOVRA_TRY_ASSIGN(auto value, parse_json_strict(text));
    return read_allocate(value);
}

Result<std::vector<AnnouncementWire>> parse_announcements(std::string_view text) {
    TOVRA_TRY_ASSIGN(auto value, parse_json_strict(text));
    // An empty array is a valid reply and gives an empty list; an object or null is refused.
    if (!value.is_array())
        return fail(std::string("invalid type: ") + value.type_name() + ", expected an array");
    std::vector<AnnouncementWire> list;
    list.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto item = read_announcement(value[i]);
        // Elements are counted from 0, so a fault in the second one is reported as "in element 1".
        if (!item) return fail(item.error() + " in element " + std::to_string(i));
        list.push_back(std::move(*item));
    }
    return list;
}

Result<UpdateCheckWire> parse_update_check(std::string_view text) {
    TOVRA_TRY_ASSIGN(auto value, parse_json_strict(text));
    return read_update_check(value);
}

// ordered_json keeps keys in the order they are first assigned, so the order of these lines is the
// order the front-end receives.
ordered_json to_json(const AllocateWire& w) {
    ordered_json j = ordered_json::object();
    j["leaseId"] = w.lease_id;
    j["port"] = w.port;
    j["protocol"] = w.protocol;
    j["serverAddr"] = w.server_addr;
    j["serverPort"] = w.server_port;
    j["proxyName"] = w.proxy_name;
    j["status"] = w.status;
    return j;
}

// The output order differs from the record's field order: `kind` follows `content`, and
// `published` comes before `pinned`.
ordered_json to_json(const AnnouncementWire& w) {
    ordered_json j = ordered_json::object();
    j["id"] = w.id;
    j["title"] = w.title;
    j["content"] = w.content;
    j["kind"] = w.kind;
    j["linkedVersion"] = w.linked_version;
    j["published"] = w.published;
    j["pinned"] = w.pinned;
    j["popup"] = w.popup;
    return j;
}

ordered_json to_json(const ReleaseWire& w) {
    ordered_json j = ordered_json::object();
    j["id"] = w.id;
    j["version"] = w.version;
    j["platform"] = w.platform;
    j["channel"] = w.channel;
    j["title"] = w.title;
    j["changelog"] = w.changelog;
    j["fileName"] = w.file_name;
    j["fileSize"] = w.file_size;
    j["sha256"] = w.sha256;
    j["forceUpdate"] = w.force_update;
    j["published"] = w.published;
    j["downloadUrl"] = w.download_url;
    return j;
}

ordered_json to_json(const UpdateCheckWire& w) {
    ordered_json j = ordered_json::object();
    j["updateAvailable"] = w.update_available;
    j["currentVersion"] = w.current_version;
    // An empty optional is written as null rather than left out, so `latest` and `message` are
    // present in every answer. The wrapping in ordered_json gives both arms of the conditional the
    // same type.
    j["latest"] = w.latest ? to_json(*w.latest) : ordered_json(nullptr);
    j["forceUpdate"] = w.force_update;
    j["message"] = w.message ? ordered_json(*w.message) : ordered_json(nullptr);
    return j;
}

}  // namespace tovra

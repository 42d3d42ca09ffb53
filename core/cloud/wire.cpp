#include "cloud/wire.hpp"

namespace tovra {
namespace {

Result<AllocateWire> read_allocate(const json& value) {
    RecordReader r(
        value,
        {"lease_id", "port", "protocol", "server_addr", "server_port", "proxy_name", "status"},
        true);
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
    if (r.ok()) {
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

Result<AllocateWire> parse_allocate_wire(std::string_view text) {
    auto value = parse_json_strict(text);
    if (!value) return fail(value.error());
    return read_allocate(*value);
}

Result<std::vector<AnnouncementWire>> parse_announcements(std::string_view text) {
    auto value = parse_json_strict(text);
    if (!value) return fail(value.error());
    if (!value->is_array())
        return fail(std::string("invalid type: ") + value->type_name() + ", expected an array");
    std::vector<AnnouncementWire> list;
    list.reserve(value->size());
    for (std::size_t i = 0; i < value->size(); ++i) {
        auto item = read_announcement((*value)[i]);
        if (!item) return fail(item.error() + " in element " + std::to_string(i));
        list.push_back(std::move(*item));
    }
    return list;
}

Result<UpdateCheckWire> parse_update_check(std::string_view text) {
    auto value = parse_json_strict(text);
    if (!value) return fail(value.error());
    return read_update_check(*value);
}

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
    j["latest"] = w.latest ? to_json(*w.latest) : ordered_json(nullptr);
    j["forceUpdate"] = w.force_update;
    j["message"] = w.message ? ordered_json(*w.message) : ordered_json(nullptr);
    return j;
}

}  // namespace tovra

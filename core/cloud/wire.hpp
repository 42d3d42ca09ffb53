#pragma once
// Records received from the operator's server, read strictly, and their front-end forms.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_strict.hpp"
#include "base/result.hpp"

namespace tovra {

struct AllocateWire {
    std::string lease_id;
    std::uint16_t port = 0;
    std::string protocol;
    std::string server_addr;
    std::uint16_t server_port = 0;
    std::string proxy_name;
    std::string status;
};

struct AnnouncementWire {
    std::int64_t id = 0;
    std::string kind;
    std::string title;
    std::string content;
    std::string linked_version;
    bool pinned = false;
    bool popup = false;
    bool published = false;
};

struct ReleaseWire {
    std::int64_t id = 0;
    std::string version;
    std::string platform;
    std::string channel;
    std::string title;
    std::string changelog;
    std::string file_name;
    std::uint64_t file_size = 0;
    std::string sha256;
    bool force_update = false;
    bool published = false;
    std::string download_url;
};

struct UpdateCheckWire {
    bool update_available = false;
    std::string current_version;
    std::optional<ReleaseWire> latest;
    bool force_update = false;
    std::optional<std::string> message;
};

// Each reader takes the whole reply text: a second value after the record, a duplicate key, a
// missing required key or a value of another type fails with the reader's description. Every
// record may also arrive as an array of its values in field order.
Result<AllocateWire> parse_allocate_wire(std::string_view text);
// The reply must be an array; one bad element fails the whole list.
Result<std::vector<AnnouncementWire>> parse_announcements(std::string_view text);
Result<UpdateCheckWire> parse_update_check(std::string_view text);

// Whether frpc can dial the text as its server: a DNS host name (dot-separated labels of ASCII
// letters, digits and inner hyphens, at most 253 characters), an IPv4 address in dotted decimal
// without leading zeros, or an IPv6 address; no brackets, port, zone or white space.
bool is_server_address(std::string_view text);

// Whether the text holds no control character (C0, DEL, C1) and no Unicode line or paragraph
// separator, and is valid UTF-8.
bool is_plain_name(std::string_view text);

// Checks what an allocation reply would store before anything is applied: the lease's port is not
// 0, a server address is a host name or IP address, and a new tunnel name and the lease id are
// plain text. `current_name` is the tunnel's name now; the operator's server handing it back
// unchanged adds nothing new. Fails with the user-facing text.
Status check_allocate_wire(const AllocateWire& wire, std::string_view current_name);

// The records as the front-end receives them (camel-case keys, fixed order).
ordered_json to_json(const AllocateWire& wire);
ordered_json to_json(const AnnouncementWire& wire);
ordered_json to_json(const ReleaseWire& wire);
ordered_json to_json(const UpdateCheckWire& wire);

}  // namespace tovra

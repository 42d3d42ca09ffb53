#include "platform/http.hpp"

#include <utility>

#include "base/text.hpp"
#include "platform/charset.hpp"

namespace tovra::http {
namespace {

// Control characters other than tab (and DEL) cannot appear in a header value; a CR or LF would
// end the header and start another.
bool header_value_allowed(std::string_view value) {
    for (char c : value) {
        // Where char is signed, the bytes of a UTF-8 character are negative and would count as
        // below 0x20 without this cast.
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
    }
    return true;
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Null for a number not listed here; status_text puts its own wording in that place.
const char* reason_phrase(std::uint16_t status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return nullptr;
    }
}

}  // namespace

std::optional<LoopbackTarget> loopback_target(std::string_view url) {
    constexpr std::string_view kPrefix = "http://127.0.0.1:";
    if (url.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
    url.remove_prefix(kPrefix.size());
    unsigned port = 0;
    std::size_t digits = 0;
    while (digits < url.size() && digits < 6 && url[digits] >= '0' && url[digits] <= '9')
        port = port * 10 + static_cast<unsigned>(url[digits++] - '0');
    if (digits == 0 || port == 0 || port > 65535) return std::nullopt;
    std::string_view path = url.substr(digits);
    if (path.empty()) path = "/";
    if (path.front() != '/') return std::nullopt;
    for (char c : path)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;
    return LoopbackTarget{static_cast<std::uint16_t>(port), std::string(path)};
}

// Not virtual, so a call made through it passes the value check whichever backend is behind it.
// The first bad value ends the call before a handler runs, and the cause names the header but does
// not repeat the value, which may be a token.
Outcome Client::perform(const Request& request, const ReplyHandlers& handlers) {
    for (const auto& [name, value] : request.headers)
        if (!header_value_allowed(value))
            return {Outcome::Kind::NoReply, "invalid " + name + " header value: control character"};
    return perform_checked(request, handlers);
}

std::string charset_of(std::string_view content_type) {
    // What stands before the first semicolon is the media type and is skipped.
    std::size_t pos = content_type.find(';');
    while (pos != std::string_view::npos) {
        std::string_view rest = content_type.substr(pos + 1);
        const std::size_t next = rest.find(';');
        std::string_view param = trim_ascii(rest.substr(0, next));
        // next counts from the start of rest, which is pos + 1 in content_type. For "a/b; x=1;
        // charset=gbk", pos is 3 and next is 4, so the next semicolon is at 8. This step has to
        // come before the continue lines, or a parameter that is passed over would be read again
        // for ever.
        pos = next == std::string_view::npos ? next : pos + 1 + next;
        const std::size_t eq = param.find('=');
        if (eq == std::string_view::npos) continue;
        if (text::to_lower_ascii(trim_ascii(param.substr(0, eq))) != "charset") continue;
        std::string_view value = trim_ascii(param.substr(eq + 1));
        // A lone quote is both front and back; the size test keeps it from being taken for a pair.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // The first charset parameter wins, even when its value is empty.
        return std::string(value);
    }
    return {};
}

std::string decode_body(std::string_view bytes, std::string_view content_type) {
    return platform::decode_lossy(bytes, charset_of(content_type));
}

std::uint16_t status_of_line(std::string_view line) {
    if (line.rfind("HTTP/", 0) != 0) return 0;
    const std::size_t sp = line.find(' ');
    if (sp == std::string_view::npos || line.size() < sp + 4) return 0;
    unsigned value = 0;
    for (std::size_t i = sp + 1; i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        value = value * 10 + static_cast<unsigned>(line[i] - '0');
    }
    return static_cast<std::uint16_t>(value);
}

std::string status_text(std::uint16_t status) {
    const char* phrase = reason_phrase(status);
    return std::to_string(status) + " " + (phrase ? phrase : "<unknown status code>");
}

std::string quote_body(std::string_view text) {
    if (text.size() <= kQuotedBodyBytes) return std::string(text);
    // The text is longer than the limit here, so text[end] exists. If a three-byte character
    // starts at byte 511, byte 512 is a continuation byte, end steps back to 511 and the whole
    // character is left out.
    std::size_t end = kQuotedBodyBytes;
    // Back up to the first byte of a character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end)) + "…（已截断）";
}

TextOutcome exchange_text(Client& client, const Request& request,
                          const std::function<bool()>& cancelled) {
    TextOutcome out;
    std::string content_type;
    std::string bytes;
    bool too_large = false;
    ReplyHandlers handlers;
    handlers.on_head = [&](const ReplyHead& head) {
        out.status = head.status;
        content_type = head.content_type;
        return true;
    };
    handlers.on_piece = [&](std::string_view piece) {
        if (bytes.size() + piece.size() > kMaxTextBody) {
            too_large = true;
            return false;
        }
        bytes.append(piece);
        return true;
    };
    handlers.cancelled = cancelled;
    Outcome o = client.perform(request, handlers);
    if (too_large) {
        out.kind = TextOutcome::Kind::BodyFailed;
        out.cause = "回复内容超过 " + std::to_string(kMaxTextBody >> 20) + " MiB，已停止读取";
        return out;
    }
    switch (o.kind) {
        case Outcome::Kind::Complete:
            out.kind = TextOutcome::Kind::Reply;
            out.text = decode_body(bytes, content_type);
            break;
        case Outcome::Kind::BodyFailed:
            out.kind = TextOutcome::Kind::BodyFailed;
            out.cause = std::move(o.cause);
            out.timed_out = o.timed_out;
            break;
        case Outcome::Kind::NoReply:
        case Outcome::Kind::Stopped:  // the size limit above, or the caller called it off
            out.kind = TextOutcome::Kind::NoReply;
            out.cause = std::move(o.cause);
            out.timed_out = o.timed_out;
            break;
    }
    return out;
}

}  // namespace tovra::http

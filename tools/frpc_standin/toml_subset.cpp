/*
 * Reads a small part of TOML into a StandinConfig, one line at a time, so a value cannot run over
 * a line break. parse_standin_toml gives each line to a new LineParser, which takes the key, the
 * equals sign and the value in that order. Between lines it keeps only the current table, the line
 * count, the remaining text and the config being filled. The first failure ends the parse, with
 * its line number put in front of the message.
 */
#include "toml_subset.hpp"

#include <cctype>
#include <cstdlib>
#include <optional>
#include <variant>

#include "base/text.hpp"

namespace tovra::standin {

namespace {

using Value = std::variant<std::string, std::int64_t, bool>;

// A cursor over one line. s_ is a view, so the text behind it must outlive the parser. On success
// a method leaves pos_ just after what it took.
class LineParser {
  public:
    explicit LineParser(std::string_view s) : s_(s) {}

    void skip_space() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
    }
    bool at_end_or_comment() {
        skip_space();
        return pos_ >= s_.size() || s_[pos_] == '#';
    }
    bool consume(char c) {
        skip_space();
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    // Joins bare parts with dots and drops the blanks around them, so `log . level` gives
    // log.level. A part needs at least one character: an empty key, a trailing dot or a quoted key
    // fails here.
    Result<std::string> key() {
        std::string out;
        while (true) {
            skip_space();
            std::size_t start = pos_;
            while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) ||
                                        s_[pos_] == '_' || s_[pos_] == '-'))
                ++pos_;
            if (start == pos_) return fail("expected a key");
            out.append(s_.substr(start, pos_ - start));
            skip_space();
            if (pos_ < s_.size() && s_[pos_] == '.') {
                ++pos_;
                out += '.';
                continue;
            }
            return out;
        }
    }

    // Picks the type from the first characters and stops right after the value. It does not judge
    // what follows: `1.5` gives 1 and `truex` gives true, and the caller's at_end_or_comment check
    // then rejects the line.
    Result<Value> value() {
        skip_space();
        if (pos_ >= s_.size()) return fail("expected a value");
        char c = s_[pos_];
        if (c == '"') return basic_string();
        if (c == '\'') {
            std::size_t end = s_.find('\'', pos_ + 1);
            if (end == std::string_view::npos) return fail("unterminated literal string");
            std::string out(s_.substr(pos_ + 1, end - pos_ - 1));
            pos_ = end + 1;
            return Value(out);
        }
        if (s_.substr(pos_, 4) == "true") {
            pos_ += 4;
            return Value(true);
        }
        if (s_.substr(pos_, 5) == "false") {
            pos_ += 5;
            return Value(false);
        }
        std::size_t start = pos_;
        if (c == '+' || c == '-') ++pos_;
        while (pos_ < s_.size() &&
               (std::isdigit(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_'))
            ++pos_;
        // Underscores are dropped, so 7_000 becomes 7000. strtoll clamps a number too big for its
        // type instead of failing; as_port then refuses it as out of range.
        std::string digits;
        for (char d : s_.substr(start, pos_ - start))
            if (d != '_') digits += d;
        if (digits.empty() || digits == "+" || digits == "-") return fail("unsupported value");
        return Value(static_cast<std::int64_t>(std::strtoll(digits.c_str(), nullptr, 10)));
    }

  private:
    // Expects pos_ on the opening quote. Other bytes are copied as they are, so UTF-8 passes
    // through unchanged. A line that ends before the closing quote, even right after a backslash,
    // is an error.
    Result<Value> basic_string() {
        std::string out;
        ++pos_;
        while (pos_ < s_.size()) {
            char c = s_[pos_++];
            if (c == '"') return Value(out);
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= s_.size()) break;
            char e = s_[pos_++];
            switch (e) {
                case 'b':
                    out += '\b';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case 'u':
                case 'U': {
                    std::size_t len = e == 'u' ? 4 : 8;
                    if (pos_ + len > s_.size()) return fail("short unicode escape");
                    std::string hex(s_.substr(pos_, len));
                    char* end = nullptr;
                    unsigned long cp = std::strtoul(hex.c_str(), &end, 16);
                    // end falls short of the last digit when strtoul meets a non-hex character, as
                    // in 12G4. Surrogates and values above 0x10FFFF have no valid UTF-8 form.
                    if (end != hex.c_str() + len || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                        return fail("bad unicode escape");
                    text::append_utf8(out, static_cast<char32_t>(cp));
                    pos_ += len;
                    break;
                }
                default:
                    return fail(std::string("bad escape \\") + e);
            }
        }
        return fail("unterminated string");
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

Result<std::uint16_t> as_port(const Value& v) {
    const auto* n = std::get_if<std::int64_t>(&v);
    // Zero is accepted. The range is checked before the cast, which would turn 65536 into 0.
    if (n == nullptr || *n < 0 || *n > 65535) return fail("expected a port number");
    return static_cast<std::uint16_t>(*n);
}

Result<std::string> as_string(const Value& v) {
    const auto* s = std::get_if<std::string>(&v);
    if (s == nullptr) return fail("expected a string");
    return *s;
}

}  // namespace

Result<StandinConfig> parse_standin_toml(std::string_view text) {
    StandinConfig config;
    // Lines before the first header belong to Root. Proxy is set only together with a new entry in
    // config.proxies, so back() is valid whenever Proxy is current.
    enum class Table { Root, Auth, Proxy, Other } table = Table::Root;
    std::size_t line_no = 0;
    while (!text.empty()) {
        ++line_no;
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        // The carriage return of a CRLF ending would otherwise count as text after the value.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto err = [line_no](const std::string& what) {
            return fail("line " + std::to_string(line_no) + ": " + what);
        };

        LineParser p(line);
        if (p.at_end_or_comment()) continue;
        if (p.consume('[')) {
            bool array = p.consume('[');
            auto name = p.key();
            if (!name) return err(name.error());
            if (!p.consume(']') || (array && !p.consume(']')) || !p.at_end_or_comment())
                return err("bad table header");
            // The number of brackets matters: [proxies] and [[auth]] both become Other, whose keys
            // are ignored although their lines must still parse.
            if (array && *name == "proxies") {
                config.proxies.emplace_back();
                table = Table::Proxy;
            } else if (!array && *name == "auth") {
                table = Table::Auth;
            } else {
                table = Table::Other;
            }
            continue;
        }
        auto key = p.key();
        if (!key) return err(key.error());
        if (!p.consume('=')) return err("expected '='");
        auto value = p.value();
        if (!value) return err(value.error());
        if (!p.at_end_or_comment()) return err("unexpected text after the value");

        // The setters cannot return from the parse themselves, so they leave a type or range error
        // in st, which is checked once after the key is matched. An unknown key leaves st
        // untouched, and a repeated key overwrites the earlier value.
        Status st;
        auto set_string = [&](std::string& field) {
            auto s = as_string(*value);
            if (s)
                field = *s;
            else
                st = fail(s.error());
        };
        auto set_port = [&](std::uint16_t& field) {
            auto n = as_port(*value);
            if (n)
                field = *n;
            else
                st = fail(n.error());
        };
        const std::string& k = *key;
        // Dotted names are compared as whole strings. auth.token here and token under [auth] fill
        // the same field, so the later one wins.
        if (table == Table::Root) {
            if (k == "serverAddr")
                set_string(config.server_addr);
            else if (k == "serverPort")
                set_port(config.server_port);
            else if (k == "log.level")
                set_string(config.log_level);
            else if (k == "log.to")
                set_string(config.log_to);
            else if (k == "webServer.addr")
                set_string(config.web_addr);
            else if (k == "webServer.port")
                set_port(config.web_port);
            else if (k == "webServer.user")
                set_string(config.web_user);
            else if (k == "webServer.password")
                set_string(config.web_password);
            else if (k == "auth.token")
                set_string(config.token);
        } else if (table == Table::Auth) {
            if (k == "token") set_string(config.token);
        } else if (table == Table::Proxy) {
            StandinProxy& proxy = config.proxies.back();
            if (k == "name")
                set_string(proxy.name);
            else if (k == "type")
                set_string(proxy.type);
            else if (k == "localIP")
                set_string(proxy.local_ip);
            else if (k == "localPort")
                set_port(proxy.local_port);
            else if (k == "remotePort")
                set_port(proxy.remote_port);
        }
        if (!st) return err(k + ": " + st.error());
    }
    return config;
}

}  // namespace tovra::standin

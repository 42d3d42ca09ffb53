/*
 * Turns JSON text into a document while refusing or noting repeated keys, and reads typed fields
 * out of parsed records without coercing them. Both parse entry points run one SAX handler, which
 * builds the tree through a stack of open containers and stops at its first error. A record reader
 * then looks fields up in an object, or by position in an array, and funnels the typed accessors
 * through one check. It keeps the first error too, after which accessors return fallback or empty
 * values, so callers must test the reader's state before using what they read.
 */
#include "base/json_strict.hpp"

#include <deque>
#include <limits>
#include <utility>

namespace tovra {
namespace {

// Builds the document like nlohmann's own DOM parser, but stops at a key that the current
// object already holds: the stock parser silently keeps the last duplicate.
class StrictSax : public nlohmann::json_sax<json> {
  public:
    StrictSax(json& root, bool note_repeats) : root_(root), note_repeats_(note_repeats) {}

    bool null() override { return put(nullptr); }
    bool boolean(bool v) override { return put(v); }
    bool number_integer(number_integer_t v) override { return put(v); }
    // The unsigned kind is kept as parsed, since the u16 and u64 checks further down accept
    // nothing else.
    bool number_unsigned(number_unsigned_t v) override { return put(v); }
    bool number_float(number_float_t v, const string_t&) override { return put(v); }
    bool string(string_t& v) override { return put(std::move(v)); }
    bool binary(binary_t&) override { return fail_with("binary values are not JSON"); }

    bool start_object(std::size_t) override { return open(json::object()); }
    bool key(string_t& k) override {
        json& obj = *stack_.back();
        last_key_ = k;
        if (obj.contains(k)) {
            if (!note_repeats_) return fail_with("duplicate field `" + k + "`");
            // The root's own path entry is skipped. For {"a":[{"b":1,"b":2}]} the stored path is
            // "a", "" and the key is "b"; later repetitions leave this first note alone.
            if (!repeated_) repeated_ = RepeatedKey{{path_.begin() + 1, path_.end()}, k};
            // The repetition is read into a slot of its own and dropped; the first value stays.
            pending_key_ = &discarded_.emplace_back();
            return true;
        }
        // Creates the member as null at once; the value event that follows overwrites it through
        // this pointer.
        pending_key_ = &obj[k];
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        std::string what = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " tag; keep the description.
        if (auto pos = what.find("] ");
            what.rfind("[json.exception", 0) == 0 && pos != std::string::npos)
            what.erase(0, pos + 2);
        return fail_with(std::move(what));
    }

    const std::optional<std::string>& error() const { return error_; }
    std::optional<RepeatedKey>& repeated() { return repeated_; }

  private:
    bool open(json container) {
        // Checked before anything is stored, so exactly kMaxJsonDepth containers may be open at
        // once and the next one fails the parse.
        if (stack_.size() >= kMaxJsonDepth)
            return fail_with("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
        // Must be worked out before the push below, while the top of the stack is still the
        // parent. In an object, last_key_ is then the key read just before this container.
        const bool in_object = !stack_.empty() && stack_.back()->is_object();
        json* slot = put(std::move(container));
        if (slot == nullptr) return false;
        // Stacked pointers stay valid because only the innermost container grows, and whatever was
        // opened inside it has been popped by then.
        stack_.push_back(slot);
        path_.push_back(in_object ? last_key_ : std::string());
        return true;
    }
    bool close() {
        stack_.pop_back();
        path_.pop_back();
        return true;
    }
    // Stores a value where the parser currently stands: as the root, at the end of an array, or in
    // the slot key() prepared. Returns its address, which the scalar events turn into true.
    template <class V>
    json* put(V&& v) {
        if (stack_.empty()) {
            root_ = json(std::forward<V>(v));
            return &root_;
        }
        json& top = *stack_.back();
        if (top.is_array()) {
            // Parentheses matter here: with braces, nlohmann could take the value for an
            // initializer list and wrap it in another array.
            top.push_back(json(std::forward<V>(v)));
            return &top.back();
        }
        *pending_key_ = json(std::forward<V>(v));
        return pending_key_;
    }
    // Returning false makes the parser stop; the first message is the one reported.
    bool fail_with(std::string message) {
        if (!error_) error_ = std::move(message);
        return false;
    }

    json& root_;
    bool note_repeats_;
    std::vector<json*> stack_;
    std::vector<std::string> path_;  // per open container: its key in the parent, "" otherwise
    std::string last_key_;
    json* pending_key_ = nullptr;
    // A repeated value may itself be a container holding more repetitions, so slots are added
    // while pointers to earlier ones are still on the stack; a vector would move them.
    std::deque<json> discarded_;  // stable addresses for the values of repeated keys
    std::optional<RepeatedKey> repeated_;
    std::optional<std::string> error_;
};

Result<JsonNotingRepeats> parse(std::string_view text, bool note_repeats) {
    // The library skips a UTF-8 byte-order mark by itself; a configuration starting with one is
    // not plain JSON text and is refused.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        return fail("expected value at line 1 column 1 (byte-order mark)");
    json root;
    StrictSax sax(root, note_repeats);
    bool ok = false;
    // Exceptions thrown while parsing become an ordinary failed result, so callers have one error
    // path.
    try {
        ok = json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/false);
    } catch (const std::exception& ex) {
        return fail(ex.what());
    }
    if (!ok || sax.error()) return fail(sax.error().value_or("invalid JSON"));
    return JsonNotingRepeats{std::move(root), std::move(sax.repeated())};
}

}  // namespace

Result<json> parse_json_strict(std::string_view text) {
    // With repeats not tolerated, a duplicate key has already failed the parse, so the note
    // dropped here is empty.
    TOVRA_TRY_ASSIGN(auto parsed, parse(text, false));
    return std::move(parsed.value);
}

Result<JsonNotingRepeats> parse_json_noting_repeats(std::string_view text) {
    return parse(text, true);
}

// Same wording as the strict parse uses, so a repetition reads alike whether it was refused or
// only noted.
std::string repeated_key_message(const RepeatedKey& repeated) {
    return "duplicate field `" + repeated.key + "`";
}

// Containers are only named, scalars are written out, and strings over 48 bytes are cut, with the
// ellipsis after the closing quote.
std::string brief_json(const json& value) {
    if (value.is_array()) return "an array";
    if (value.is_object()) return "an object";
    if (!value.is_string()) return dump_compact(value);
    constexpr std::size_t kShown = 48;
    const auto& s = value.get_ref<const std::string&>();
    if (s.size() <= kShown) return dump_compact(value);
    // Steps back to the start of a UTF-8 character so none is split. With one ASCII letter
    // followed by three-byte characters, byte 48 is the last byte of the character starting at 46,
    // so 46 bytes are kept.
    std::size_t end = kShown;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return dump_compact(json(s.substr(0, end))) + "…";
}

std::string dump_compact(const ordered_json& value) {
    // Indent -1 gives a single line and non-ASCII text stays as UTF-8. The replace handler
    // substitutes U+FFFD for invalid bytes, where the default would throw.
    return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}
std::string dump_compact(const json& value) {
    return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// Keeps pointers into `value`, which must outlive the reader. field_order matters only for the
// array form: with {"name", "port"}, ["a", 80] reads as name "a" and port 80.
RecordReader::RecordReader(const json& value, std::initializer_list<const char*> field_order,
                           bool allow_array) {
    if (value.is_object()) {
        object_ = &value;
        return;
    }
    if (allow_array && value.is_array()) {
        // The array form holds every field of the record, in order: no fewer and no more.
        if (value.size() != field_order.size()) {
            error_ = "invalid length " + std::to_string(value.size()) + ", expected " +
                     std::to_string(field_order.size()) + " elements";
            return;
        }
        std::size_t i = 0;
        for (const char* key : field_order) {
            if (i >= value.size()) break;
            positional_.emplace_back(key, &value[i++]);
        }
        return;
    }
    error_ = std::string("invalid type: ") + value.type_name() + ", expected " +
             (allow_array ? "an object or an array" : "an object");
}

// Returns nullptr only for an absent key; a key holding JSON null yields a pointer to that null.
// No error is recorded either way.
const json* RecordReader::find(const char* key) {
    if (object_ != nullptr) {
        auto it = object_->find(key);
        return it == object_->end() ? nullptr : &*it;
    }
    for (const auto& [k, v] : positional_)
        if (k == key) return v;
    return nullptr;
}

void RecordReader::set_error(std::string message) {
    if (!error_) error_ = std::move(message);
}

// The check behind the typed accessors. nullptr means an earlier error, an absent key, an accepted
// null or a wrong type; only the error state tells them apart.
const json* RecordReader::typed(const char* key, Kind kind, bool required, bool nullable) {
    if (error_) return nullptr;
    const json* v = find(key);
    if (v == nullptr) {
        if (required) set_error(std::string("missing field `") + key + "`");
        return nullptr;
    }
    // Without `nullable`, null counts as a wrong type even for an optional field: only leaving the
    // key out selects the fallback.
    if (nullable && v->is_null()) return nullptr;
    const char* expected = nullptr;
    switch (kind) {
        case Kind::String:
            if (!v->is_string()) expected = "a string";
            break;
        case Kind::Bool:
            if (!v->is_boolean()) expected = "a boolean";
            break;
        case Kind::U16:
            // Non-negative integers arrive as unsigned; negative ones and fractions never fit.
            if (!v->is_number_unsigned() ||
                v->get<std::uint64_t>() > std::numeric_limits<std::uint16_t>::max())
                expected = "u16";
            break;
        case Kind::I64:
            // The parser stores non-negative integers as unsigned, so they need an upper bound
            // here; negative ones already fit the signed kind.
            if (v->is_number_unsigned()) {
                if (v->get<std::uint64_t>() >
                    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    expected = "i64";
            } else if (!v->is_number_integer()) {
                expected = "i64";
            }
            break;
        case Kind::U64:
            // No range test is needed: an integer too large for 64 bits is parsed as a float and
            // fails this check.
            if (!v->is_number_unsigned()) expected = "u64";
            break;
    }
    if (expected != nullptr) {
        // Numbers are quoted by value, other kinds by type name only. A port of 70000 gives
        // "invalid value: 70000, expected u16 for field `port`".
        std::string shown = v->is_number() ? v->dump() : std::string(v->type_name());
        set_error(std::string("invalid value: ") + shown + ", expected " + expected +
                  " for field `" + key + "`");
        return nullptr;
    }
    return v;
}

// An empty result may be the real value or a failure, so the reader's error state has to be
// consulted.
std::string RecordReader::required_string(const char* key) {
    const json* v = typed(key, Kind::String, true);
    return v ? v->get<std::string>() : std::string();
}
std::string RecordReader::optional_string(const char* key, std::string fallback) {
    const json* v = typed(key, Kind::String, false);
    return v ? v->get<std::string>() : std::move(fallback);
}
// Absent, null and wrongly typed values all give nullopt, but only the last records an error.
std::optional<std::string> RecordReader::nullable_string(const char* key) {
    const json* v = typed(key, Kind::String, false, true);
    if (v == nullptr) return std::nullopt;
    return v->get<std::string>();
}
bool RecordReader::required_bool(const char* key) {
    const json* v = typed(key, Kind::Bool, true);
    return v ? v->get<bool>() : false;
}
bool RecordReader::optional_bool(const char* key, bool fallback) {
    const json* v = typed(key, Kind::Bool, false);
    return v ? v->get<bool>() : fallback;
}
std::uint16_t RecordReader::required_u16(const char* key) {
    const json* v = typed(key, Kind::U16, true);
    // The narrowing cast loses nothing, because typed() has already refused values above 65535.
    return v ? static_cast<std::uint16_t>(v->get<std::uint64_t>()) : 0;
}
std::uint16_t RecordReader::optional_u16(const char* key, std::uint16_t fallback) {
    const json* v = typed(key, Kind::U16, false);
    return v ? static_cast<std::uint16_t>(v->get<std::uint64_t>()) : fallback;
}
std::int64_t RecordReader::required_i64(const char* key) {
    const json* v = typed(key, Kind::I64, true);
    return v ? v->get<std::int64_t>() : 0;
}
// The fallback is also returned after an error, not just for an absent key.
std::uint64_t RecordReader::optional_u64(const char* key, std::uint64_t fallback) {
    const json* v = typed(key, Kind::U64, false);
    return v ? v->get<std::uint64_t>() : fallback;
}

}  // namespace tovra

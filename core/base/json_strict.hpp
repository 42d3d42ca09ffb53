#pragma once
// Strict JSON reading shared by the configuration store, the command arguments and every record
// received from the operator's server: one reader, so all of them refuse the same things.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace tovra {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Containers nested deeper than this are refused: no record the system reads comes near it, and
// a document a hundred thousand levels deep would otherwise exhaust the stack wherever a value is
// copied, compared or printed.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Parses one JSON value. Refused: invalid UTF-8, a byte-order mark, anything but whitespace
// around the value, nesting deeper than kMaxJsonDepth, and a key that occurs twice in one object.
// The error is the reader's description of the first problem.
Result<json> parse_json_strict(std::string_view text);

// A key that occurred twice in one object: the keys leading to that object from the root (an
// array element counts as ""), and the key itself.
struct RepeatedKey {
    std::vector<std::string> path;
    std::string key;
};
std::string repeated_key_message(const RepeatedKey& repeated);  // "duplicate field `key`"

// As parse_json_strict, except that a repeated key does not end the reading: its first value is
// kept and the first repetition is reported beside the value, so a caller can say where it was.
struct JsonNotingRepeats {
    json value;
    std::optional<RepeatedKey> repeated;
};
Result<JsonNotingRepeats> parse_json_noting_repeats(std::string_view text);

// A short description of a value for a message: a number, boolean or null as written, a string
// quoted and cut to a few dozen characters, an array or object by its kind only. Never walks into
// a container, so any value, however large or deep, gives a short text.
std::string brief_json(const json& value);

// Serialises compactly; invalid UTF-8 inside strings is replaced rather than thrown on.
std::string dump_compact(const ordered_json& value);
std::string dump_compact(const json& value);

// Reads the fields of one record with exact JSON types. The first problem is kept and every
// later read returns a default, so a reader is used like this:
//     RecordReader r(value, {"name", "port"});
//     rec.name = r.required_string("name");
//     rec.port = r.required_u16("port");
//     if (!r.ok()) return fail(r.error());
// Wire records from the operator's server may also arrive as an array holding the values in the
// order of `field_order`; pass allow_array = true for those.
class RecordReader {
  public:
    RecordReader(const json& value, std::initializer_list<const char*> field_order,
                 bool allow_array = false);

    bool ok() const { return !error_.has_value(); }
    const std::string& error() const { return *error_; }

    // The raw value of a field, or nullptr when the field is absent.
    const json* find(const char* key);

    std::string required_string(const char* key);
    std::string optional_string(const char* key, std::string fallback);
    // Absent or null gives nullopt.
    std::optional<std::string> nullable_string(const char* key);
    bool required_bool(const char* key);
    bool optional_bool(const char* key, bool fallback);
    std::uint16_t required_u16(const char* key);
    std::uint16_t optional_u16(const char* key, std::uint16_t fallback);
    std::int64_t required_i64(const char* key);
    std::uint64_t optional_u64(const char* key, std::uint64_t fallback);

    // Records a problem found by the caller (for example in a nested record).
    void set_error(std::string message);

  private:
    enum class Kind { String, Bool, U16, I64, U64 };
    const json* typed(const char* key, Kind kind, bool required, bool nullable = false);

    const json* object_ = nullptr;
    std::vector<std::pair<std::string, const json*>> positional_;
    std::optional<std::string> error_;
};

}  // namespace tovra

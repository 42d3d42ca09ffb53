#pragma once
// A record declared once, as a table of its fields: the JSON key, the member, whether a text must
// carry the key, and where a new record's value comes from when it is not the member's initial
// value. The record's strict reader, its writer and its declaration in the contract are all
// derived from that table, so a new field is one new line beside the member.
//
//     struct Point { std::string name; std::uint16_t port = 80; };
//     template <> struct fields::Table<Point> {
//         static constexpr std::string_view name = "Point";
//         static constexpr auto fields = std::tuple{
//             fields::field("name", &Point::name).required(),
//             fields::field("port", &Point::port),  // absent: 80, the member's initial value
//         };
//     };
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/contract.hpp"
#include "base/json_strict.hpp"

namespace tovra::fields {

// Specialised beside each record that has a field table (see above).
template <class Record>
struct Table;

template <class Record>
concept Tabled = requires {
    Table<Record>::name;
    Table<Record>::fields;
};

// One field. The key must be a string literal (the reader hands it on as a C string).
template <class Record, class Value>
struct Field {
    std::string_view key;
    Value Record::*member;
    bool needed = false;  // a text without the key is refused
    // A new record's value when it is not the member's initial one (a build setting, a fresh
    // id); an absent optional key takes it too.
    Value (*made)() = nullptr;
    // The contract's type when it is narrower than the member's (a code kept as text).
    contract::Type (*declared)() = nullptr;

    constexpr Field required() const {
        Field f = *this;
        f.needed = true;
        return f;
    }
    constexpr Field made_by(Value (*make)()) const {
        Field f = *this;
        f.made = make;
        return f;
    }
    constexpr Field declared_as(contract::Type (*type)()) const {
        Field f = *this;
        f.declared = type;
        return f;
    }
};

template <class Record, class Value>
constexpr Field<Record, Value> field(std::string_view key, Value Record::*member) {
    return {key, member};
}

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// A member that may be unset: its key is left out of the text while it is, so files written
// before the field existed are read and written back unchanged.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class>
inline constexpr bool kUnsupported = false;

template <class Record, class Fn>
void each_field(Fn&& fn) {
    std::apply([&](const auto&... f) { (fn(f), ...); }, Table<Record>::fields);
}

}  // namespace detail

// Whether the contract's type follows from the member's C++ type; any other field (an enum) is
// given its type with declared_as.
template <class Value>
inline constexpr bool kTypedByMember = std::is_same_v<Value, std::string> ||
                                       std::is_integral_v<Value> ||
                                       detail::IsVector<Value>::value || Tabled<Value> ||
                                       (detail::IsOptional<Value>::value &&
                                        std::is_same_v<Value, std::optional<std::string>>);

template <class Value>
requires kTypedByMember<Value> contract::Type type_of() {
    using contract::Type;
    if constexpr (detail::IsOptional<Value>::value)
        return type_of<typename Value::value_type>();
    else if constexpr (std::is_same_v<Value, std::string>)
        return Type::string();
    else if constexpr (std::is_same_v<Value, bool>)
        return Type::boolean();
    else if constexpr (std::is_integral_v<Value>)
        return Type::integer();
    else if constexpr (detail::IsVector<Value>::value)
        return Type::array(type_of<typename Value::value_type>());
    else
        return Type::of(std::string(Table<Value>::name));
}

// The record as the contract declares it: every key, in table order, always written.
template <Tabled Record>
contract::Record declared_record() {
    contract::Record out{std::string(Table<Record>::name), {}};
    detail::each_field<Record>([&](const auto& f) {
        using Value = std::remove_cvref_t<decltype(std::declval<Record>().*f.member)>;
        if constexpr (kTypedByMember<Value>) {
            out.fields.push_back({std::string(f.key), f.declared ? f.declared() : type_of<Value>(),
                                  detail::IsOptional<Value>::value});
        } else {
            static_assert(std::is_enum_v<Value>, "a field of this type cannot be declared");
            out.fields.push_back({std::string(f.key), f.declared()});
        }
    });
    return out;
}

template <Tabled Record>
ordered_json write_record(const Record& record);

template <class Value>
ordered_json value_json(const Value& value) {
    if constexpr (detail::IsVector<Value>::value) {
        ordered_json out = ordered_json::array();
        for (const auto& item : value) out.push_back(value_json(item));
        return out;
    } else if constexpr (Tabled<Value>) {
        return write_record(value);
    } else if constexpr (std::is_enum_v<Value>) {
        return std::string(to_string(value));  // the enum's own words, found beside it
    } else {
        return value;
    }
}

// The record as JSON, its keys in table order.
template <Tabled Record>
ordered_json write_record(const Record& record) {
    ordered_json out = ordered_json::object();
    detail::each_field<Record>([&](const auto& f) {
        const auto& value = record.*f.member;
        using Value = std::remove_cvref_t<decltype(value)>;
        if constexpr (detail::IsOptional<Value>::value) {
            if (value) out[std::string(f.key)] = value_json(*value);
        } else {
            out[std::string(f.key)] = value_json(value);
        }
    });
    return out;
}

template <Tabled Record>
Record read_record(RecordReader& reader);

namespace detail {

template <class Value>
void read_present(RecordReader& r, const char* key, const json& value, Value& slot) {
    if constexpr (IsOptional<Value>::value) {
        typename Value::value_type present{};
        read_present(r, key, value, present);
        slot = std::move(present);
    } else if constexpr (std::is_same_v<Value, std::string>) {
        slot = r.required_string(key);
    } else if constexpr (std::is_same_v<Value, bool>) {
        slot = r.required_bool(key);
    } else if constexpr (std::is_same_v<Value, std::uint16_t>) {
        slot = r.required_u16(key);
    } else if constexpr (IsVector<Value>::value && Tabled<typename Value::value_type>) {
        if (!value.is_array()) {
            r.set_error(std::string("invalid type: ") + value.type_name() +
                        ", expected an array for field `" + key + "`");
            return;
        }
        for (std::size_t i = 0; i < value.size() && r.ok(); ++i) {
            RecordReader item_reader(value[i], {});
            auto item = read_record<typename Value::value_type>(item_reader);
            if (!item_reader.ok())
                r.set_error(std::string(key) + "[" + std::to_string(i) +
                            "]: " + item_reader.error());
            else
                slot.push_back(std::move(item));
        }
    } else {
        static_assert(kUnsupported<Value>, "this field type is written, never read");
    }
}

}  // namespace detail

// Reads a record with exact JSON types; the first problem is kept in the reader (see
// RecordReader). Keys the table does not list are ignored.
template <Tabled Record>
Record read_record(RecordReader& reader) {
    Record out{};
    detail::each_field<Record>([&](const auto& f) {
        if (!reader.ok()) return;
        auto& slot = out.*f.member;
        const char* key = f.key.data();
        if (const json* value = reader.find(key)) {
            detail::read_present(reader, key, *value, slot);
        } else if (f.needed) {
            reader.set_error(std::string("missing field `") + key + "`");
        } else if (f.made) {
            slot = f.made();
        }
    });
    return out;
}

// A new record: each member's initial value, or the value its table makes.
template <Tabled Record>
Record new_record() {
    Record out{};
    detail::each_field<Record>([&](const auto& f) {
        if (f.made) out.*f.member = f.made();
    });
    return out;
}

// The values of a new record that are the same in every build (no made value, no nested
// records), as a typed TypeScript constant named `constant`.
template <Tabled Record>
std::string defaults_ts(std::string_view constant) {
    const Record blank{};
    std::string keys;
    std::string lines;
    std::size_t all = 0;
    std::size_t kept = 0;
    detail::each_field<Record>([&](const auto& f) {
        using Value = std::remove_cvref_t<decltype(blank.*f.member)>;
        ++all;
        std::string value;
        if (f.made) return;
        if constexpr (std::is_same_v<Value, std::string>) {
            value = "'";
            for (char c : blank.*f.member) {
                if (c == '\'' || c == '\\') value += '\\';
                value += c;
            }
            value += "'";
        } else if constexpr (std::is_same_v<Value, bool>) {
            value = blank.*f.member ? "true" : "false";
        } else if constexpr (std::is_integral_v<Value>) {
            value = std::to_string(blank.*f.member);
        } else {
            return;
        }
        ++kept;
        keys += (keys.empty() ? "'" : " | '") + std::string(f.key) + "'";
        lines += "  " + std::string(f.key) + ": " + value + ",\n";
    });
    const std::string name(Table<Record>::name);
    const std::string type =
        kept == all ? "Readonly<" + name + ">" : "Readonly<Pick<" + name + ", " + keys + ">>";
    return "export const " + std::string(constant) + ": " + type + " = {\n" + lines + "};\n";
}

}  // namespace tovra::fields

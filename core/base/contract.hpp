#pragma once
// The contract between the core and the front-end, declared once: every command (name, argument
// keys, answer type), every event (name, payload type) and every record they carry.
//
// Everything else follows from this declaration:
// - the command table takes each command's arguments from here and refuses a handler whose name
//   is not declared (CommandTable::contract_faults);
// - builds with TOVRA_CHECK_CONTRACT check every answer and event payload against its declared
//   type, so the C++ tests, the CLI checks and the browser run catch a payload that drifted;
// - tovra-contract writes the front-end's types (ui/src/bridge/contract.ts) and the README's
//   list from it, and a test fails when either checked-in copy differs.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_strict.hpp"

namespace tovra::contract {

// A JSON type, written the way TypeScript spells it.
struct Type {
    enum class Kind {
        String,
        Number,
        Integer,
        Boolean,
        Null,
        Unknown,
        Literals,
        Array,
        Tuple,
        Nullable,
        Record
    };
    Kind kind = Kind::Unknown;
    std::vector<std::string> literals;  // Literals: the allowed strings
    std::vector<Type> items;            // Array: one element type; Tuple: each; Nullable: one
    std::string record;                 // Record: its name

    static Type string() { return {Kind::String}; }
    static Type number() { return {Kind::Number}; }
    // A JSON integer; TypeScript sees a number.
    static Type integer() { return {Kind::Integer}; }
    static Type boolean() { return {Kind::Boolean}; }
    static Type null() { return {Kind::Null}; }
    static Type unknown() { return {Kind::Unknown}; }
    static Type one_of(std::vector<std::string> values) {
        return {Kind::Literals, std::move(values)};
    }
    static Type array(Type item) { return {Kind::Array, {}, {std::move(item)}}; }
    static Type tuple(std::vector<Type> items) { return {Kind::Tuple, {}, std::move(items)}; }
    static Type nullable(Type item) { return {Kind::Nullable, {}, {std::move(item)}}; }
    static Type of(std::string record_name) {
        return {Kind::Record, {}, {}, std::move(record_name)};
    }
};

struct Field {
    std::string key;
    Type type;
    bool optional = false;  // may be absent
};

struct Record {
    std::string name;
    std::vector<Field> fields;  // in the order the core writes them
    bool open = false;  // further keys may follow (records relayed from the operator's server)
};

// The argument keys commands take, each read with its own strict rule by the command table.
enum class Arg { Config, ProxyIndex, Enabled, Tunnel, Settings };
std::string_view arg_key(Arg arg);
Type arg_type(Arg arg);

struct Command {
    std::string name;
    std::vector<Arg> args;
    Type answer;
};

struct Event {
    std::string_view name;
    std::string_view constant;  // the front-end's name for it
    Type payload;
};

// Event names, for the emitters.
inline constexpr std::string_view kEventLog = "frpc://log";
inline constexpr std::string_view kEventStatus = "frpc://status";
inline constexpr std::string_view kEventOtaProgress = "ota-progress";
inline constexpr std::string_view kEventTunnels = "frpc://tunnels";
inline constexpr std::string_view kEventRun = "frpc://run";
inline constexpr std::string_view kEventConfigChanged = "config://changed";
// Raised by the desktop host itself, not by the core: how a save the window was asked for ended.
inline constexpr std::string_view kEventShellDownload = "shell://download";
// The frpc program the user picked in the desktop window's file dialog: {"path"}.
inline constexpr std::string_view kEventShellFrpcPicked = "shell://frpc-picked";

// The settings a page may change with save_settings: every ClientConfig key but the tunnels and
// the client id, which only the core writes.
const std::vector<std::string>& settings_keys();

const std::vector<Record>& records();
const std::vector<Command>& commands();
const std::vector<Event>& events();

const Command* find_command(std::string_view name);
const Event* find_event(std::string_view name);
const Record* find_record(std::string_view name);

// Why `value` is not of type `type` (a path and a reason), or nothing when it is.
std::optional<std::string> mismatch(const ordered_json& value, const Type& type);
std::optional<std::string> mismatch(const json& value, const Type& type);

// The front-end's TypeScript module and the README's Markdown list, both written from the above.
std::string typescript_module();
std::string markdown_list();

}  // namespace tovra::contract

#include "base/contract.hpp"

#include "base/cause.hpp"
#include "base/language.hpp"
#include "base/records.hpp"

#include <algorithm>
#include <type_traits>

namespace tovra::contract {

namespace {

using T = Type;

Record settings_record() {
    Record out{"SettingsFields", {}};
    for (const Field& f : fields::declared_record<ClientConfig>().fields) {
        if (f.key == "proxies" || f.key == "clientId") continue;
        Field g = f;
        g.optional = true;
        out.fields.push_back(g);
    }
    return out;
}

std::vector<Record> make_records() {
    return {
        fields::declared_record<ProxyRule>(),
        fields::declared_record<ClientConfig>(),
        settings_record(),
        // What a user types for a tunnel; its port, lease and switch are the core's.
        {"TunnelFields",
         {{"name", T::string()},
          {"type", T::string()},
          {"localIp", T::string()},
          {"localPort", T::integer()},
          {"remark", T::string()}}},
        // The saved configuration after a save from any cause; revisions grow by one per save.
        {"ConfigChanged", {{"revision", T::integer()}, {"config", T::of("ClientConfig")}}},
        // Why the stored configuration cannot be used; backup is the copy 恢复 brings back, ""
        // when there is none that can be read.
        {"ConfigProblem", {{"text", T::string()}, {"file", T::string()}, {"backup", T::string()}}},
        {"EngineStatus",
         {{"status", T::one_of({"stopped", "starting", "connected", "abnormal"})},
          {"pid", T::nullable(T::integer())},
          {"logs", T::array(T::string()), true},
          {"lastError", T::nullable(T::string())},
          // Why lastError happened, as a cause code; null when none is known.
          {"lastErrorCause", T::nullable(T::one_of(cause_codes())), true},
          {"frpcPath", T::nullable(T::string())},
          // The release of the frpc that last started ("0.52.3"), and whether the test command
          // runs against that release ("tested") or it is supported but untried ("untested").
          {"frpcVersion", T::nullable(T::string()), true},
          {"frpcSupport", T::nullable(T::one_of({"tested", "untested"})), true},
          // When frpc ended unasked and the tunnels are still wanted: milliseconds until the next
          // start, measured on a steady clock; failed starts in a row.
          {"retryInMs", T::nullable(T::integer()), true},
          {"attempts", T::integer(), true},
          {"summary", T::of("TunnelSummary"), true}}},
        // A run of frpc that has just begun.
        {"EngineRun", {{"pid", T::integer()}}},
        // The overall state of the wanted tunnels, as the page and the tray draw it.
        {"TunnelSummary",
         {{"state", T::one_of({"idle", "connecting", "running", "partial", "failing", "retrying"})},
          {"running", T::integer()},
          {"wanted", T::integer()},
          {"text", T::string()},
          {"detail", T::string()}}},
        // One tunnel as frpc reports it.
        fields::declared_record<TunnelStatus>(),
        {"Allocation",
         {{"leaseId", T::string()},
          {"port", T::integer()},
          {"protocol", T::string()},
          {"serverAddr", T::string()},
          {"serverPort", T::integer()},
          {"proxyName", T::string()},
          {"status", T::string()}}},
        {"Announcement",
         {{"id", T::integer()},
          {"title", T::string()},
          {"content", T::string()},
          {"kind", T::string()},
          {"linkedVersion", T::string()},
          {"published", T::boolean()},
          {"pinned", T::boolean()},
          {"popup", T::boolean()}},
         true},
        {"Release",
         {{"id", T::integer()},
          {"version", T::string()},
          {"platform", T::string()},
          {"channel", T::string()},
          {"title", T::string()},
          {"changelog", T::string()},
          {"fileName", T::string()},
          {"fileSize", T::integer()},
          {"sha256", T::string()},
          {"forceUpdate", T::boolean()},
          {"published", T::boolean()},
          {"downloadUrl", T::string()}},
         true},
        {"UpdateInfo",
         {{"updateAvailable", T::boolean()},
          {"currentVersion", T::string()},
          {"latest", T::nullable(T::of("Release"))},
          {"forceUpdate", T::boolean()},
          {"message", T::nullable(T::string())}},
         true},
        {"ListeningPort",
         {{"protocol", T::string()},
          {"localIp", T::string()},
          {"port", T::integer()},
          {"pid", T::integer()},
          {"process", T::string()}}},
        {"ListeningPortGroup",
         {{"name", T::string()},
          {"pid", T::integer()},
          {"ports", T::array(T::of("ListeningPort"))}}},
        {"LocalAddress", {{"ip", T::string()}, {"name", T::string()}}},
        // One check of a diagnosis: what was looked at, what was found and, when it failed or
        // warns, the one thing to do (empty otherwise).
        {"DiagnosisCheck",
         {{"check",
           T::one_of({"frpc", "server", "frps", "login", "platform", "local", "admin", "proxy"})},
          {"verdict", T::one_of({"pass", "fail", "warn", "skip"})},
          {"title", T::string()},
          {"detail", T::string()},
          {"action", T::string()}}},
        // The checks in order, whether any failed, and the report as text without secrets.
        {"Diagnosis",
         {{"checks", T::array(T::of("DiagnosisCheck"))},
          {"failed", T::boolean()},
          {"text", T::string()}}},
        {"OtaProgress",
         {{"stage", T::string()},
          {"downloaded", T::integer()},
          {"total", T::integer()},
          {"percent", T::integer()},
          {"message", T::string()}}},
    };
}

std::vector<Command> make_commands() {
    using A = Arg;
    const T config = T::of("ClientConfig");
    const T status = T::of("EngineStatus");
    return {
        {"get_config", {}, config},
        // Why the stored configuration file could not be used (it was kept beside it), or null.
        {"get_config_problem", {}, T::nullable(T::of("ConfigProblem"))},
        // The choices offered while the stored file cannot be used: its kept copy back in its
        // place, the factory configuration (the file kept as client-config.json.bak.N either way),
        // or the file opened in the system's editor.
        {"restore_config", {}, config},
        {"reset_config", {}, config},
        {"open_config_file", {}, T::null()},
        // Saves the whole record as given; for scripts. The page changes the configuration with
        // the intents below, each validated, saved once and answered with the saved record.
        {"save_client_config", {A::Config}, T::null()},
        {"save_settings", {A::Settings}, config},
        {"create_tunnel", {A::Tunnel}, config},
        {"update_tunnel", {A::ProxyIndex, A::Tunnel}, config},
        {"delete_tunnel", {A::ProxyIndex}, config},
        {"ensure_proxy_defaults", {A::Config}, config},
        {"preview_toml", {A::Config}, T::string()},
        {"get_working_dir", {}, T::string()},
        {"open_working_dir", {}, T::null()},
        // Opens the program's folder, where a user's own frpc is looked for first.
        {"open_frpc_folder", {}, T::null()},
        {"resolve_frpc_path", {}, T::string()},
        {"get_engine_status", {}, status},
        {"start_engine", {A::Config}, status},
        {"stop_engine", {}, status},
        {"apply_engine_config", {A::Config}, status},
        {"retry_engine", {}, status},
        {"get_tunnel_status", {}, T::array(T::of("TunnelStatus"))},
        {"set_tunnel_enabled", {A::ProxyIndex, A::Enabled}, config},
        // Calls off a switch (or a port change) that waits on the platform; it then answers
        // "已取消" and the tunnel stays off.
        {"cancel_tunnel_switch", {}, T::null()},
        {"reconnect_tunnels", {}, config},
        // A new public port for the tunnel, which is then switched on; the old lease is given back.
        {"change_tunnel_port", {A::ProxyIndex}, config},
        {"allocate_remote_port",
         {A::Config, A::ProxyIndex},
         T::tuple({config, T::of("Allocation")})},
        {"release_remote_port", {A::Config, A::ProxyIndex}, config},
        {"fetch_announcements", {}, T::array(T::of("Announcement"))},
        {"check_app_update", {}, T::of("UpdateInfo")},
        {"apply_app_update", {}, T::string()},
        {"cancel_app_update", {}, T::null()},
        {"get_app_version", {}, T::string()},
        // The language the user's system suggests, for a configuration that names none.
        {"get_system_language", {}, language_type()},
        {"get_autostart_enabled", {}, T::boolean()},
        {"set_autostart_enabled", {A::Enabled}, T::null()},
        {"list_listening_ports", {}, T::array(T::of("ListeningPortGroup"))},
        {"list_local_ips", {}, T::array(T::of("LocalAddress"))},
        // Why a tunnel may not work: every check in order, in the user's language.
        {"run_diagnosis", {}, T::of("Diagnosis")},
    };
}

std::vector<Event> make_events() {
    return {
        {kEventLog, "EVENT_LOG", T::string()},
        {kEventStatus, "EVENT_STATUS", T::of("EngineStatus")},
        {kEventOtaProgress, "EVENT_OTA_PROGRESS", T::of("OtaProgress")},
        {kEventTunnels, "EVENT_TUNNELS", T::array(T::of("TunnelStatus"))},
        // frpc was started anew: the lines that follow are the new run's, so the page starts its
        // lines afresh and marks the restart in its history. Sent before the run's first line.
        {kEventRun, "EVENT_RUN", T::of("EngineRun")},
        // The configuration was saved (by a page, a switch, a re-lease, a reload or a restore):
        // every page and tray takes it in place of what it holds.
        {kEventConfigChanged, "EVENT_CONFIG_CHANGED", T::of("ConfigChanged")},
    };
}

template <class List>
auto find_named(const List& list, std::string_view name) -> decltype(&list.front()) {
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& x) { return x.name == name; });
    return it == list.end() ? nullptr : &*it;
}

template <class J>
std::optional<std::string> check(const J& v, const Type& type, const std::string& at) {
    auto bad = [&](const std::string& want) {
        return std::optional<std::string>(at + ": expected " + want + ", got " + dump_compact(v));
    };
    switch (type.kind) {
        case Type::Kind::String:
            if (!v.is_string()) return bad("string");
            return std::nullopt;
        case Type::Kind::Number:
            if (!v.is_number()) return bad("number");
            return std::nullopt;
        case Type::Kind::Integer:
            if (!v.is_number_integer()) return bad("integer");
            return std::nullopt;
        case Type::Kind::Boolean:
            if (!v.is_boolean()) return bad("boolean");
            return std::nullopt;
        case Type::Kind::Null:
            if (!v.is_null()) return bad("null");
            return std::nullopt;
        case Type::Kind::Unknown:
            return std::nullopt;
        case Type::Kind::Literals:
            if (!v.is_string() || std::find(type.literals.begin(), type.literals.end(),
                                            v.template get<std::string>()) == type.literals.end())
                return bad("one of the declared strings");
            return std::nullopt;
        case Type::Kind::Nullable:
            if (v.is_null()) return std::nullopt;
            return check(v, type.items.at(0), at);
        case Type::Kind::Array: {
            if (!v.is_array()) return bad("array");
            for (std::size_t i = 0; i < v.size(); ++i)
                if (auto e = check(v[i], type.items.at(0), at + "[" + std::to_string(i) + "]"))
                    return e;
            return std::nullopt;
        }
        case Type::Kind::Tuple: {
            if (!v.is_array() || v.size() != type.items.size())
                return bad("array of " + std::to_string(type.items.size()));
            for (std::size_t i = 0; i < v.size(); ++i)
                if (auto e = check(v[i], type.items[i], at + "[" + std::to_string(i) + "]"))
                    return e;
            return std::nullopt;
        }
        case Type::Kind::Record: {
            const Record* rec = find_record(type.record);
            if (rec == nullptr) return at + ": undeclared record " + type.record;
            if (!v.is_object()) return bad(type.record);
            for (const Field& f : rec->fields) {
                auto it = v.find(f.key);
                if (it == v.end()) {
                    if (f.optional) continue;
                    return at + ": " + type.record + " lacks key " + f.key;
                }
                if (auto e = check(*it, f.type, at + "." + f.key)) return e;
            }
            for (auto it = v.begin(); it != v.end(); ++it) {
                const auto& fields = rec->fields;
                bool declared = std::any_of(fields.begin(), fields.end(),
                                            [&](const Field& f) { return f.key == it.key(); });
                if (!declared && !rec->open)
                    return at + ": " + type.record + " has undeclared key " + it.key();
            }
            // The core writes records in their declared order; a parsed text (sorted keys) is
            // checked for content only.
            if constexpr (std::is_same_v<J, ordered_json>) {
                std::size_t next = 0;
                for (auto it = v.begin(); it != v.end(); ++it) {
                    const auto& fields = rec->fields;
                    auto pos = std::find_if(fields.begin(), fields.end(),
                                            [&](const Field& f) { return f.key == it.key(); });
                    if (pos == fields.end()) continue;
                    auto index = static_cast<std::size_t>(pos - fields.begin());
                    if (index < next)
                        return at + ": " + type.record + " key " + it.key() + " out of order";
                    next = index;
                }
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::string ts_type(const Type& t) {
    switch (t.kind) {
        case Type::Kind::String:
            return "string";
        case Type::Kind::Number:
        case Type::Kind::Integer:
            return "number";
        case Type::Kind::Boolean:
            return "boolean";
        case Type::Kind::Null:
            return "null";
        case Type::Kind::Unknown:
            return "unknown";
        case Type::Kind::Literals: {
            std::string out;
            for (const auto& l : t.literals) out += (out.empty() ? "'" : " | '") + l + "'";
            return out;
        }
        case Type::Kind::Array: {
            std::string item = ts_type(t.items.at(0));
            if (item.find(' ') != std::string::npos) return "(" + item + ")[]";
            return item + "[]";
        }
        case Type::Kind::Tuple: {
            std::string out = "[";
            for (std::size_t i = 0; i < t.items.size(); ++i)
                out += (i ? ", " : "") + ts_type(t.items[i]);
            return out + "]";
        }
        case Type::Kind::Nullable:
            return ts_type(t.items.at(0)) + " | null";
        case Type::Kind::Record:
            return t.record;
    }
    return "unknown";
}

std::string args_ts(const Command& c) {
    if (c.args.empty()) return "Record<string, never>";
    std::string out = "{ ";
    for (std::size_t i = 0; i < c.args.size(); ++i)
        out +=
            (i ? "; " : "") + std::string(arg_key(c.args[i])) + ": " + ts_type(arg_type(c.args[i]));
    return out + " }";
}

}  // namespace

std::string_view arg_key(Arg arg) {
    switch (arg) {
        case Arg::Config:
            return "config";
        case Arg::ProxyIndex:
            return "proxyIndex";
        case Arg::Enabled:
            return "enabled";
        case Arg::Tunnel:
            return "tunnel";
        case Arg::Settings:
            return "settings";
    }
    return "?";
}

Type arg_type(Arg arg) {
    switch (arg) {
        case Arg::Config:
            return Type::of("ClientConfig");
        case Arg::ProxyIndex:
            return Type::integer();
        case Arg::Enabled:
            return Type::boolean();
        case Arg::Tunnel:
            return Type::of("TunnelFields");
        case Arg::Settings:
            return Type::of("SettingsFields");
    }
    return Type::unknown();
}

const std::vector<std::string>& settings_keys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> out;
        for (const Field& f : settings_record().fields) out.push_back(f.key);
        return out;
    }();
    return keys;
}

const std::vector<Record>& records() {
    static const std::vector<Record> list = make_records();
    return list;
}

const std::vector<Command>& commands() {
    static const std::vector<Command> list = make_commands();
    return list;
}

const std::vector<Event>& events() {
    static const std::vector<Event> list = make_events();
    return list;
}

const Command* find_command(std::string_view name) { return find_named(commands(), name); }
const Event* find_event(std::string_view name) { return find_named(events(), name); }
const Record* find_record(std::string_view name) { return find_named(records(), name); }

std::optional<std::string> mismatch(const ordered_json& value, const Type& type) {
    return check(value, type, "$");
}
std::optional<std::string> mismatch(const json& value, const Type& type) {
    return check(value, type, "$");
}

std::string typescript_module() {
    std::string out =
        "// Generated by tovra-contract from core/base/contract.cpp. Do not edit: change the\n"
        "// declaration there and run `cmake --build --preset asan --target contract`.\n\n";
    for (const Record& r : records()) {
        out += "export interface " + r.name + " {\n";
        for (const Field& f : r.fields)
            out += "  " + f.key + (f.optional ? "?" : "") + ": " + ts_type(f.type) + ";\n";
        if (r.open) out += "  [key: string]: unknown;\n";
        out += "}\n\n";
    }
    out += "/** Every command: its arguments and its answer. */\nexport interface Commands {\n";
    for (const Command& c : commands())
        out +=
            "  " + c.name + ": { args: " + args_ts(c) + "; answer: " + ts_type(c.answer) + " };\n";
    out += "}\n\nexport type CommandName = keyof Commands;\n\n";
    out += "/** Why a command or a tunnel failed, beside the text that says it. */\n";
    out += "export const CAUSES = [\n";
    for (const std::string& c : cause_codes()) out += "  '" + c + "',\n";
    out += "] as const;\n\nexport type Cause = (typeof CAUSES)[number];\n\n";
    out += "/** Each cause's short title in each language (the desktop alerts use the same). */\n";
    out += "export const CAUSE_TITLES: Record<Cause, { 'zh-CN': string; en: string }> = {\n";
    for (int i = static_cast<int>(Cause::None) + 1; i <= static_cast<int>(Cause::DownloadCut);
         ++i) {
        const auto c = static_cast<Cause>(i);
        const auto quoted = [](std::string_view text) {
            std::string q = "'";
            for (char ch : text) {
                if (ch == '\'' || ch == '\\') q += '\\';
                q += ch;
            }
            return q + "'";
        };
        out += "  '" + std::string(cause_code(c)) +
               "': { 'zh-CN': " + quoted(cause_title(c, Language::Chinese)) +
               ", en: " + quoted(cause_title(c, Language::English)) + " },\n";
    }
    out += "};\n\n";
    out += "/** The values of a new record that are the same in every build (the build's own\n";
    out +=
        " * addresses and token come from its settings, the client id is made by the core). */\n";
    out += fields::defaults_ts<ClientConfig>("CLIENT_CONFIG_DEFAULTS") + "\n";
    out += fields::defaults_ts<ProxyRule>("PROXY_RULE_DEFAULTS") + "\n";
    out += "/** API bases of old builds: one that, trimmed and in lower case, contains one of\n";
    out += " * `containing` or equals one of `equal` is replaced by the build's default. */\n";
    out +=
        "export const RETIRED_API_BASES: {\n  readonly containing: readonly string[];\n"
        "  readonly equal: readonly string[];\n} = {\n  containing: [";
    for (std::size_t i = 0; i < kRetiredApiBaseParts.size(); ++i)
        out += (i ? ", '" : "'") + std::string(kRetiredApiBaseParts[i]) + "'";
    out += "],\n  equal: [";
    for (std::size_t i = 0; i < kRetiredApiBases.size(); ++i)
        out += (i ? ", '" : "'") + std::string(kRetiredApiBases[i]) + "'";
    out += "],\n};\n\n";
    out += "export const COMMAND_NAMES: readonly CommandName[] = [\n";
    for (const Command& c : commands()) out += "  '" + c.name + "',\n";
    out += "];\n\n";
    for (const Event& e : events())
        out += "export const " + std::string(e.constant) + " = '" + std::string(e.name) + "';\n";
    out += "\n/** Every event: its payload. */\nexport interface Events {\n";
    for (const Event& e : events())
        out += "  [" + std::string(e.constant) + "]: " + ts_type(e.payload) + ";\n";
    out += "}\n\nexport type EventName = keyof Events;\n\n";
    out += "export const EVENT_NAMES: readonly EventName[] = [";
    for (std::size_t i = 0; i < events().size(); ++i)
        out += (i ? ", " : "") + std::string(events()[i].constant);
    out += "];\n";
    return out;
}

std::string markdown_list() {
    std::string out = "| command | arguments | answer |\n|---|---|---|\n";
    for (const Command& c : commands()) {
        std::string args;
        for (const Arg a : c.args)
            args += (args.empty() ? "`" : ", `") + std::string(arg_key(a)) + "`: `" +
                    ts_type(arg_type(a)) + "`";
        if (args.empty()) args = "none";
        std::string answer = ts_type(c.answer);
        for (std::size_t p = 0; (p = answer.find('|', p)) != std::string::npos; p += 2)
            answer.replace(p, 1, "\\|");
        out += "| `" + c.name + "` | " + args + " | `" + answer + "` |\n";
    }
    out += "\n| event | constant | payload |\n|---|---|---|\n";
    for (const Event& e : events())
        out += "| `" + std::string(e.name) + "` | `" + std::string(e.constant) + "` | `" +
               ts_type(e.payload) + "` |\n";
    return out;
}

}  // namespace tovra::contract

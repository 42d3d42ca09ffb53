#include "app/command_table.hpp"

#include <algorithm>
#include <exception>

#include "app/tunnel_names.hpp"

namespace tovra {

// The message is stored as JSON text, quotes included, because answer_line splices it in
// unescaped.
Answer error_answer(const std::string& message, Cause cause) {
    return {false, dump_compact(json(message)), std::string(cause_code(cause))};
}

// The json field must already be valid JSON. For example, ok with "null" gives {"ok":null}, and an
// error holding "\"x\"" without a cause gives {"err":"x"}.
std::string answer_line(const Answer& answer) {
    if (answer.ok) return "{\"ok\":" + answer.json + "}";
    if (answer.cause.empty()) return "{\"err\":" + answer.json + "}";
    return "{\"err\":" + answer.json + ",\"cause\":" + dump_compact(json(answer.cause)) + "}";
}

CommandLane command_lane(std::string_view name) {
    if (name == "stop_engine" || name == "cancel_app_update" || name == "cancel_tunnel_switch")
        return CommandLane::Stop;
    if (name == "apply_app_update") return CommandLane::Download;
    if (name == "fetch_announcements" || name == "check_app_update" || name == "run_diagnosis")
        return CommandLane::PlatformRead;
    return CommandLane::Ordered;
}

CommandTable::CommandTable(std::vector<contract::Command> declared)
    : declared_(std::move(declared)) {}

// Entries keep a pointer into declared_, so that vector must not change once handlers are
// registered.
void CommandTable::add(std::string_view name, CommandHandler handler) {
    const contract::Command* decl = nullptr;
    for (const auto& c : declared_)
        if (c.name == name) decl = &c;
    if (decl == nullptr) {
        undeclared_.emplace_back(name);
        return;
    }
    // Adding the same name again replaces the earlier handler.
    entries_[std::string(name)] = Entry{decl, std::move(handler)};
}

std::vector<std::string> CommandTable::contract_faults() const {
    std::vector<std::string> out;
    for (const auto& name : undeclared_) out.push_back("handler without declaration: " + name);
    for (const auto& c : declared_)
        if (!contains(c.name)) out.push_back("declared without handler: " + c.name);
    return out;
}

bool CommandTable::contains(std::string_view name) const {
    // The map's transparent comparison finds a string_view without building a string.
    return entries_.find(name) != entries_.end();
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    for (const auto& [name, entry] : entries_) out.push_back(name);
    return out;
}

using contract::Arg;

static std::string key_name(Arg key) { return std::string(contract::arg_key(key)); }

static Result<CommandArgs> read_args(std::string_view command, const std::vector<Arg>& keys,
                                     const json& args) {
    CommandArgs out;
    auto bad = [&](Arg key, const std::string& reason) {
        return fail("命令 " + std::string(command) + " 的参数 " + key_name(key) +
                    " 无效: " + reason);
    };
    for (Arg key : keys) {
        auto it = args.is_object() ? args.find(key_name(key)) : args.end();
        if (!args.is_object() || it == args.end())
            return fail("命令 " + std::string(command) + " 缺少参数 " + key_name(key));
        const json& v = *it;
        switch (key) {
            case Arg::Config: {
                auto config = client_config_from_json(v);
                if (!config) return bad(key, config.error());
                if (auto names = check_tunnel_names(*config); !names) return names.failure();
                out.config = std::move(config).value();
                break;
            }
            case Arg::ProxyIndex:
                if (!v.is_number_unsigned())
                    return bad(key, "应为非负整数，实际为 " + brief_json(v));
                out.proxy_index = v.get<std::size_t>();
                break;
            case Arg::Enabled:
                if (!v.is_boolean()) return bad(key, "应为布尔值，实际为 " + brief_json(v));
                out.enabled = v.get<bool>();
                break;
            case Arg::Tunnel: {
                if (!v.is_object()) return bad(key, "应为对象，实际为 " + brief_json(v));
                static const std::vector<std::string> allowed = {"name", "type", "localIp",
                                                                 "localPort", "remark"};
                for (auto f = v.begin(); f != v.end(); ++f)
                    if (std::find(allowed.begin(), allowed.end(), f.key()) == allowed.end())
                        return bad(key, "不能包含 " + f.key());
                RecordReader reader(v, {});
                ProxyRule rule = fields::read_record<ProxyRule>(reader);
                if (!reader.ok()) return bad(key, reader.error());
                out.tunnel = std::move(rule);
                break;
            }
            case Arg::Settings: {
                if (!v.is_object()) return bad(key, "应为对象，实际为 " + brief_json(v));
                const auto& allowed = contract::settings_keys();
                for (auto f = v.begin(); f != v.end(); ++f)
                    if (std::find(allowed.begin(), allowed.end(), f.key()) == allowed.end())
                        return bad(key, "不能包含 " + f.key());
                out.settings = v;
                break;
            }
        }
    }
    return out;
}

Answer CommandTable::dispatch(std::string_view name, const json& args, CommandContext& ctx) const {
    try {
        auto it = entries_.find(name);
        if (it == entries_.end()) return error_answer("未知命令: " + std::string(name));
        // Null arguments count as none. The empty object is a named constant so that the
        // conditional below yields a reference and does not copy the arguments.
        const json empty = json::object();
        auto parsed = read_args(name, it->second.decl->args, args.is_null() ? empty : args);
        if (!parsed) return error_answer(parsed.error());
        auto result = it->second.handler(*parsed, ctx);
        // Only a handler's error carries a cause; the argument errors above answer without one.
        if (!result) return error_answer(result.error(), result.cause());
#ifdef TOVRA_CHECK_CONTRACT
        // Checking builds (the tests) refuse an answer that left its declared shape.
        if (auto why = contract::mismatch(*result, it->second.decl->answer))
            return error_answer("命令 " + std::string(name) + " 的应答不符合约定: " + *why);
#endif
        return {true, dump_compact(*result)};
    } catch (const std::exception& ex) {
        return error_answer("命令 " + std::string(name) + " 内部错误: " + ex.what());
    } catch (...) {
        return error_answer("命令 " + std::string(name) + " 内部错误");
    }
}

Answer CommandTable::argument_repeated(std::string_view name, const RepeatedKey& in_args) const {
    // The name is checked first, so an unknown command is reported as such whatever is wrong with
    // its arguments.
    if (!contains(name)) return error_answer("未知命令: " + std::string(name));
    // The argument is the top-level key under which the repetition sits (or the key itself).
    const std::string& argument = in_args.path.empty() ? in_args.key : in_args.path.front();
    return error_answer("命令 " + std::string(name) + " 的参数 " + argument +
                        " 无效: " + repeated_key_message(in_args));
}

Answer CommandTable::dispatch_text(std::string_view name, std::string_view args_json,
                                   CommandContext& ctx) const {
    if (args_json.empty()) return dispatch(name, json::object(), ctx);
    auto args = parse_json_noting_repeats(args_json);
    if (!args) {
        if (!contains(name)) return error_answer("未知命令: " + std::string(name));
        return error_answer("命令 " + std::string(name) + " 的参数无法解析: " + args.error());
    }
    // Refused before dispatch even when the command does not declare the repeated argument, which
    // dispatch alone would ignore.
    if (args->repeated) return argument_repeated(name, *args->repeated);
    return dispatch(name, args->value, ctx);
}

}  // namespace tovra

#include "app/command_table.hpp"

#include <exception>

namespace tovra {

Answer error_answer(const std::string& message) { return {false, dump_compact(json(message))}; }

bool runs_beside_queue(std::string_view name) { return name == "stop_engine"; }

void CommandTable::add(std::string name, std::vector<ArgKey> args, CommandHandler handler) {
    entries_[std::move(name)] = Entry{std::move(args), std::move(handler)};
}

bool CommandTable::contains(std::string_view name) const {
    return entries_.find(name) != entries_.end();
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    for (const auto& [name, entry] : entries_) out.push_back(name);
    return out;
}

static const char* key_name(ArgKey key) {
    switch (key) {
        case ArgKey::Config:
            return "config";
        case ArgKey::ProxyIndex:
            return "proxyIndex";
        case ArgKey::Enabled:
            return "enabled";
    }
    return "?";
}

static Result<CommandArgs> read_args(std::string_view command, const std::vector<ArgKey>& keys,
                                     const json& args) {
    CommandArgs out;
    auto bad = [&](ArgKey key, const std::string& reason) {
        return fail("命令 " + std::string(command) + " 的参数 " + key_name(key) +
                    " 无效: " + reason);
    };
    for (ArgKey key : keys) {
        auto it = args.is_object() ? args.find(key_name(key)) : args.end();
        if (!args.is_object() || it == args.end())
            return fail("命令 " + std::string(command) + " 缺少参数 " + key_name(key));
        const json& v = *it;
        switch (key) {
            case ArgKey::Config: {
                auto config = client_config_from_json(v);
                if (!config) return bad(key, config.error());
                out.config = std::move(config).value();
                break;
            }
            case ArgKey::ProxyIndex:
                if (!v.is_number_unsigned())
                    return bad(key, "应为非负整数，实际为 " + dump_compact(v));
                out.proxy_index = v.get<std::size_t>();
                break;
            case ArgKey::Enabled:
                if (!v.is_boolean()) return bad(key, "应为布尔值，实际为 " + dump_compact(v));
                out.enabled = v.get<bool>();
                break;
        }
    }
    return out;
}

Answer CommandTable::dispatch(std::string_view name, const json& args, CommandContext& ctx) const {
    try {
        auto it = entries_.find(name);
        if (it == entries_.end()) return error_answer("未知命令: " + std::string(name));
        const json empty = json::object();
        auto parsed = read_args(name, it->second.args, args.is_null() ? empty : args);
        if (!parsed) return error_answer(parsed.error());
        auto result = it->second.handler(*parsed, ctx);
        if (!result) return error_answer(result.error());
        return {true, dump_compact(*result)};
    } catch (const std::exception& ex) {
        return error_answer("命令 " + std::string(name) + " 内部错误: " + ex.what());
    } catch (...) {
        return error_answer("命令 " + std::string(name) + " 内部错误");
    }
}

Answer CommandTable::dispatch_text(std::string_view name, std::string_view args_json,
                                   CommandContext& ctx) const {
    if (args_json.empty()) return dispatch(name, json::object(), ctx);
    auto args = parse_json_strict(args_json);
    if (!args) {
        if (!contains(name)) return error_answer("未知命令: " + std::string(name));
        return error_answer("命令 " + std::string(name) + " 的参数无法解析: " + args.error());
    }
    return dispatch(name, *args, ctx);
}

}  // namespace tovra

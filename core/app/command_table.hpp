#pragma once
// The command table: names, declared arguments and handlers, and the dispatch rules shared by
// every transport (web channel, CLI host, tests).
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/host_services.hpp"
#include "base/contract.hpp"
#include "base/events.hpp"
#include "base/json_strict.hpp"
#include "base/result.hpp"
#include "config/client_config.hpp"
#include "config/store.hpp"

namespace tovra {

class FrpcEngine;

// Everything a command body may reach besides its arguments.
struct CommandContext {
    std::shared_ptr<FrpcEngine> engine;
    EventSink* events = nullptr;
    HostServices* host = nullptr;
    // The only way to the stored configuration.
    ConfigStore store;
};

// Arguments, already read and checked against the command's declaration.
struct CommandArgs {
    std::optional<ClientConfig> config;
    std::size_t proxy_index = 0;
    bool enabled = false;
    // The tunnel's own fields, read with the rules of a stored tunnel.
    std::optional<ProxyRule> tunnel;
    // Settings keys and their values, each key one of contract::settings_keys(); the values are
    // checked against their fields' rules once merged into the saved record.
    json settings = json::object();
};

using CommandHandler = std::function<Result<ordered_json>(const CommandArgs&, CommandContext&)>;

// One answer: the JSON text of the value, or the JSON text of the error string and, when one is
// known, the error's cause code.
struct Answer {
    bool ok = false;
    std::string json;
    std::string cause;
};

class CommandTable {
  public:
    // A table for the declared commands; a test may declare its own.
    explicit CommandTable(std::vector<contract::Command> declared = contract::commands());

    // Registers the handler of a declared command; its arguments are those of the declaration.
    // A name the contract does not declare is not registered and is listed by contract_faults.
    void add(std::string_view name, CommandHandler handler);
    bool contains(std::string_view name) const;
    std::vector<std::string> names() const;
    // Undeclared handlers and declared commands without one; empty when the table is complete.
    std::vector<std::string> contract_faults() const;

    // Unknown names and bad arguments answer an error naming the command (and the key) before
    // anything runs. Exceptions never leave here.
    Answer dispatch(std::string_view name, const json& args, CommandContext& ctx) const;
    // The same with the argument object as JSON text, read strictly (duplicate keys refused,
    // naming the argument they occur in).
    Answer dispatch_text(std::string_view name, std::string_view args_json,
                         CommandContext& ctx) const;
    // The argument error for a key repeated inside the argument object (path from that object).
    Answer argument_repeated(std::string_view name, const RepeatedKey& in_args) const;

  private:
    struct Entry {
        const contract::Command* decl = nullptr;
        CommandHandler handler;
    };
    std::vector<contract::Command> declared_;
    std::map<std::string, Entry, std::less<>> entries_;
    std::vector<std::string> undeclared_;
};

// Where a host runs a command. Most run one at a time in arrival order, so that writes of the
// configuration and starts of the engine keep the order the user gave them. A stop request acts on
// local state at once and must never wait behind a command that waits on the network or a
// download: it is obeyed while a platform call is still in flight. The platform reads
// (announcements, the update check) change nothing and may wait up to the platform's time-out;
// they run on their own so that neither the start-up nor a click waits behind them. An update
// download may trickle for many minutes: it has a lane to itself, and calling it off is obeyed at
// once like a stop.
enum class CommandLane { Ordered, Stop, PlatformRead, Download };
CommandLane command_lane(std::string_view name);

Answer error_answer(const std::string& message, Cause cause = Cause::None);

// An answer as a host's line: {"ok": value} or {"err": text} with a sibling "cause" when known,
// so a caller that reads only the text reads it as before.
std::string answer_line(const Answer& answer);

}  // namespace tovra

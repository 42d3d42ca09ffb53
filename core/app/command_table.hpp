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
};

using CommandHandler = std::function<Result<ordered_json>(const CommandArgs&, CommandContext&)>;

// One answer: the JSON text of the value, or the JSON text of the error string.
struct Answer {
    bool ok = false;
    std::string json;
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

// Commands that act on local state at once and must never wait behind one that waits on the
// network or a download: a stop request is obeyed while a platform call is still in flight. Hosts
// run these beside their command queue (answers still keep their order where the host promises
// one).
bool runs_beside_queue(std::string_view name);

Answer error_answer(const std::string& message);

}  // namespace tovra

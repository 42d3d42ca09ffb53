#include "config/client_config.hpp"

#include "base/language.hpp"

namespace tovra {

ProxyRule default_proxy() {
    ProxyRule p;
    p.name = "ssh";
    p.type = "tcp";
    p.local_ip = "127.0.0.1";
    p.local_port = 22;
    p.enabled = false;
    return p;
}

ClientConfig default_config() {
    ClientConfig c = fields::new_record<ClientConfig>();
    c.proxies.push_back(default_proxy());
    return c;
}

Result<ClientConfig> client_config_from_json(const json& value) {
    RecordReader reader(value, {});
    ClientConfig config = fields::read_record<ClientConfig>(reader);
    if (!reader.ok()) return fail(reader.error());
    // A language this build does not speak (a hand edit, a newer build's choice) means "follow
    // the system", as if the key were absent.
    if (config.language && !language_from_code(*config.language)) config.language.reset();
    return config;
}

Result<ClientConfig> parse_client_config(std::string_view text) {
    TOVRA_TRY_ASSIGN(auto parsed, parse_json_strict(text));
    return client_config_from_json(parsed);
}

ordered_json to_json(const ProxyRule& p) { return fields::write_record(p); }

ordered_json to_json(const ClientConfig& c) { return fields::write_record(c); }

std::string to_pretty_json(const ClientConfig& config) {
    return to_json(config).dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace tovra

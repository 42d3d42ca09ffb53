/*
 * Builds the JSON replies from the probe records; the list and group forms reuse the form for a
 * single record, so a record looks the same wherever it appears. Keys are written in the order
 * they are assigned, so moving an assignment changes the output.
 */
#include "probes/records.hpp"

namespace tovra::probes {

ordered_json to_json(const ListeningPort& port) {
    ordered_json j = ordered_json::object();
    j["protocol"] = port.protocol;
    j["localIp"] = port.local_ip;
    j["port"] = port.port;
    j["pid"] = port.pid;
    j["process"] = port.process;
    return j;
}

ordered_json to_json(const ListeningPortGroup& group) {
    ordered_json j = ordered_json::object();
    j["name"] = group.name;
    j["pid"] = group.pid;
    ordered_json ports = ordered_json::array();
    for (const auto& p : group.ports) ports.push_back(to_json(p));
    j["ports"] = std::move(ports);
    return j;
}

ordered_json to_json(const LocalAddress& address) {
    ordered_json j = ordered_json::object();
    j["ip"] = address.ip;
    j["name"] = address.name;
    return j;
}

ordered_json to_json(const std::vector<ListeningPortGroup>& groups) {
    // Starting from an explicit array makes an empty list come out as [] rather than null.
    ordered_json j = ordered_json::array();
    for (const auto& g : groups) j.push_back(to_json(g));
    return j;
}

ordered_json to_json(const std::vector<LocalAddress>& addresses) {
    ordered_json j = ordered_json::array();
    for (const auto& a : addresses) j.push_back(to_json(a));
    return j;
}

}  // namespace tovra::probes

// Test support: the daemon's settings field by field, and the lists they
// hold as text, for rows that compare what the command line or the
// configuration file gave with what they should have.
#pragma once

#include "daemon_settings.h"

#include <arpa/inet.h>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// Every whole-number setting, by the name of its option.
inline const std::vector<std::pair<const char*, int daemon_settings::*>> count_fields = {
    {"max-per-source", &daemon_settings::max_per_source},
    {"rate-per-source", &daemon_settings::rate_per_source},
    {"burst-per-source", &daemon_settings::burst_per_source},
    {"max-per-network", &daemon_settings::max_per_network},
    {"rate-per-network", &daemon_settings::rate_per_network},
    {"burst-per-network", &daemon_settings::burst_per_network},
    {"max-per-block", &daemon_settings::max_per_block},
    {"rate-per-block", &daemon_settings::rate_per_block},
    {"burst-per-block", &daemon_settings::burst_per_block},
    {"ipv4-prefix", &daemon_settings::ipv4_prefix},
    {"ipv4-network-prefix", &daemon_settings::ipv4_network_prefix},
    {"ipv4-block-prefix", &daemon_settings::ipv4_block_prefix},
    {"ipv6-prefix", &daemon_settings::ipv6_prefix},
    {"ipv6-network-prefix", &daemon_settings::ipv6_network_prefix},
    {"ipv6-block-prefix", &daemon_settings::ipv6_block_prefix},
    {"drop-from", &daemon_settings::drop_from},
    {"max-sessions", &daemon_settings::max_sessions},
    {"deadline", &daemon_settings::deadline_seconds},
    {"penalty", &daemon_settings::penalty_seconds},
    {"stop-delay", &daemon_settings::stop_delay_seconds},
    {"silent-grace", &daemon_settings::silent_grace_seconds},
};

// "ADDRESS PORT", IPv6 in brackets.
inline std::string address_text(const sockaddr_storage& address)
{
    char host[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& ipv4 = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &ipv4.sin_addr, host, sizeof host);
        return std::string(host) + " " + std::to_string(ntohs(ipv4.sin_port));
    }
    const auto& ipv6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &ipv6.sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "] " + std::to_string(ntohs(ipv6.sin6_port));
}

// The addresses to listen on, as "ADDRESS PORT".
inline std::vector<std::string> listen_texts(const daemon_settings& settings)
{
    std::vector<std::string> texts;
    texts.reserve(static_cast<std::size_t>(settings.listen_count));
    for (int index = 0; index < settings.listen_count; ++index) {
        texts.push_back(address_text(settings.listen_addresses[index]));
    }
    return texts;
}

// The allowances, as "NETWORK=FACTOR".
inline std::vector<std::string> allowances_of(const daemon_settings& settings)
{
    std::vector<std::string> texts;
    texts.reserve(static_cast<std::size_t>(settings.allowance_count));
    for (int index = 0; index < settings.allowance_count; ++index) {
        network_text network;
        format_network(settings.allowances[index].network, network);
        texts.push_back(std::string(network) + "=" +
                        std::to_string(settings.allowances[index].factor));
    }
    return texts;
}

// The networks of trusted load balancers, as "NETWORK".
inline std::vector<std::string> proxy_networks_of(const daemon_settings& settings)
{
    std::vector<std::string> texts;
    texts.reserve(static_cast<std::size_t>(settings.proxy_network_count));
    for (int index = 0; index < settings.proxy_network_count; ++index) {
        network_text network;
        format_network(settings.proxy_networks[index], network);
        texts.emplace_back(network);
    }
    return texts;
}

} // namespace test_support

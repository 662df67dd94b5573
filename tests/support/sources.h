// Test support: peers and networks of the daemon's tables, made from
// numbers or from their text, and shown as the daemon writes them.
#pragma once

#include "source_address.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace test_support {

// The peer of the IPv4 address with this number.
inline peer_address ipv4_peer(std::uint32_t address)
{
    peer_address peer;
    peer.family = AF_INET;
    const std::uint32_t network_order = htonl(address);
    std::memcpy(peer.bytes, &network_order, 4);
    return peer;
}

// The IPv4 address with this number, as a /32.
inline network_key ipv4_source(std::uint32_t address)
{
    return network_of(ipv4_peer(address), 32);
}

// The peer of a numeric address of either family ("10.0.0.1", "2001:db8::1").
inline peer_address peer_at(const std::string& text)
{
    peer_address peer;
    peer.family = text.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    if (inet_pton(peer.family, text.c_str(), peer.bytes) != 1) {
        throw std::invalid_argument("not an address: " + text);
    }
    return peer;
}

// The network "ADDRESS/BITS".
inline network_key network_at(const std::string& text)
{
    const auto slash = text.find('/');
    return network_of(peer_at(text.substr(0, slash)), std::stoi(text.substr(slash + 1)));
}

// A peer or a network as the daemon's log writes it.
inline std::string shown(const peer_address& peer)
{
    peer_text text;
    format_peer(peer, text);
    return text;
}

inline std::string shown(const network_key& network)
{
    network_text text;
    format_network(network, text);
    return text;
}

} // namespace test_support

// Test support: sources of the daemon's tables, made from numbers.
#pragma once

#include "session_table.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>

namespace test_support {

// The source of the IPv4 address with this number, as a /32.
inline source_key ipv4_source(std::uint32_t address)
{
    peer_address peer;
    peer.family = AF_INET;
    const std::uint32_t network_order = htonl(address);
    std::memcpy(peer.bytes, &network_order, 4);
    return source_of(peer, 32, 64);
}

} // namespace test_support

// Where a connection comes from: the peer's address, the networks that hold
// it at each level of the daemon's budgets, and their text forms.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

// A connection's peer. An IPv4 address reached through an IPv6 socket is
// that IPv4 address.
struct peer_address {
    sa_family_t family = AF_UNSPEC; // AF_INET or AF_INET6
    std::uint8_t bytes[16] = {};    // the first 4 for IPv4
    in_port_t port = 0;             // network byte order; for the log only
};

peer_address peer_of(const sockaddr_storage& address);

// "127.0.0.1:41234" or "[::1]:41234".
using peer_text = char[64];
void format_peer(const peer_address& peer, peer_text& text);

// A network: an address cut to its leading prefix bits, every later bit
// cleared, so that equal networks have equal bytes.
struct network_key {
    sa_family_t family = AF_UNSPEC;
    std::uint8_t prefix = 0;
    std::uint8_t bytes[16] = {};
};

// The network of prefix bits that holds the peer.
network_key network_of(const peer_address& peer, int prefix);
bool same_network(const network_key& left, const network_key& right);
// Whether the peer's address lies inside the network.
bool network_holds(const network_key& network, const peer_address& peer);
// Whether two networks share their leading bits as far as the shorter
// prefix goes: one holds the other.
bool networks_overlap(const network_key& left, const network_key& right);

// "203.0.113.0/24" or "2001:db8:1::/48".
using network_text = char[64];
void format_network(const network_key& network, network_text& text);

// Reads "ADDRESS/BITS" with a numeric address and no bit set past the
// prefix. False when it is not that.
bool parse_network(const char* text, network_key& network);

// The levels at which a connection counts: its address (the host, or one
// subscriber's IPv6 allocation), the network around it, and the block
// around that. Each level has a prefix per family and budgets of its own.
inline constexpr int level_count = 3;
inline constexpr int address_level = 0;
inline constexpr int network_level = 1;
inline constexpr int block_level = 2;

// "address", "network" or "block".
const char* level_name(int level);

struct level_prefixes {
    int ipv4[level_count];
    int ipv6[level_count];
};

// A peer's network at every level.
struct level_keys {
    network_key at[level_count];
};
level_keys keys_of(const peer_address& peer, const level_prefixes& prefixes);

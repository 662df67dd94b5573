/*
 * Turns socket addresses into the daemon's peer form, cuts peers down to network keys at a prefix,
 * compares and prints those keys, and reads them from configuration text. peer_of folds IPv4
 * addresses seen through an IPv6 socket into plain IPv4, so one host gets one key whichever socket
 * it came in on. A key keeps only its leading prefix bits, with every later bit zero, which lets
 * same_network compare all sixteen bytes; parse_network refuses text with bits set past the
 * prefix, so parsed keys follow the same rule. keys_of then builds one key per level from the
 * family's prefixes.
 */
#include "source_address.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The twelve leading bytes of an IPv6 address whose last four bytes peer_of takes as an IPv4
// address.
constexpr std::uint8_t ipv4_mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

int address_bits(sa_family_t family)
{
    // Zero for any other family, so network_of then keeps no bits.
    return family == AF_INET ? 32 : family == AF_INET6 ? 128 : 0;
}

// The leading bits of a byte that a prefix of bits keeps, once its whole
// bytes are counted out.
std::uint8_t byte_mask(int bits)
{
    // For 3 bits, 0xff00 >> 3 is 0x1fe0, whose low byte 0xe0 keeps the top three bits; every
    // caller passes a count in 1..7.
    return static_cast<std::uint8_t>(0xff00U >> static_cast<unsigned>(bits));
}

bool same_leading_bits(const std::uint8_t* left, const std::uint8_t* right, int bits)
{
    const auto whole = static_cast<std::size_t>(bits / 8);
    if (std::memcmp(left, right, whole) != 0) {
        return false;
    }
    // For 20 bits: two whole bytes, then the top four bits of the third. For 128, rest is 0 and
    // the check stops before reading byte 16, past the end.
    const int rest = bits % 8;
    return rest == 0 || ((left[whole] ^ right[whole]) & byte_mask(rest)) == 0;
}

} // namespace

peer_address peer_of(const sockaddr_storage& address)
{
    peer_address peer;
    // Any other family leaves the peer AF_UNSPEC, with zero bytes and port.
    if (address.ss_family == AF_INET) {
        const auto& ipv4 = reinterpret_cast<const sockaddr_in&>(address);
        peer.family = AF_INET;
        std::memcpy(peer.bytes, &ipv4.sin_addr, 4);
        // Ports stay in network byte order; only format_peer converts them.
        peer.port = ipv4.sin_port;
    } else if (address.ss_family == AF_INET6) {
        const auto& ipv6 = reinterpret_cast<const sockaddr_in6&>(address);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&ipv6.sin6_addr);
        peer.port = ipv6.sin6_port;
        if (std::memcmp(bytes, ipv4_mapped_prefix, sizeof ipv4_mapped_prefix) == 0) {
            peer.family = AF_INET;
            std::memcpy(peer.bytes, bytes + sizeof ipv4_mapped_prefix, 4);
        } else {
            peer.family = AF_INET6;
            std::memcpy(peer.bytes, bytes, 16);
        }
    }
    return peer;
}

void format_peer(const peer_address& peer, peer_text& text)
{
    // An unknown family prints as "?".
    char address[INET6_ADDRSTRLEN] = "?";
    if (peer.family == AF_INET || peer.family == AF_INET6) {
        inet_ntop(peer.family, peer.bytes, address, sizeof address);
    }
    const auto port = static_cast<unsigned>(ntohs(peer.port));
    if (peer.family == AF_INET6) {
        // Brackets keep the port's colon apart from the address's own colons.
        std::snprintf(text, sizeof text, "[%s]:%u", address, port);
    } else {
        std::snprintf(text, sizeof text, "%s:%u", address, port);
    }
}

network_key network_of(const peer_address& peer, int prefix)
{
    network_key network;
    network.family = peer.family;
    // The prefix is clamped to the family's width: 64 bits on an IPv4 peer keeps 32.
    const int bits = prefix < address_bits(peer.family) ? prefix : address_bits(peer.family);
    network.prefix = static_cast<std::uint8_t>(bits);
    const auto whole = static_cast<std::size_t>(bits / 8);
    std::memcpy(network.bytes, peer.bytes, whole);
    // For /20, two bytes are copied and the third is masked with 0xf0; later bytes stay zero from
    // network_key's defaults.
    if (bits % 8 != 0) {
        network.bytes[whole] = peer.bytes[whole] & byte_mask(bits % 8);
    }
    return network;
}

bool same_network(const network_key& left, const network_key& right)
{
    // All sixteen bytes can be compared because network_of leaves every byte past the prefix zero.
    return left.family == right.family && left.prefix == right.prefix &&
           std::memcmp(left.bytes, right.bytes, sizeof left.bytes) == 0;
}

bool network_holds(const network_key& network, const peer_address& peer)
{
    return network.family == peer.family &&
           same_leading_bits(network.bytes, peer.bytes, network.prefix);
}

bool networks_overlap(const network_key& left, const network_key& right)
{
    const int shorter = left.prefix < right.prefix ? left.prefix : right.prefix;
    // Networks of different families never overlap, even at prefix 0.
    return left.family == right.family && same_leading_bits(left.bytes, right.bytes, shorter);
}

void format_network(const network_key& network, network_text& text)
{
    char address[INET6_ADDRSTRLEN] = "?";
    if (network.family == AF_INET || network.family == AF_INET6) {
        inet_ntop(network.family, network.bytes, address, sizeof address);
    }
    std::snprintf(text, sizeof text, "%s/%u", address, static_cast<unsigned>(network.prefix));
}

bool parse_network(const char* text, network_key& network)
{
    const char* slash = std::strchr(text, '/');
    char host[INET6_ADDRSTRLEN] = {};
    // The host part must fit with its terminator, and a digit must follow the slash, since strtol
    // alone would accept a sign or leading spaces.
    if (slash == nullptr || static_cast<std::size_t>(slash - text) >= sizeof host ||
        slash[1] < '0' || slash[1] > '9') {
        return false;
    }
    std::memcpy(host, text, static_cast<std::size_t>(slash - text));
    peer_address address;
    // A colon marks IPv6; anything else is tried as IPv4.
    address.family = std::strchr(host, ':') != nullptr ? AF_INET6 : AF_INET;
    if (inet_pton(address.family, host, address.bytes) != 1) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const long bits = std::strtol(slash + 1, &end, 10);
    // Refuses trailing text such as "8x" and prefixes past the family's width, such as 33 for
    // IPv4.
    if (errno != 0 || *end != '\0' || bits < 0 || bits > address_bits(address.family)) {
        return false;
    }
    network = network_of(address, static_cast<int>(bits));
    // A bit set past the prefix is more likely a slip than a meaning.
    return std::memcmp(network.bytes, address.bytes, sizeof address.bytes) == 0;
}

const char* level_name(int level)
{
    // In level order: address_level, network_level, block_level.
    constexpr const char* names[level_count] = {"address", "network", "block"};
    return level >= 0 && level < level_count ? names[level] : "?";
}

level_keys keys_of(const peer_address& peer, const level_prefixes& prefixes)
{
    level_keys keys;
    for (int level = 0; level < level_count; ++level) {
        // Any peer that is not IPv4 takes the IPv6 prefixes.
        keys.at[level] =
            network_of(peer, peer.family == AF_INET ? prefixes.ipv4[level] : prefixes.ipv6[level]);
    }
    return keys;
}

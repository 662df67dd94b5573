// Where a connection comes from: which addresses one network holds at a
// prefix, how peers and networks are written, and how a network is read.

#include "source_address.h"

#include "daemon_settings.h"
#include "support/sources.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using test_support::network_at;
using test_support::peer_at;
using test_support::shown;

// The peer of "ADDRESS:PORT" or "[IPV6-ADDRESS]:PORT", as the daemon's
// command line reads it.
peer_address peer(const std::string& text)
{
    // The storage starts zeroed, and parse_listen_address fills in both it and its length.
    sockaddr_storage storage{};
    socklen_t length = 0;
    // This is an EXPECT, not an ASSERT, because gtest's ASSERT macros only work in functions that
    // return void. On a parse failure the text is logged and peer_of still runs on whatever the
    // storage holds.
    EXPECT_TRUE(parse_listen_address(text.c_str(), storage, length)) << text;
    // The port is kept in the peer, as the IsShownWithItsPort test shows.
    return peer_of(storage);
}

// Two peers, one prefix length in bits applied to both, and whether network_of must put them in
// the same network.
struct grouping_case {
    const char* label;
    const char* left;
    const char* right;
    int prefix;
    bool same;
};

void PrintTo(const grouping_case& row, std::ostream* stream)
{
    *stream << row.label;
}

class NetworkGroupingTest : public testing::TestWithParam<grouping_case> {};

TEST_P(NetworkGroupingTest, CountsAddressesOfOnePrefixAsOneNetwork)
{
    const auto& row = GetParam();
    // Ports are ignored here: both peers are cut to the prefix of their own family.
    const network_key one = network_of(peer(row.left), row.prefix);
    const network_key other = network_of(peer(row.right), row.prefix);
    // Both ways round, and each network holds its own peer.
    EXPECT_EQ(same_network(one, other), row.same);
    // same_network must give the same answer both ways round.
    EXPECT_EQ(same_network(other, one), row.same);
    EXPECT_TRUE(network_holds(one, peer(row.left)));
    // A network holds the other peer exactly when the two peers share a network.
    EXPECT_EQ(network_holds(one, peer(row.right)), row.same);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NetworkGroupingTest,
    testing::Values(
        grouping_case{"PortsDoNotCount", "10.0.0.1:1", "10.0.0.1:2", 32, true},
        grouping_case{"Ipv4AddressesDifferAtSlash32", "10.0.0.1:1", "10.0.0.2:1", 32, false},
        grouping_case{"Ipv4Slash24GroupsTheLastByte", "10.0.0.1:1", "10.0.0.254:1", 24, true},
        grouping_case{"Ipv4Slash24KeepsTheNextApart", "10.0.0.1:1", "10.0.1.1:1", 24, false},
        grouping_case{"Ipv4Slash20CutsInsideAByte", "10.0.15.1:1", "10.0.0.1:1", 20, true},
        grouping_case{"Ipv4Slash20KeepsTheNextApart", "10.0.16.1:1", "10.0.0.1:1", 20, false},
        grouping_case{"Ipv4Slash16", "10.0.255.1:1", "10.0.0.1:1", 16, true},
        grouping_case{"Ipv6Slash64GroupsASubscriber", "[2001:db8:1:2::1]:1",
                      "[2001:db8:1:2:ffff:ffff:ffff:ffff]:1", 64, true},
        grouping_case{"Ipv6Slash64KeepsTheNextApart", "[2001:db8:1:2::1]:1", "[2001:db8:1:3::1]:1",
                      64, false},
        grouping_case{"Ipv6Slash56GroupsAHome", "[2001:db8:1:2::1]:1", "[2001:db8:1:ff::1]:1", 56,
                      true},
        grouping_case{"Ipv6Slash56KeepsTheNextApart", "[2001:db8:1:2::1]:1",
                      "[2001:db8:1:102::1]:1", 56, false},
        grouping_case{"Ipv6Slash128IsOneAddress", "[2001:db8::1]:1", "[2001:db8::2]:1", 128, false},
        grouping_case{"Ipv6Slash48", "[2001:db8:1:2::1]:1", "[2001:db8:1:ff00::1]:1", 48, true},
        grouping_case{"Ipv6Slash48KeepsTheNextApart", "[2001:db8:1::1]:1", "[2001:db8:2::1]:1", 48,
                      false},
        grouping_case{"MappedIpv4IsItsIpv4Address", "[::ffff:10.0.0.1]:4000", "10.0.0.1:4000", 32,
                      true},
        grouping_case{"MappedIpv4TakesTheIpv4Prefix", "[::ffff:10.0.0.1]:4000", "10.0.0.9:1", 24,
                      true},
        // Same leading bytes, other family: never one network.
        grouping_case{"Ipv6WithIpv4BytesIsNotIpv4", "[a00:1::]:1", "10.0.0.1:1", 16, false},
        grouping_case{"LoopbackSixIsNotIpv4", "[::1]:4000", "0.0.0.1:4000", 0, false}),
    [](const auto& row_info) { return std::string(row_info.param.label); });

TEST(PeerAddress, IsShownWithItsPort)
{
    // IPv6 peers are shown in brackets before the port. Mapped IPv4 peers are shown in their
    // dotted IPv4 form.
    EXPECT_EQ(shown(peer("127.0.0.1:41234")), "127.0.0.1:41234");
    EXPECT_EQ(shown(peer("[::1]:41234")), "[::1]:41234");
    EXPECT_EQ(shown(peer("[::ffff:192.0.2.7]:80")), "192.0.2.7:80");
}

TEST(NetworkKey, IsShownByItsPrefix)
{
    EXPECT_EQ(shown(network_of(peer_at("203.0.113.77"), 24)), "203.0.113.0/24");
    EXPECT_EQ(shown(network_of(peer_at("203.0.113.77"), 32)), "203.0.113.77/32");
    EXPECT_EQ(shown(network_of(peer_at("203.0.113.77"), 20)), "203.0.112.0/20");
    EXPECT_EQ(shown(network_of(peer_at("2001:db8:1:ff::9"), 48)), "2001:db8:1::/48");
    EXPECT_EQ(shown(network_of(peer_at("2001:db8:1:ff::9"), 56)), "2001:db8:1::/56");
    EXPECT_EQ(shown(network_of(peer_at("2001:db8:1:1ff::9"), 56)), "2001:db8:1:100::/56");
    EXPECT_EQ(shown(network_of(peer_at("2001:db8:1:ff::9"), 64)), "2001:db8:1:ff::/64");
    EXPECT_EQ(shown(network_of(peer("[::ffff:192.0.2.7]:80"), 24)), "192.0.2.0/24");
    // A prefix longer than the family's address is the whole address.
    EXPECT_EQ(shown(network_of(peer_at("192.0.2.7"), 64)), "192.0.2.7/32");
}

// Each level cuts the peer to its own prefix, of the peer's family.
TEST(NetworkKey, EachLevelHasItsKey)
{
    // The default settings give prefixes of 32, 24 and 16 for IPv4 and 64, 56 and 48 for IPv6, at
    // the address, network and block levels in that order.
    const daemon_settings defaults;
    const level_keys four = keys_of(peer_at("203.0.113.77"), prefixes_of(defaults));
    EXPECT_EQ(shown(four.at[address_level]), "203.0.113.77/32");
    EXPECT_EQ(shown(four.at[network_level]), "203.0.113.0/24");
    EXPECT_EQ(shown(four.at[block_level]), "203.0.0.0/16");
    const level_keys six = keys_of(peer_at("2001:db8:1:2ff::9"), prefixes_of(defaults));
    EXPECT_EQ(shown(six.at[address_level]), "2001:db8:1:2ff::/64");
    // 0x02ff cut to its first byte is 0x0200, which gives 2001:db8:1:200::/56.
    EXPECT_EQ(shown(six.at[network_level]), "2001:db8:1:200::/56");
    EXPECT_EQ(shown(six.at[block_level]), "2001:db8:1::/48");
    EXPECT_STREQ(level_name(network_level), "network");
}

// Two networks written as text, and whether networks_overlap must report an overlap between them.
struct overlap_case {
    const char* left;
    const char* right;
    bool overlap;
};

TEST(NetworkKey, OverlapsWhenOneHoldsTheOther)
{
    // The /23 row overlaps because 100 (0110 0100) and 101 (0110 0101) differ only in the bit that
    // /23 drops. A /0 of one family never overlaps one of the other.
    const overlap_case table[] = {
        {"198.51.100.0/24", "198.51.100.7/32", true},
        {"198.51.100.7/32", "198.51.0.0/16", true},
        {"198.51.100.0/24", "198.51.101.0/24", false},
        {"198.51.100.0/23", "198.51.101.0/24", true},
        {"0.0.0.0/0", "203.0.113.1/32", true},
        {"2001:db8::/32", "2001:db8:ffff::/48", true},
        {"2001:db8::/32", "2001:db9::/48", false},
        // Never across families.
        {"0.0.0.0/0", "::/0", false},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(std::string(row.left) + " " + row.right);
        // The overlap test must give the same answer whichever network comes first.
        EXPECT_EQ(networks_overlap(network_at(row.left), network_at(row.right)), row.overlap);
        EXPECT_EQ(networks_overlap(network_at(row.right), network_at(row.left)), row.overlap);
    }
}

TEST(NetworkKey, IsReadFromItsText)
{
    // Each text must parse and then show back exactly as written, so these are already in
    // canonical form.
    const char* right[] = {"203.0.113.0/24",  "203.0.113.7/32",      "0.0.0.0/0",
                           "2001:db8:1::/48", "2001:db8:1:100::/56", "::/0",
                           "2001:db8::1/128"};
    for (const char* text : right) {
        network_key read;
        ASSERT_TRUE(parse_network(text, read)) << text;
        EXPECT_EQ(shown(read), text);
    }
    const char* wrong[] = {
        "203.0.113.7/24",  "203.0.113.0",      "203.0.113.0/",   "203.0.113.0/33", "203.0.113.0/-1",
        "203.0.113.0/24x", "2001:db8:1::1/48", "2001:db8::/129", "example.org/24", "/24"};
    for (const char* text : wrong) {
        network_key read;
        EXPECT_FALSE(parse_network(text, read)) << text;
    }
}

} // namespace

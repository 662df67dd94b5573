// The penalty box: which networks are in it, for how long, what gives way
// when it is full, and the socket filter that drops their connection
// requests, checked against the box itself through a classic-BPF
// interpreter of the socket-filter subset it uses, and through the kernel.

#include "penalty_box.h"

#include "support/owned_fd.h"
#include "support/sources.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <optional>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using test_support::owned_fd;

using test_support::ipv4_source;
using test_support::network_at;
using test_support::peer_at;

TEST(PenaltyBox, HoldsANetworkUntilItsPenaltyEnds)
{
    penalty_box box;
    penalty released[penalty_box_size];
    EXPECT_EQ(next_release(box), 0);
    EXPECT_TRUE(penalise(box, network_at("10.0.0.0/24"), 5000));
    EXPECT_TRUE(penalise(box, network_at("10.0.1.7/32"), 3000));
    EXPECT_FALSE(penalise(box, network_at("10.0.0.0/24"), 6000))
        << "one network is in the box once";
    EXPECT_TRUE(penalise(box, network_at("10.0.0.0/16"), 4000)) << "a wider one is another";
    EXPECT_EQ(next_release(box), 3000);
    EXPECT_EQ(release_served(box, 2999, released), 0);
    EXPECT_EQ(release_served(box, 3000, released), 1);
    EXPECT_TRUE(same_network(released[0].network, network_at("10.0.1.7/32")));
    EXPECT_EQ(release_served(box, 4000, released), 1);
    EXPECT_FALSE(is_penalised(box, peer_at("10.0.1.7")));
    EXPECT_TRUE(is_penalised(box, peer_at("10.0.0.200")));
    EXPECT_FALSE(is_penalised(box, peer_at("10.0.2.1"))) << "never in the box";
    EXPECT_EQ(next_release(box), 6000);
    EXPECT_EQ(release_served(box, 6000, released), 1);
    EXPECT_FALSE(is_penalised(box, peer_at("10.0.0.200")));
    EXPECT_EQ(penalty_of(box, peer_at("10.0.0.200")), nullptr);
    EXPECT_EQ(next_release(box), 0);
}

TEST(PenaltyBox, WhenFullThePenaltyThatEndsSoonestGivesWay)
{
    penalty_box box;
    for (int index = 0; index < penalty_box_size; ++index) {
        penalise(box, ipv4_source(100 + static_cast<std::uint32_t>(index)), 10'000 + index);
    }
    EXPECT_TRUE(penalise(box, ipv4_source(1), 50'000));
    // The first one, which would have ended soonest, is out.
    EXPECT_EQ(next_release(box), 10'001);
    EXPECT_TRUE(penalise(box, ipv4_source(100), 60'000)) << "it was out, so it comes in anew";
}

// The IP header of a packet from an address: version and source, the rest
// zero, as far as a socket filter on a TCP listener reads.
std::vector<unsigned char> header_from(const peer_address& source)
{
    std::vector<unsigned char> header(40, 0);
    if (source.family == AF_INET) {
        header[0] = 0x45;
        std::memcpy(&header[12], source.bytes, 4);
    } else {
        header[0] = 0x60;
        std::memcpy(&header[8], source.bytes, 16);
    }
    return header;
}

// Runs a filter of the socket-filter subset the box writes (loads of a word
// or a byte of the network header, AND, right shift, jumps on equality and
// always, returns of a constant) on a header. Its verdict: true to keep the
// packet; nothing when the filter does what the kernel would refuse.
std::optional<bool> run_filter(const penalty_filter& filter,
                               const std::vector<unsigned char>& header)
{
    std::uint32_t accumulator = 0;
    for (int pc = 0; pc < filter.length;) {
        const sock_filter& step = filter.code[pc];
        // Where a load reads in the header: SKF_NET_OFF and up.
        const long long from_header =
            static_cast<long long>(static_cast<int>(step.k)) - SKF_NET_OFF;
        const auto offset = static_cast<std::size_t>(from_header);
        switch (step.code) {
        case BPF_LD | BPF_W | BPF_ABS:
            if (from_header < 0 || offset + 4 > header.size()) {
                return std::nullopt;
            }
            accumulator = static_cast<std::uint32_t>(header[offset]) << 24U |
                          static_cast<std::uint32_t>(header[offset + 1]) << 16U |
                          static_cast<std::uint32_t>(header[offset + 2]) << 8U | header[offset + 3];
            ++pc;
            break;
        case BPF_LD | BPF_B | BPF_ABS:
            if (from_header < 0 || offset >= header.size()) {
                return std::nullopt;
            }
            accumulator = header[offset];
            ++pc;
            break;
        case BPF_ALU | BPF_AND | BPF_K:
            accumulator &= step.k;
            ++pc;
            break;
        case BPF_ALU | BPF_RSH | BPF_K:
            accumulator >>= step.k;
            ++pc;
            break;
        case BPF_JMP | BPF_JEQ | BPF_K:
            pc += 1 + (accumulator == step.k ? step.jt : step.jf);
            break;
        case BPF_JMP | BPF_JA: pc += 1 + static_cast<int>(step.k); break;
        case BPF_RET | BPF_K: return step.k != 0;
        default: return std::nullopt;
        }
    }
    return std::nullopt; // ran off the end
}

struct verdict_case {
    const char* label;
    const char* boxed;
    int prefix;
    const char* dropped;
    const char* kept;
};

void PrintTo(const verdict_case& row, std::ostream* stream)
{
    *stream << row.label;
}

class PenaltyFilterTest : public testing::TestWithParam<verdict_case> {};

TEST_P(PenaltyFilterTest, DropsTheBoxedPrefixAndKeepsTheRest)
{
    const auto& row = GetParam();
    penalty_box box;
    penalise(box, network_of(peer_at(row.boxed), row.prefix), 1000);
    // Another family's network beside it, so that both parts are written.
    penalise(box,
             network_at(std::string(row.boxed).find(':') != std::string::npos
                            ? "192.0.2.0/24"
                            : "2001:db8:ffff::/48"),
             1000);
    penalty_filter filter;
    build_penalty_filter(box, filter);
    for (const auto& [address, drop] :
         {std::pair{row.boxed, true}, std::pair{row.dropped, true}, std::pair{row.kept, false}}) {
        SCOPED_TRACE(address);
        EXPECT_EQ(is_penalised(box, peer_at(address)), drop);
        EXPECT_EQ(run_filter(filter, header_from(peer_at(address))), std::optional<bool>(!drop));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PenaltyFilterTest,
    testing::Values(
        verdict_case{"Ipv4Slash24", "10.0.0.9", 24, "10.0.0.200", "10.0.1.1"},
        verdict_case{"Ipv4Slash32", "10.0.0.9", 32, "10.0.0.9", "10.0.0.8"},
        verdict_case{"Ipv4Slash16", "10.1.2.3", 16, "10.1.255.255", "10.2.0.0"},
        verdict_case{"Ipv4Slash20CutsAByte", "10.0.16.1", 20, "10.0.31.255", "10.0.32.0"},
        verdict_case{"Ipv6Slash48", "2001:db8:1::9", 48, "2001:db8:1:ff::1", "2001:db8:2::1"},
        verdict_case{"Ipv6Slash56", "2001:db8:1:200::9", 56, "2001:db8:1:2ff::1",
                     "2001:db8:1:300::1"},
        verdict_case{"Ipv6Slash64", "2001:db8:1:2::9", 64, "2001:db8:1:2:ffff::1",
                     "2001:db8:1:3::9"},
        verdict_case{"Ipv6Slash128", "2001:db8::9", 128, "2001:db8::9", "2001:db8::8"},
        verdict_case{"Ipv6Slash33CutsAWord", "2001:db8:8000::1", 33, "2001:db8:ffff::1",
                     "2001:db8:7fff::1"},
        verdict_case{"Ipv4BoxedKeepsIpv6", "0.0.0.9", 0, "255.255.255.255", "::9"}),
    [](const auto& row_info) { return std::string(row_info.param.label); });

// A peer near network: its address with one of the bits around the end of
// the prefix, or any other, flipped at random.
peer_address near(const network_key& network, std::mt19937& random)
{
    peer_address peer;
    peer.family = network.family;
    std::memcpy(peer.bytes, network.bytes, sizeof peer.bytes);
    const int bits = network.family == AF_INET ? 32 : 128;
    for (int index = 0; index < bits; ++index) {
        if (random() % 2 == 0 && index >= network.prefix) {
            peer.bytes[index / 8] ^= static_cast<std::uint8_t>(0x80U >> (index % 8));
        }
    }
    const int flip = random() % 2 == 0 ? network.prefix - 1 - static_cast<int>(random() % 3)
                                       : static_cast<int>(random() % static_cast<unsigned>(bits));
    if (random() % 3 == 0 && flip >= 0 && flip < bits) {
        peer.bytes[flip / 8] ^= static_cast<std::uint8_t>(0x80U >> (flip % 8));
    }
    return peer;
}

constexpr int word_cutting_prefixes[] = {0, 1, 31, 32, 33, 47, 48, 55, 56, 63, 64, 65, 127, 128};

// A box of random networks of both families, their prefixes among those
// that cut the address's words, and peers near them: the filter drops
// exactly those the box holds.
penalty_box random_box(std::mt19937& random, std::vector<network_key>& networks)
{
    penalty_box box;
    networks.clear();
    const int count = 1 + static_cast<int>(random() % penalty_box_size);
    for (int index = 0; index < count; ++index) {
        peer_address address;
        address.family = random() % 2 == 0 ? AF_INET : AF_INET6;
        for (auto& byte : address.bytes) {
            byte = static_cast<std::uint8_t>(random());
        }
        int prefix = word_cutting_prefixes[random() % std::size(word_cutting_prefixes)];
        if (address.family == AF_INET && prefix > 32) {
            prefix = prefix % 33;
        }
        networks.push_back(network_of(address, prefix));
        penalise(box, networks.back(), 1000);
    }
    return box;
}

TEST(PenaltyFilter, AgreesWithTheBoxForRandomBoxes)
{
    std::mt19937 random(24);
    std::vector<network_key> networks;
    long dropped = 0;
    long kept = 0;
    for (int round = 0; round < 400; ++round) {
        const penalty_box box = random_box(random, networks);
        penalty_filter filter;
        build_penalty_filter(box, filter);
        ASSERT_LE(filter.length, penalty_filter_capacity);
        for (int probe = 0; probe < 200; ++probe) {
            const network_key& around = networks[random() % networks.size()];
            const peer_address peer = near(around, random);
            const bool penalised = is_penalised(box, peer);
            const std::optional<bool> verdict = run_filter(filter, header_from(peer));
            ASSERT_TRUE(verdict.has_value()) << "round " << round;
            network_text text;
            format_network(network_of(peer, 128), text);
            ASSERT_EQ(*verdict, !penalised) << "round " << round << ", peer " << text;
            (penalised ? dropped : kept) += 1;
        }
    }
    // Both verdicts were put to the test, many times.
    EXPECT_GT(dropped, 10'000);
    EXPECT_GT(kept, 2'000);
}

// The filter stays within the kernel's bounds whatever the box holds, and
// every jump lands inside it.
TEST(PenaltyFilter, TheFilterOfAFullBoxIsWellFormed)
{
    for (const int family : {AF_INET, AF_INET6}) {
        penalty_box box;
        for (int index = 0; index < penalty_box_size; ++index) {
            peer_address address;
            address.family = static_cast<sa_family_t>(family);
            address.bytes[0] = static_cast<std::uint8_t>(index);
            address.bytes[15] = 1;
            penalise(box, network_of(address, 127), 1000);
        }
        penalty_filter filter;
        build_penalty_filter(box, filter);
        ASSERT_GT(filter.length, 0);
        ASSERT_LE(filter.length, penalty_filter_capacity);
        for (int pc = 0; pc < filter.length; ++pc) {
            const sock_filter& step = filter.code[pc];
            if (BPF_CLASS(step.code) == BPF_JMP) {
                const long target_true =
                    pc + 1 + (BPF_OP(step.code) == BPF_JA ? static_cast<long>(step.k) : step.jt);
                EXPECT_LT(target_true, filter.length) << pc;
                EXPECT_LT(pc + 1 + step.jf, filter.length) << pc;
            }
        }
        EXPECT_EQ(BPF_CLASS(filter.code[filter.length - 1].code), BPF_RET);
    }
}

void send_from(const peer_address& from, const sockaddr_in& to, char byte)
{
    const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    std::memcpy(&source.sin_addr, from.bytes, 4);
    EXPECT_EQ(bind(sender, reinterpret_cast<const sockaddr*>(&source), sizeof source), 0);
    EXPECT_EQ(sendto(sender, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 1);
    close(sender);
}

// Datagrams to a socket with the filter, from loopback addresses in and
// out of IPv4 boxes: the kernel keeps exactly what the box does not hold.
TEST(PenaltyFilter, TheKernelDropsWhatTheBoxHolds)
{
    const owned_fd owned(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int receiver = owned.fd;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof to;
    ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_EQ(getsockname(receiver, reinterpret_cast<sockaddr*>(&to), &length), 0);
    std::mt19937 random(2024);
    int checked = 0;
    for (int round = 0; round < 40; ++round) {
        penalty_box box;
        for (int index = 0; index < 8; ++index) {
            peer_address address = peer_at("127.0.0.0");
            address.bytes[1] = static_cast<std::uint8_t>(random() % 4);
            address.bytes[2] = static_cast<std::uint8_t>(random());
            address.bytes[3] = static_cast<std::uint8_t>(random());
            penalise(box, network_of(address, 9 + static_cast<int>(random() % 24)), 1000);
        }
        penalty_filter filter;
        build_penalty_filter(box, filter);
        if (!attach_penalty_filter(receiver, filter)) {
            GTEST_SKIP() << "the kernel takes no socket filter here: " << std::strerror(errno);
        }
        for (int probe = 0; probe < 50; ++probe) {
            peer_address from = peer_at("127.0.0.1");
            from.bytes[1] = static_cast<std::uint8_t>(random() % 4);
            from.bytes[2] = static_cast<std::uint8_t>(random());
            from.bytes[3] = static_cast<std::uint8_t>(1 + random() % 254);
            send_from(from, to, 'x');
            // A marker from an address no box of these holds, behind it:
            // once it is read, the probe's datagram has arrived or never will.
            send_from(peer_at("127.255.255.254"), to, 'm');
            bool arrived = false;
            for (char byte = 0; byte != 'm';) {
                pollfd readable{receiver, POLLIN, 0};
                ASSERT_EQ(poll(&readable, 1, 10'000), 1) << "the marker never came";
                ASSERT_EQ(recv(receiver, &byte, 1, 0), 1);
                arrived |= byte == 'x';
            }
            ASSERT_EQ(arrived, !is_penalised(box, from)) << round << " " << probe;
            ++checked;
        }
    }
    detach_penalty_filter(receiver);
    EXPECT_EQ(checked, 40 * 50);
}

} // namespace

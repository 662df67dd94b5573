#include "penalty_box.h"

#include <algorithm>
#include <cstring>
#include <sys/socket.h>

namespace {

// Offsets in the network header, where a socket filter reads with
// SKF_NET_OFF: the version nibble, and the source address of each family.
constexpr int ip_version_offset = 0;
constexpr int ipv4_source_offset = 12;
constexpr int ipv6_source_offset = 8;
constexpr unsigned keep_packet = 0xffffffffU;
constexpr unsigned drop_packet = 0;

struct filter_writer {
    penalty_filter& filter;

    void add(unsigned short code, unsigned char jump_true, unsigned char jump_false, unsigned k)
    {
        filter.code[filter.length++] = sock_filter{code, jump_true, jump_false, k};
    }
    void load_word(int offset)
    {
        add(BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<unsigned>(SKF_NET_OFF + offset));
    }
};

// The mask of the prefix bits that fall in 32-bit word index of an address.
unsigned word_mask(int prefix, int index)
{
    const int bits = prefix - index * 32;
    if (bits <= 0) {
        return 0;
    }
    return bits >= 32 ? 0xffffffffU : ~(0xffffffffU >> static_cast<unsigned>(bits));
}

unsigned address_word(const network_key& network, int index)
{
    unsigned char bytes[4];
    std::memcpy(bytes, &network.bytes[static_cast<std::size_t>(index) * 4], 4);
    return static_cast<unsigned>(bytes[0]) << 24U | static_cast<unsigned>(bytes[1]) << 16U |
           static_cast<unsigned>(bytes[2]) << 8U | bytes[3];
}

// Each network: its words within its prefix, each loaded, masked and
// compared; a difference jumps to the next network, a match of every word
// lands on the drop right behind them, so every jump stays short. A /0
// has no word to compare: all of its family is dropped.
void write_part(filter_writer& out, const penalty_box& box, sa_family_t family, int source_offset)
{
    for (const penalty& entry : box.entries) {
        if (entry.until == 0 || entry.network.family != family) {
            continue;
        }
        const int prefix = entry.network.prefix;
        const int words = (prefix + 31) / 32;
        for (int index = 0; index < words; ++index) {
            // Past this comparison: the rest of this network's, then its drop.
            const auto left = static_cast<unsigned char>((words - index) * 3 - 2);
            out.load_word(source_offset + index * 4);
            out.add(BPF_ALU | BPF_AND | BPF_K, 0, 0, word_mask(prefix, index));
            out.add(BPF_JMP | BPF_JEQ | BPF_K, 0, left, address_word(entry.network, index));
        }
        out.add(BPF_RET | BPF_K, 0, 0, drop_packet);
    }
    out.add(BPF_RET | BPF_K, 0, 0, keep_packet);
}

} // namespace

bool penalise(penalty_box& box, const network_key& network, milliseconds until)
{
    penalty* chosen = &box.entries[0];
    for (penalty& entry : box.entries) {
        if (entry.until != 0 && same_network(entry.network, network)) {
            entry.until = until;
            return false;
        }
        if (entry.until < chosen->until) {
            chosen = &entry;
        }
    }
    box.used += chosen->until == 0 ? 1 : 0;
    *chosen = penalty{network, until, 0};
    return true;
}

// cppcheck-suppress constParameter ; the penalty returned is written to
penalty* penalty_of(penalty_box& box, const peer_address& peer)
{
    if (box.used == 0) {
        return nullptr;
    }
    for (penalty& entry : box.entries) {
        if (entry.until != 0 && network_holds(entry.network, peer)) {
            return &entry;
        }
    }
    return nullptr;
}

bool is_penalised(const penalty_box& box, const peer_address& peer)
{
    return std::ranges::any_of(box.entries, [&peer](const penalty& entry) {
        return entry.until != 0 && network_holds(entry.network, peer);
    });
}

int release_served(penalty_box& box, milliseconds now, penalty (&released)[penalty_box_size])
{
    int count = 0;
    for (penalty& entry : box.entries) {
        if (entry.until != 0 && entry.until <= now) {
            released[count++] = entry;
            entry = penalty{};
            --box.used;
        }
    }
    return count;
}

milliseconds next_release(const penalty_box& box)
{
    milliseconds next = 0;
    for (const penalty& entry : box.entries) {
        if (entry.until != 0 && (next == 0 || entry.until < next)) {
            next = entry.until;
        }
    }
    return next;
}

void build_penalty_filter(const penalty_box& box, penalty_filter& filter)
{
    filter.length = 0;
    filter_writer out{filter};
    // The version nibble: 4 goes on to the IPv4 part, 6 to the jump to
    // the IPv6 part, anything else is kept.
    out.add(BPF_LD | BPF_B | BPF_ABS, 0, 0, static_cast<unsigned>(SKF_NET_OFF + ip_version_offset));
    out.add(BPF_ALU | BPF_RSH | BPF_K, 0, 0, 4);
    out.add(BPF_JMP | BPF_JEQ | BPF_K, 3, 0, 4);
    out.add(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 6);
    out.add(BPF_RET | BPF_K, 0, 0, keep_packet);
    const unsigned short to_ipv6 = filter.length;
    out.add(BPF_JMP | BPF_JA, 0, 0, 0);
    write_part(out, box, AF_INET, ipv4_source_offset);
    // Now that the IPv4 part's length is known; a long jump, since it may
    // be longer than a conditional jump reaches.
    filter.code[to_ipv6].k = static_cast<unsigned>(filter.length - (to_ipv6 + 1));
    write_part(out, box, AF_INET6, ipv6_source_offset);
}

bool attach_penalty_filter(int listener, const penalty_filter& filter)
{
    sock_fprog program{filter.length, const_cast<sock_filter*>(filter.code)};
    return setsockopt(listener, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

void detach_penalty_filter(int listener)
{
    const int unused = 0;
    setsockopt(listener, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused);
}

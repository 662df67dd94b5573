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

unsigned address_word(const source_key& source, int index)
{
    unsigned char bytes[4];
    std::memcpy(bytes, &source.bytes[static_cast<std::size_t>(index) * 4], 4);
    return static_cast<unsigned>(bytes[0]) << 24U | static_cast<unsigned>(bytes[1]) << 16U |
           static_cast<unsigned>(bytes[2]) << 8U | bytes[3];
}

// Each IPv4 source: one comparison of the masked source address, then a
// drop right behind it, so that every jump stays short.
void write_ipv4_part(filter_writer& out, const penalty_box& box, int prefix)
{
    out.load_word(ipv4_source_offset);
    out.add(BPF_ALU | BPF_AND | BPF_K, 0, 0, word_mask(prefix, 0));
    for (const penalty& entry : box.entries) {
        if (entry.until != 0 && entry.source.family == AF_INET) {
            out.add(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, address_word(entry.source, 0));
            out.add(BPF_RET | BPF_K, 0, 0, drop_packet);
        }
    }
    out.add(BPF_RET | BPF_K, 0, 0, keep_packet);
}

// Each IPv6 source: its words within the prefix, each loaded, masked and
// compared; a difference jumps to the next source.
void write_ipv6_part(filter_writer& out, const penalty_box& box, int prefix)
{
    const int words = (prefix + 31) / 32;
    for (const penalty& entry : box.entries) {
        if (entry.until == 0 || entry.source.family != AF_INET6) {
            continue;
        }
        for (int index = 0; index < words; ++index) {
            const auto left = static_cast<unsigned char>((words - index) * 3 - 2);
            out.load_word(ipv6_source_offset + index * 4);
            out.add(BPF_ALU | BPF_AND | BPF_K, 0, 0, word_mask(prefix, index));
            out.add(BPF_JMP | BPF_JEQ | BPF_K, 0, left, address_word(entry.source, index));
        }
        out.add(BPF_RET | BPF_K, 0, 0, drop_packet);
    }
    out.add(BPF_RET | BPF_K, 0, 0, keep_packet);
}

} // namespace

bool penalise(penalty_box& box, const source_key& source, milliseconds until)
{
    penalty* chosen = &box.entries[0];
    for (penalty& entry : box.entries) {
        if (entry.until != 0 && same_source(entry.source, source)) {
            entry.until = until;
            return false;
        }
        if (entry.until < chosen->until) {
            chosen = &entry;
        }
    }
    *chosen = penalty{source, until};
    return true;
}

bool is_penalised(const penalty_box& box, const source_key& source)
{
    return std::ranges::any_of(box.entries, [&source](const penalty& entry) {
        return entry.until != 0 && same_source(entry.source, source);
    });
}

bool release_served(penalty_box& box, milliseconds now)
{
    bool released = false;
    for (penalty& entry : box.entries) {
        if (entry.until != 0 && entry.until <= now) {
            entry = penalty{};
            released = true;
        }
    }
    return released;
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

void build_penalty_filter(const penalty_box& box, int ipv4_prefix, int ipv6_prefix,
                          penalty_filter& filter)
{
    filter.length = 0;
    filter_writer out{filter};
    // The version nibble: 4 goes on to the IPv4 part right behind, 6 jumps
    // over it to the IPv6 part, anything else is kept.
    out.add(BPF_LD | BPF_B | BPF_ABS, 0, 0, static_cast<unsigned>(SKF_NET_OFF + ip_version_offset));
    out.add(BPF_ALU | BPF_RSH | BPF_K, 0, 0, 4);
    out.add(BPF_JMP | BPF_JEQ | BPF_K, 2, 0, 4);
    const unsigned short is_six = filter.length;
    out.add(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 6);
    const unsigned short to_ipv6 = filter.length;
    out.add(BPF_JMP | BPF_JA, 0, 0, 0);
    write_ipv4_part(out, box, ipv4_prefix);
    // Now that the IPv4 part's length is known: neither family lands on the
    // keep that ends it, IPv6 right behind it.
    filter.code[is_six].jf = static_cast<unsigned char>(filter.length - 1 - (is_six + 1));
    filter.code[to_ipv6].k = static_cast<unsigned>(filter.length - (to_ipv6 + 1));
    write_ipv6_part(out, box, ipv6_prefix);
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

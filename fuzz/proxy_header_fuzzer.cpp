// Drives the PROXY header's reader with arbitrary bytes, and checks what
// the daemon relies on for every input, at every length of it:
//   - a header that is done stays done, with the same length and source,
//     whatever bytes follow it; one that is invalid stays invalid;
//   - need_more means every byte so far is the header's: the daemon takes
//     them all, so it never holds a prefix that later turns out to be
//     something else, and never more than its room for one header;
//   - a text header over IPv4 is taken only in its one exact form, and a
//     binary one gives the addresses its block holds.

#include "invariant.h"
#include "proxy_header.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

bool same_peer(const peer_address& left, const peer_address& right)
{
    return left.family == right.family && left.port == right.port &&
           std::memcmp(left.bytes, right.bytes, sizeof left.bytes) == 0;
}

bool same_result(const proxy_header& left, const proxy_header& right)
{
    return left.progress == right.progress && left.length == right.length &&
           left.relayed == right.relayed &&
           (!left.relayed || (same_peer(left.source, right.source) &&
                              same_peer(left.destination, right.destination)));
}

std::string shown_address(const peer_address& peer)
{
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(peer.family, peer.bytes, text, sizeof text);
    return text;
}

// The one text form of a header over IPv4.
std::string text_form(const proxy_header& header)
{
    return "PROXY TCP4 " + shown_address(header.source) + " " + shown_address(header.destination) +
           " " + std::to_string(ntohs(header.source.port)) + " " +
           std::to_string(ntohs(header.destination.port)) + "\r\n";
}

void check_done(const std::uint8_t* data, const proxy_header& header, std::size_t size)
{
    if (header.length == 0 || header.length > size || header.length > proxy_header_longest) {
        violated("a header done at a length it does not have", size, header.length);
    }
    if (!header.relayed) {
        return;
    }
    const bool text = data[0] == 'P';
    const peer_address& source = header.source;
    if (source.family != AF_INET && source.family != AF_INET6) {
        violated("a relayed header of no family", size, header.length);
    }
    if (text && std::memcmp(data, "PROXY TCP4 ", 11) == 0 &&
        text_form(header) != std::string(reinterpret_cast<const char*>(data), header.length)) {
        violated("a text header over IPv4 taken in a form other than its own", size, header.length);
    }
    // TCP over IPv4 in binary: the block's first address and first port.
    if (!text && data[13] == 0x11 &&
        (std::memcmp(source.bytes, data + 16, 4) != 0 ||
         std::memcmp(&source.port, data + 24, 2) != 0)) {
        violated("a binary header over IPv4 whose source is not its block's", size, header.length);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const proxy_header whole = read_proxy_header(data, size);
    if (whole.progress == header_progress::invalid && whole.why[0] == '\0') {
        violated("an invalid header without a reason", size, size);
    }
    if (whole.progress == header_progress::need_more && size >= proxy_header_longest) {
        violated("more wanted past the room for a header", size, size);
    }
    if (whole.progress == header_progress::done) {
        check_done(data, whole, size);
    }
    // Every shorter length, from the first byte on, as the bytes come.
    proxy_header earlier;
    for (std::size_t at = 0; at <= size; ++at) {
        const proxy_header now = read_proxy_header(data, at);
        if (earlier.progress == header_progress::done && !same_result(earlier, now)) {
            violated("a header done changed with the bytes after it", size, at);
        }
        if (earlier.progress == header_progress::invalid &&
            now.progress != header_progress::invalid) {
            violated("an invalid header became valid with more bytes", size, at);
        }
        if (now.progress == header_progress::done && now.length != at &&
            earlier.progress != header_progress::done) {
            violated("a header done only past its own end", size, at);
        }
        earlier = now;
    }
    return 0;
}

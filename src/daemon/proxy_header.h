// The PROXY protocol header that a load balancer sends before any byte of
// the dialogue, in its text form (version 1) or its binary form (version
// 2), read from bytes alone: no socket, no clock, so that every case can be
// a row of a table and any input a fuzzer's.
#pragma once

#include "source_address.h"

#include <cstddef>
#include <cstdint>

// The longest text header, its CR LF included.
inline constexpr std::size_t proxy_text_longest = 107;
// The longest binary header taken, its extensions included: twice the
// 536 bytes that the protocol's senders keep a header within, so that any
// sender's extensions fit. A longer one is refused rather than skipped: the
// daemon holds what it has read of each header, in fixed room.
inline constexpr std::size_t proxy_header_longest = 1072;

enum class header_progress : std::uint8_t {
    // Every byte given belongs to the header, which goes on past them.
    need_more,
    // These bytes do not begin a header; why says what is wrong.
    invalid,
    // The header is the first length bytes; what follows is the dialogue's.
    done,
};

struct proxy_header {
    header_progress progress = header_progress::need_more;
    // For invalid: a phrase for the log, never any of the bytes.
    const char* why = "";
    // For done: the header's length in bytes.
    std::size_t length = 0;
    // For done: whether the header gives the client's addresses. Not when
    // the proxy made the connection itself (LOCAL), or could not tell
    // (UNKNOWN, or a family or transport other than TCP): the connection's
    // own peer, the proxy, is then its source.
    bool relayed = false;
    peer_address source;
    peer_address destination;
};

// Reads the header at the start of bytes, which are all that the
// connection has sent so far. Never looks past size, and says need_more
// only while a header could still be completed by later bytes.
proxy_header read_proxy_header(const std::uint8_t* bytes, std::size_t size);

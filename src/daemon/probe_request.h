// What a client asks on the probe port: the head of an HTTP/1.0 or 1.1
// request, read as far as it has come. Only the request line matters; the
// header lines are checked for their form and skipped, and nothing after
// the head is read as anything.
#pragma once

#include <cstddef>
#include <cstdint>

enum class request_state : std::uint8_t {
    // The head has not ended yet: more may come.
    incomplete,
    complete,
    // Not an HTTP/1.x request head, or longer than the bound.
    malformed,
};

enum class probe_path : std::uint8_t { live, ready, metrics, other };

struct probe_request {
    request_state state = request_state::incomplete;
    // GET, or HEAD (the same answer without its body); any other method is
    // not allowed.
    bool method_allowed = false;
    bool head_only = false;
    probe_path path = probe_path::other;
};

// Reads the head in bytes (size of them so far). A head that has not ended
// within bound bytes is malformed.
probe_request parse_probe_request(const char* bytes, std::size_t size, std::size_t bound);

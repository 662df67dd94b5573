// Drives the reader of the probe port's requests with arbitrary bytes, and
// checks what the daemon relies on for every input, at every length of it:
//   - a head that is complete stays complete, with the same method and
//     path, whatever bytes follow it; one that is malformed stays so;
//   - a head is never still awaited once the bound is reached, so a
//     connection never holds its slot for bytes it has no room for;
//   - a HEAD request is an allowed one.

#include "invariant.h"
#include "probe_request.h"
#include "probe_server.h"

#include <cstdint>

namespace {

bool same_request(const probe_request& left, const probe_request& right)
{
    return left.state == right.state && left.method_allowed == right.method_allowed &&
           left.head_only == right.head_only && left.path == right.path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    probe_request earlier;
    for (std::size_t at = 0; at <= size; ++at) {
        const probe_request now = parse_probe_request(bytes, at, probe_head_bound);
        if (earlier.state == request_state::complete && !same_request(earlier, now)) {
            violated("a complete head changed with the bytes after it", size, at);
        }
        if (earlier.state == request_state::malformed && now.state != request_state::malformed) {
            violated("a malformed head became well formed with more bytes", size, at);
        }
        if (now.state == request_state::incomplete && at >= probe_head_bound) {
            violated("more awaited past the bound", size, at);
        }
        if (now.head_only && !now.method_allowed) {
            violated("a HEAD request not allowed", size, at);
        }
        earlier = now;
    }
    return 0;
}

// The probe port, answered by the daemon itself in its loop, never by a
// session or a child, and never waiting: GET /live, /ready and /metrics
// over HTTP/1.0. Its connections live in a fixed table, each with a
// deadline: a request must be whole within probe_request_time of the
// accept, and the answer taken and the connection ended within
// probe_answer_time of the request. One client address (an IPv4 address,
// an IPv6 /64) holds probe_connections_per_client of them at most: a newer
// one of its own takes the place of its oldest. When the table is full, a
// connection already answered gives way first, then the oldest of the
// address that holds the most. So neither a connect flood nor clients
// holding the port open keep a kubelet from its answer: its connection
// is the newest, and its request is read as soon as it comes.
//
// What the table cannot spare is the loop's time: every connection of a
// connect flood is an accept and a close. An address that opens
// probe_flood_connections within probe_flood_window is flooding the port,
// far past any prober (a kubelet opens two or three a second, a scraper
// one every few seconds) and still a small share of the loop's time, and
// the daemon refuses it for a while: the probe port has a penalty box of
// its own, by single address only, since a kubelet's probes may come from
// inside the network of the pods it watches.
#pragma once

#include "daemon_metrics.h"
#include "monotonic_clock.h"
#include "source_address.h"

#include <cstddef>
#include <cstdint>
#include <poll.h>

inline constexpr int probe_table_size = 64;
inline constexpr int probe_connections_per_client = 8;
inline constexpr milliseconds probe_request_time = 1000;
inline constexpr milliseconds probe_answer_time = 2000;
inline constexpr int probe_flood_connections = 256;
inline constexpr milliseconds probe_flood_window = 1000;
// The most a request's head may take: a kubelet's is some 150 bytes, a
// scraper's some 400.
inline constexpr std::size_t probe_head_bound = 2048;
// Room for the longest answer, the exposition with its status line and
// header lines.
inline constexpr std::size_t probe_buffer_size = 16384;

enum class probe_stage : std::uint8_t {
    free,
    // Waiting for the whole head of the request.
    reading,
    // The answer, as the socket takes it.
    sending,
    // Answered and its side ended: reading what the client still sends
    // until it ends its own, so that the close sends no reset.
    closing,
};

struct probe_connection {
    probe_stage stage;
    int fd;
    network_key client;
    // The order of the accepts: the smallest is the oldest.
    std::uint64_t sequence;
    milliseconds deadline;
    // While reading: the head so far in bytes[0, end). Then the answer in
    // bytes[begin, end), of which bytes[sent, end) is still to send.
    std::size_t begin;
    std::size_t sent;
    std::size_t end;
    char bytes[probe_buffer_size];
};

// The connections one client address opened in its current window.
struct probe_client_rate {
    network_key client;
    milliseconds window_start;
    int opened; // 0: the entry is free
};

// Zeros at start: every connection free.
struct probe_table {
    probe_connection connections[probe_table_size];
    int used;
    std::uint64_t accepted;
    // The clients seen lately; when all are taken, the one that opened the
    // fewest lately gives its place.
    probe_client_rate rates[probe_table_size];
    // The connections that the last probe_poll_set gave, in its order.
    int polled[probe_table_size];
    int polled_count;
};

// What the daemon says to probes, asked for only when a request needs it.
struct probe_answers {
    // Why the daemon is not ready ("stopping", or why a right password
    // would get no reward), or nullptr when it is.
    const char* (*not_ready)(void* context);
    // Writes the exposition into out: its length, or 0 when it does not fit.
    std::size_t (*metrics)(void* context, char* out, std::size_t capacity);
    void* context;
};

// Who may not come to the probe port: the daemon keeps its box.
struct probe_guard {
    // Whether the client address is in the box: its connection is closed
    // as soon as it is accepted, before anything is read.
    bool (*refused)(void* context, const peer_address& peer);
    // The client address has just opened probe_flood_connections within
    // probe_flood_window: said once per window. True when it is boxed now,
    // and this connection refused with the rest.
    bool (*flooding)(void* context, const network_key& client);
    void* context;
};

// Takes every connection that waits on the listener, and answers each at
// once when its request has come. False when the system has no descriptor
// or memory to give.
bool accept_probes(probe_table& table, int listener, milliseconds now, const probe_answers& answers,
                   const probe_guard& guard, probe_counts& counts);

// Counts a connection of client in its window: true for the one that
// makes its window a flood.
bool counts_as_flood(probe_table& table, const network_key& client, milliseconds now);

// The connections to poll, and for what, into out (probe_table_size of
// room); says how many.
int probe_poll_set(probe_table& table, pollfd* out);

// Carries on with the connections that poll found ready (what
// probe_poll_set gave, with poll's results), then closes those past their
// deadline.
void serve_probe_connections(probe_table& table, const pollfd* polled, milliseconds now,
                             const probe_answers& answers, probe_counts& counts);

// How long until the next deadline, or -1 when no connection is open.
milliseconds probe_wants_time_in(const probe_table& table, milliseconds now);

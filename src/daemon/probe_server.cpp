#include "probe_server.h"

#include "probe_request.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Connections taken from the probe port in one turn, at most: more than
// its queue holds, so that each turn empties it. A connect flood that
// filled it between two turns would have the kernel drop a kubelet's
// handshake, which comes back a second later, too late.
constexpr int probe_accepts_per_wake = 4096;
// Room kept before the body for the status line and header lines, which
// are written once the body's length is known.
constexpr std::size_t header_room = 256;
// What a closing connection may read in one turn, to let the others have
// theirs.
constexpr int drain_reads_per_turn = 4;

// One client address: the probe table's unit of fairness, and of its box.
network_key client_of(const peer_address& peer)
{
    return network_of(peer, peer.family == AF_INET ? 32 : 64);
}

// The connections of an entry in a window still running, 0 for a free
// entry or a window that is over.
int opened_lately(const probe_client_rate& rate, milliseconds now)
{
    return rate.opened > 0 && now - rate.window_start < probe_flood_window ? rate.opened : 0;
}

// The client's entry, or the place to start one: the entry that opened
// the fewest lately, so that no crowd of addresses seen once pushes a
// flooder out before its count is reached.
probe_client_rate& rate_of(probe_table& table, const network_key& client, milliseconds now)
{
    probe_client_rate* place = &table.rates[0];
    for (probe_client_rate& rate : table.rates) {
        if (rate.opened > 0 && same_network(rate.client, client)) {
            return rate;
        }
        if (opened_lately(rate, now) < opened_lately(*place, now)) {
            place = &rate;
        }
    }
    place->client = client;
    place->opened = 0;
    return *place;
}

void release(probe_table& table, probe_connection& connection)
{
    close(connection.fd);
    connection.stage = probe_stage::free;
    --table.used;
}

int held_by(const probe_table& table, const network_key& client)
{
    int held = 0;
    for (const probe_connection& connection : table.connections) {
        held += connection.stage != probe_stage::free && same_network(connection.client, client);
    }
    return held;
}

// Whether a gives way before b: an answered connection before one that
// waits, then the older.
bool gives_way_before(const probe_connection& a, const probe_connection& b)
{
    const bool a_answered = a.stage == probe_stage::closing;
    const bool b_answered = b.stage == probe_stage::closing;
    if (a_answered != b_answered) {
        return a_answered;
    }
    return a.sequence < b.sequence;
}

// The connection of client that gives way first; of any client when
// client is null.
int first_to_give_way(const probe_table& table, const network_key* client)
{
    int chosen = -1;
    for (int index = 0; index < probe_table_size; ++index) {
        const probe_connection& connection = table.connections[index];
        if (connection.stage == probe_stage::free ||
            (client != nullptr && !same_network(connection.client, *client))) {
            continue;
        }
        if (chosen < 0 || gives_way_before(connection, table.connections[chosen])) {
            chosen = index;
        }
    }
    return chosen;
}

// With the table full: an answered connection, or else the oldest
// connection of the client that holds the most (the oldest of those
// clients, when several hold as many).
int victim_in_full_table(const probe_table& table)
{
    int victim = -1;
    int most = 0;
    for (int index = 0; index < probe_table_size; ++index) {
        const probe_connection& connection = table.connections[index];
        if (connection.stage == probe_stage::closing) {
            return first_to_give_way(table, nullptr);
        }
        const int held = held_by(table, connection.client);
        if (held > most ||
            (held == most && connection.sequence < table.connections[victim].sequence)) {
            most = held;
            victim = index;
        }
    }
    return victim;
}

// A slot for a newcomer of client, made by closing another when needed.
int slot_for(probe_table& table, const network_key& client, probe_counts& counts)
{
    int victim = -1;
    if (held_by(table, client) >= probe_connections_per_client) {
        victim = first_to_give_way(table, &client);
    } else if (table.used == probe_table_size) {
        victim = victim_in_full_table(table);
    }
    if (victim >= 0) {
        probe_connection& connection = table.connections[victim];
        counts.gave_way += connection.stage != probe_stage::closing;
        release(table, connection);
        return victim;
    }
    for (int index = 0; index < probe_table_size; ++index) {
        if (table.connections[index].stage == probe_stage::free) {
            return index;
        }
    }
    return -1;
}

const char* reason_phrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 503: return "Service Unavailable";
    default: return "Internal Server Error";
    }
}

// Writes the body into the connection's buffer after the header room, and
// says its status and type.
struct answer_body {
    int status = 500;
    const char* type = "text/plain; charset=utf-8";
    std::size_t length = 0;
};

answer_body write_body(probe_connection& connection, const probe_request& request,
                       const probe_answers& answers)
{
    char* const body = connection.bytes + header_room;
    constexpr std::size_t room = probe_buffer_size - header_room;
    answer_body answer;
    const auto text = [&](int status, const char* what, const char* why) {
        answer.status = status;
        const int length = std::snprintf(body, room, "%s%s%s\n", what, why != nullptr ? ": " : "",
                                         why != nullptr ? why : "");
        answer.length = length > 0 ? std::min(static_cast<std::size_t>(length), room - 1) : 0;
    };
    if (request.state == request_state::malformed) {
        text(400, "bad request", nullptr);
    } else if (request.path == probe_path::other) {
        text(404, "not found", nullptr);
    } else if (!request.method_allowed) {
        text(405, "method not allowed", nullptr);
    } else if (request.path == probe_path::live) {
        text(200, "live", nullptr);
    } else if (request.path == probe_path::ready) {
        const char* why = answers.not_ready(answers.context);
        if (why == nullptr) {
            text(200, "ready", nullptr);
        } else {
            text(503, why, nullptr);
        }
    } else {
        answer.length = answers.metrics(answers.context, body, room);
        answer.status = answer.length > 0 ? 200 : 500;
        answer.type = answer.length > 0 ? "text/plain; version=0.0.4" : answer.type;
        if (answer.length == 0) {
            text(500, "the metrics do not fit", nullptr);
        }
    }
    return answer;
}

// The whole answer in the buffer, status line first, ready to send.
void compose_answer(probe_connection& connection, const probe_request& request,
                    const probe_answers& answers)
{
    const answer_body body = write_body(connection, request, answers);
    char head[header_room];
    const int head_length = std::snprintf(
        head, sizeof head, "HTTP/1.0 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n%s\r\n",
        body.status, reason_phrase(body.status), body.type, body.length,
        body.status == 405 ? "Allow: GET, HEAD\r\n" : "");
    const auto length = static_cast<std::size_t>(head_length);
    connection.begin = header_room - length;
    std::memcpy(connection.bytes + connection.begin, head, length);
    connection.sent = connection.begin;
    connection.end = header_room + (request.head_only ? 0 : body.length);
}

// Reads and drops what the client still sends; closes once it has ended
// its side, or the connection fails.
void drain(probe_table& table, probe_connection& connection)
{
    for (int turn = 0; turn < drain_reads_per_turn; ++turn) {
        char ignored[1024];
        const ssize_t got = recv(connection.fd, ignored, sizeof ignored, MSG_DONTWAIT);
        if (got > 0) {
            continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            release(table, connection);
        }
        return;
    }
}

// Sends what the socket takes now; once all is sent, ends this side.
void send_answer(probe_table& table, probe_connection& connection)
{
    while (connection.sent < connection.end) {
        const ssize_t sent = send(connection.fd, connection.bytes + connection.sent,
                                  connection.end - connection.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            connection.sent += static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            connection.stage = probe_stage::sending;
            return;
        }
        release(table, connection);
        return;
    }
    shutdown(connection.fd, SHUT_WR);
    connection.stage = probe_stage::closing;
    drain(table, connection);
}

// Reads what has come of the request; answers once its head is whole.
void read_request(probe_table& table, probe_connection& connection, milliseconds now,
                  const probe_answers& answers, probe_counts& counts)
{
    while (connection.end < probe_head_bound) {
        const ssize_t got = recv(connection.fd, connection.bytes + connection.end,
                                 probe_head_bound - connection.end, MSG_DONTWAIT);
        if (got > 0) {
            connection.end += static_cast<std::size_t>(got);
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            break;
        }
        // Gone before a whole request: nobody to answer.
        release(table, connection);
        return;
    }
    const probe_request request =
        parse_probe_request(connection.bytes, connection.end, probe_head_bound);
    if (request.state == request_state::incomplete) {
        return;
    }
    ++counts.answered;
    compose_answer(connection, request, answers);
    connection.deadline = now + probe_answer_time;
    send_answer(table, connection);
}

void carry_on(probe_table& table, probe_connection& connection, short events, milliseconds now,
              const probe_answers& answers, probe_counts& counts)
{
    if (events == 0) {
        return;
    }
    switch (connection.stage) {
    case probe_stage::reading: read_request(table, connection, now, answers, counts); return;
    case probe_stage::sending: send_answer(table, connection); return;
    case probe_stage::closing: drain(table, connection); return;
    case probe_stage::free: return;
    }
}

bool out_of_resources(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

} // namespace

bool counts_as_flood(probe_table& table, const network_key& client, milliseconds now)
{
    probe_client_rate& rate = rate_of(table, client, now);
    if (rate.opened == 0 || now - rate.window_start >= probe_flood_window) {
        rate.window_start = now;
        rate.opened = 0;
    }
    ++rate.opened;
    return rate.opened == probe_flood_connections;
}

bool accept_probes(probe_table& table, int listener, milliseconds now, const probe_answers& answers,
                   const probe_guard& guard, probe_counts& counts)
{
    for (int taken = 0; taken < probe_accepts_per_wake; ++taken) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&address), &length,
                               SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // Nothing more waits, or a connection reset before it was
            // taken: the listener says when there is more.
            return !out_of_resources(errno);
        }
        const peer_address peer = peer_of(address);
        const network_key client = client_of(peer);
        if (guard.refused(guard.context, peer)) {
            close(fd);
            ++counts.refused;
            continue;
        }
        if (counts_as_flood(table, client, now) && guard.flooding(guard.context, client)) {
            close(fd);
            ++counts.refused;
            continue;
        }
        // A connection that its client has already closed (a connect
        // flood's) takes no place, and costs no other its own.
        char head[probe_head_bound];
        const ssize_t got = recv(fd, head, sizeof head, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            close(fd);
            continue;
        }
        const int slot = slot_for(table, client, counts);
        probe_connection& connection = table.connections[slot];
        connection.stage = probe_stage::reading;
        connection.fd = fd;
        connection.client = client;
        connection.sequence = ++table.accepted;
        connection.deadline = now + probe_request_time;
        connection.begin = connection.sent = 0;
        connection.end = got > 0 ? static_cast<std::size_t>(got) : 0;
        std::memcpy(connection.bytes, head, connection.end);
        ++table.used;
        // A prober sends its request right after the handshake: most are
        // answered here, without a turn of the loop.
        read_request(table, connection, now, answers, counts);
    }
    return true;
}

int probe_poll_set(probe_table& table, pollfd* out)
{
    table.polled_count = 0;
    for (int index = 0; index < probe_table_size; ++index) {
        const probe_connection& connection = table.connections[index];
        if (connection.stage == probe_stage::free) {
            continue;
        }
        const short events = connection.stage == probe_stage::sending ? POLLOUT : POLLIN;
        out[table.polled_count] = {connection.fd, events, 0};
        table.polled[table.polled_count++] = index;
    }
    return table.polled_count;
}

void serve_probe_connections(probe_table& table, const pollfd* polled, milliseconds now,
                             const probe_answers& answers, probe_counts& counts)
{
    for (int at = 0; at < table.polled_count; ++at) {
        probe_connection& connection = table.connections[table.polled[at]];
        if (connection.stage != probe_stage::free && connection.fd == polled[at].fd) {
            carry_on(table, connection, polled[at].revents, now, answers, counts);
        }
    }
    table.polled_count = 0;
    for (probe_connection& connection : table.connections) {
        if (connection.stage != probe_stage::free && now >= connection.deadline) {
            counts.too_slow += connection.stage != probe_stage::closing;
            release(table, connection);
        }
    }
}

milliseconds probe_wants_time_in(const probe_table& table, milliseconds now)
{
    milliseconds wait = -1;
    if (table.used == 0) {
        return wait;
    }
    for (const probe_connection& connection : table.connections) {
        if (connection.stage != probe_stage::free) {
            const milliseconds left = std::max<milliseconds>(0, connection.deadline - now);
            wait = wait < 0 ? left : std::min(wait, left);
        }
    }
    return wait;
}

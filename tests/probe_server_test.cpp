// The probe port's table on real loopback connections: what each path
// answers, requests that come in pieces, answers larger than the socket
// takes at once, deadlines, and who gives way when one client or the
// table is full, and the addresses that flood it. The clock is the rows'
// own.

#include "probe_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// What the rows' daemon says: ready or not as a row sets, and metrics of
// a size it sets.
struct scripted_daemon {
    const char* why_not_ready = nullptr;
    std::size_t metrics_size = 4;
    // The addresses said to be flooding, in order; boxed at once when
    // box_flooders is set, as the daemon does.
    std::vector<network_key> flooders;
    bool box_flooders = true;
};

bool scripted_refused(void* context, const peer_address& peer)
{
    const auto& daemon = *static_cast<scripted_daemon*>(context);
    return daemon.box_flooders &&
           std::any_of(daemon.flooders.begin(), daemon.flooders.end(),
                       [&peer](const network_key& boxed) { return network_holds(boxed, peer); });
}

bool scripted_flooding(void* context, const network_key& client)
{
    auto& daemon = *static_cast<scripted_daemon*>(context);
    daemon.flooders.push_back(client);
    return daemon.box_flooders;
}

const char* scripted_not_ready(void* context)
{
    return static_cast<scripted_daemon*>(context)->why_not_ready;
}

std::size_t scripted_metrics(void* context, char* out, std::size_t capacity)
{
    const std::size_t size = static_cast<scripted_daemon*>(context)->metrics_size;
    if (size >= capacity) {
        return 0;
    }
    // "m 1\n" again and again, cut to size and ended by a line feed.
    for (std::size_t index = 0; index < size; ++index) {
        out[index] = "m 1\n"[index % 4];
    }
    out[size - 1] = '\n';
    return size;
}

// A client's socket, closed at the end.
struct client {
    int fd = -1;
    client() = default;
    explicit client(int descriptor) : fd(descriptor) {}
    client(client&& other) noexcept : fd(other.fd) { other.fd = -1; }
    client& operator=(client&&) = delete;
    client(const client&) = delete;
    client& operator=(const client&) = delete;
    ~client()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
};

class ProbeTable : public testing::Test {
  protected:
    void SetUp() override
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(listener_, 256), 0);
        ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port_ = ntohs(address.sin_port);
    }
    void TearDown() override
    {
        for (const probe_connection& connection : table_->connections) {
            if (connection.stage != probe_stage::free) {
                close(connection.fd);
            }
        }
        close(listener_);
    }

    // A connection from source, set up (it waits in the listener's queue).
    client connect_from(const std::string& source, int receive_buffer = 0) const
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0) {
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        }
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<std::uint16_t>(port_));
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << source;
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0)
            << std::strerror(errno);
        return client(fd);
    }

    void accept_all()
    {
        ASSERT_TRUE(accept_probes(*table_, listener_, now_, answers_, guard_, counts_));
    }

    // Connections from source that their client closes at once, as a
    // connect flood's are, each taken by the table; in batches that the
    // listener's queue holds.
    void flood_from(const std::string& source, int count)
    {
        for (int done = 0; done < count;) {
            for (int batch = 0; batch < 128 && done < count; ++batch, ++done) {
                const client peer = connect_from(source);
                ASSERT_EQ(shutdown(peer.fd, SHUT_RDWR), 0);
            }
            accept_all();
        }
    }

    // One turn of the loop for the table: waits for something to be ready
    // (up to wait_ms), and carries on.
    void turn(int wait_ms = 10'000)
    {
        pollfd polled[probe_table_size];
        const int count = probe_poll_set(*table_, polled);
        poll(polled, static_cast<nfds_t>(count), count > 0 ? wait_ms : 0);
        serve_probe_connections(*table_, polled, now_, answers_, counts_);
    }

    // What the client reads until the table closes its side, or "open"
    // when nothing ends within wait_ms.
    static std::string read_to_end(const client& peer, int wait_ms = 10'000)
    {
        std::string received;
        for (;;) {
            pollfd readable{peer.fd, POLLIN, 0};
            if (poll(&readable, 1, wait_ms) != 1) {
                return received + "[open]";
            }
            char chunk[4096];
            const ssize_t got = recv(peer.fd, chunk, sizeof chunk, 0);
            if (got < 0) {
                return received + "[reset]";
            }
            if (got == 0) {
                return received;
            }
            received.append(chunk, static_cast<std::size_t>(got));
        }
    }

    static void send_text(const client& peer, const std::string& text)
    {
        ASSERT_EQ(send(peer.fd, text.data(), text.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(text.size()));
    }

    // The whole answer to request, asked from source; then the client
    // closes, and the table lets its connection go.
    std::string answer_to(const std::string& request, const std::string& source = "127.0.0.1")
    {
        std::string received;
        {
            const client peer = connect_from(source);
            send_text(peer, request);
            accept_all();
            received = read_to_end(peer);
        }
        turn();
        return received;
    }

    std::unique_ptr<probe_table> table_ = std::make_unique<probe_table>();
    scripted_daemon daemon_;
    probe_answers answers_{scripted_not_ready, scripted_metrics, &daemon_};
    probe_guard guard_{scripted_refused, scripted_flooding, &daemon_};
    probe_counts counts_{};
    milliseconds now_ = 1'000'000;
    int listener_ = -1;
    int port_ = 0;
};

std::string answer(const std::string& status, const std::string& type, const std::string& body)
{
    return "HTTP/1.0 " + status + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string plain = "text/plain; charset=utf-8";

TEST_F(ProbeTable, AnswersEachPathAtTheAccept)
{
    struct path_case {
        const char* request;
        const char* why_not_ready;
        std::string expected;
    };
    const path_case rows[] = {
        {"GET /live HTTP/1.1\r\nHost: x\r\n\r\n", nullptr, answer("200 OK", plain, "live\n")},
        {"GET /live HTTP/1.1\r\n\r\n", "stopping", answer("200 OK", plain, "live\n")},
        {"GET /ready HTTP/1.1\r\n\r\n", nullptr, answer("200 OK", plain, "ready\n")},
        {"GET /ready HTTP/1.0\r\n\r\n", "not ready: flag.txt: no line to read",
         answer("503 Service Unavailable", plain, "not ready: flag.txt: no line to read\n")},
        {"GET /ready HTTP/1.0\r\n\r\n", "stopping",
         answer("503 Service Unavailable", plain, "stopping\n")},
        {"GET /metrics HTTP/1.1\r\n\r\n", nullptr,
         answer("200 OK", "text/plain; version=0.0.4", "m 1\n")},
        {"HEAD /metrics HTTP/1.1\r\n\r\n", nullptr,
         "HTTP/1.0 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\nContent-Length: "
         "4\r\n\r\n"},
        {"GET /flag.txt HTTP/1.1\r\n\r\n", nullptr, answer("404 Not Found", plain, "not found\n")},
        {"GET /ready HTTP/9\r\n\r\n", nullptr, answer("400 Bad Request", plain, "bad request\n")},
        {"DELETE /ready HTTP/1.1\r\n\r\n", nullptr,
         "HTTP/1.0 405 Method Not Allowed\r\nContent-Type: text/plain; "
         "charset=utf-8\r\nContent-Length: 19\r\nAllow: GET, HEAD\r\n\r\nmethod not allowed\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.request);
        daemon_.why_not_ready = row.why_not_ready;
        EXPECT_EQ(answer_to(row.request), row.expected);
    }
    EXPECT_EQ(counts_.answered, std::size(rows));
    EXPECT_EQ(table_->used, 0) << "a connection stayed once its client had closed";
}

// A request that comes in pieces is answered once its head is whole; one
// that never ends within the bound is a bad request; either way the
// client's bytes are all read, so that the end is in order.
TEST_F(ProbeTable, AnswersARequestThatComesInPieces)
{
    const client peer = connect_from("127.0.0.2");
    send_text(peer, "GET /li");
    accept_all();
    ASSERT_EQ(table_->used, 1);
    send_text(peer, "ve HTTP/1.1\r\nHost:");
    turn();
    EXPECT_EQ(counts_.answered, 0U);
    send_text(peer, " x\r\n\r\n");
    turn();
    EXPECT_EQ(read_to_end(peer), answer("200 OK", plain, "live\n"));

    const client endless = connect_from("127.0.0.3");
    send_text(endless, "GET /live HTTP/1.1\r\nX: " + std::string(probe_head_bound, 'a'));
    accept_all();
    for (int turns = 0; turns < 10 && counts_.answered < 2; ++turns) {
        turn();
    }
    EXPECT_EQ(read_to_end(endless), answer("400 Bad Request", plain, "bad request\n"));
}

// An answer larger than the socket takes at once goes out as it takes it,
// whole and in order, while the table serves others meanwhile.
TEST_F(ProbeTable, SendsALargeAnswerAsTheSocketTakesIt)
{
    daemon_.metrics_size = probe_buffer_size - 1024;
    const int small = 4096;
    ASSERT_EQ(setsockopt(listener_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    const client scraper = connect_from("127.0.0.4", small);
    send_text(scraper, "GET /metrics HTTP/1.1\r\n\r\n");
    accept_all();
    ASSERT_EQ(table_->connections[0].stage, probe_stage::sending)
        << "the socket took it all: the row proves nothing";
    EXPECT_EQ(answer_to("GET /live HTTP/1.0\r\n\r\n", "127.0.0.5"),
              answer("200 OK", plain, "live\n"));
    std::string received;
    for (int turns = 0; turns < 1000; ++turns) {
        char chunk[1024];
        const ssize_t got = recv(scraper.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got == 0) {
            break;
        }
        if (got > 0) {
            received.append(chunk, static_cast<std::size_t>(got));
        }
        turn(10);
    }
    std::string body(daemon_.metrics_size, ' ');
    scripted_metrics(&daemon_, body.data(), probe_buffer_size);
    EXPECT_EQ(received, answer("200 OK", "text/plain; version=0.0.4", body));
}

// A client that sends no whole request in time is closed; so is one that
// takes no answer in time; one answered that ends its side is let go at once.
TEST_F(ProbeTable, ClosesWhatOutstaysItsDeadline)
{
    const client silent = connect_from("127.0.0.6");
    const client partial = connect_from("127.0.0.7");
    send_text(partial, "GET /live HTTP/1.1\r\n");
    accept_all();
    ASSERT_EQ(table_->used, 2);
    EXPECT_EQ(probe_wants_time_in(*table_, now_), probe_request_time);
    now_ += probe_request_time - 1;
    turn(0);
    EXPECT_EQ(table_->used, 2) << "closed before its deadline";
    now_ += 1;
    turn(0);
    EXPECT_EQ(table_->used, 0);
    EXPECT_EQ(counts_.too_slow, 2U);
    EXPECT_EQ(read_to_end(silent), "");
    EXPECT_EQ(read_to_end(partial), "");
    EXPECT_EQ(probe_wants_time_in(*table_, now_), -1);
}

// Silent connections from one address: each beyond its share takes the
// place of that address's oldest, whoever else is in the table.
TEST_F(ProbeTable, OneClientHoldsItsShareAtMost)
{
    const client other = connect_from("127.0.1.1");
    std::vector<client> own;
    own.reserve(probe_connections_per_client + 2);
    for (int index = 0; index < probe_connections_per_client + 2; ++index) {
        own.push_back(connect_from("127.0.1.2"));
    }
    accept_all();
    EXPECT_EQ(table_->used, 1 + probe_connections_per_client);
    EXPECT_EQ(counts_.gave_way, 2U);
    EXPECT_EQ(read_to_end(own[0]), "");
    EXPECT_EQ(read_to_end(own[1]), "");
    EXPECT_EQ(read_to_end(own[2], 0), "[open]") << "a younger one gave way";
    EXPECT_EQ(read_to_end(other, 0), "[open]");
}

// Connections that their clients closed before the accept, as a connect
// flood's are, take no place: with the table full, none gives way to them.
TEST_F(ProbeTable, AConnectionAlreadyClosedTakesNoPlace)
{
    std::vector<client> holders;
    holders.reserve(probe_table_size);
    for (int index = 0; index < probe_table_size; ++index) {
        holders.push_back(connect_from("127.0.6." + std::to_string(1 + index % 8)));
    }
    accept_all();
    ASSERT_EQ(table_->used, probe_table_size);
    for (int index = 0; index < 20; ++index) {
        const client flood = connect_from("127.0.7.1");
        ASSERT_EQ(shutdown(flood.fd, SHUT_RDWR), 0);
    }
    accept_all();
    EXPECT_EQ(counts_.gave_way, 0U);
    EXPECT_EQ(table_->used, probe_table_size);
    for (const client& holder : holders) {
        EXPECT_EQ(read_to_end(holder, 0), "[open]");
    }
}

// With the table full, an answered connection gives way first; then the
// oldest of the address that holds the most, not the oldest of all; then,
// among equals, the oldest of all. A newcomer with its request is answered.
TEST_F(ProbeTable, WhenFullTheGreediestGivesWay)
{
    const client oldest_single = connect_from("127.0.2.2");
    const client answered = connect_from("127.0.2.1");
    send_text(answered, "GET /live HTTP/1.1\r\n\r\n");
    std::vector<client> greedy;
    greedy.reserve(5);
    for (int index = 0; index < 5; ++index) {
        greedy.push_back(connect_from("127.0.2.3"));
    }
    std::vector<client> singles;
    while (2 + greedy.size() + singles.size() < probe_table_size) {
        singles.push_back(connect_from("127.0.3." + std::to_string(singles.size() + 1)));
    }
    accept_all();
    ASSERT_EQ(table_->used, probe_table_size);
    ASSERT_EQ(counts_.answered, 1U);

    // Silent newcomers, each from an address of its own, keep it full.
    std::vector<client> newcomers;
    const auto newcomer = [&](const std::string& source) {
        newcomers.push_back(connect_from(source));
        accept_all();
        ASSERT_EQ(table_->used, probe_table_size);
    };
    newcomer("127.0.4.1");
    EXPECT_EQ(counts_.gave_way, 0U) << "the answered one was not the one to give way";
    EXPECT_EQ(read_to_end(answered), answer("200 OK", plain, "live\n"));
    for (std::size_t index = 0; index < 4; ++index) {
        newcomer("127.0.4." + std::to_string(index + 2));
        EXPECT_EQ(read_to_end(greedy[index]), "") << index;
    }
    EXPECT_EQ(counts_.gave_way, 4U);
    EXPECT_EQ(read_to_end(greedy[4], 0), "[open]");
    EXPECT_EQ(read_to_end(oldest_single, 0), "[open]") << "the oldest went before the greediest";
    // Every address holds one now: the oldest of all gives way.
    newcomer("127.0.5.1");
    EXPECT_EQ(read_to_end(oldest_single), "");
    EXPECT_EQ(read_to_end(greedy[4], 0), "[open]");
    EXPECT_EQ(answer_to("GET /ready HTTP/1.0\r\n\r\n", "127.0.5.2"),
              answer("200 OK", plain, "ready\n"));
    EXPECT_EQ(read_to_end(singles[0], 0), "[open]");
}

// An address that opens a flood's worth of connections within the window
// is said once, its last connection refused; once the daemon boxes it, its
// connections are closed unread, while its neighbours are still answered:
// the box holds single addresses.
TEST_F(ProbeTable, AnAddressThatFloodsThePortIsSaidOnceAndRefused)
{
    flood_from("127.0.8.1", probe_flood_connections - 1);
    ASSERT_TRUE(daemon_.flooders.empty()) << "one short of a flood";
    ASSERT_EQ(counts_.refused, 0U);

    flood_from("127.0.8.1", 1);
    ASSERT_EQ(daemon_.flooders.size(), 1U);
    network_text boxed;
    format_network(daemon_.flooders[0], boxed);
    EXPECT_STREQ(boxed, "127.0.8.1/32");
    EXPECT_EQ(counts_.refused, 1U);

    const client later = connect_from("127.0.8.1");
    send_text(later, "GET /ready HTTP/1.0\r\n\r\n");
    accept_all();
    // Closed with its request unread: a reset, and no answer.
    EXPECT_EQ(read_to_end(later), "[reset]") << "a boxed address is not answered";
    EXPECT_EQ(counts_.refused, 2U);
    EXPECT_EQ(table_->used, 0);
    EXPECT_EQ(answer_to("GET /ready HTTP/1.0\r\n\r\n", "127.0.8.2"),
              answer("200 OK", plain, "ready\n"));
    EXPECT_EQ(daemon_.flooders.size(), 1U);
}

// Where the daemon boxes nobody (no penalty), a flood goes on being served
// as before, none of its connections refused, and is said once per window
// of its own.
TEST_F(ProbeTable, AFloodLeftUnboxedIsSaidOncePerWindow)
{
    daemon_.box_flooders = false;
    for (int window = 0; window < 2; ++window) {
        flood_from("127.0.8.3", probe_flood_connections * 3 / 2);
        EXPECT_EQ(daemon_.flooders.size(), static_cast<std::size_t>(window) + 1) << window;
        now_ += probe_flood_window;
    }
    EXPECT_EQ(counts_.refused, 0U);
    EXPECT_EQ(answer_to("GET /live HTTP/1.0\r\n\r\n", "127.0.8.3"),
              answer("200 OK", plain, "live\n"));
}

// A prober that keeps just under the flood's count in every window is
// answered every time, however long it goes on.
TEST_F(ProbeTable, AProberUnderTheFloodsCountIsNeverRefused)
{
    for (int window = 0; window < 3; ++window) {
        for (int index = 0; index < probe_flood_connections - 1; ++index) {
            ASSERT_EQ(answer_to("GET /live HTTP/1.0\r\n\r\n", "127.0.8.4"),
                      answer("200 OK", plain, "live\n"))
                << window << " " << index;
        }
        now_ += probe_flood_window;
    }
    EXPECT_TRUE(daemon_.flooders.empty());
    EXPECT_EQ(counts_.refused, 0U);
}

// More addresses than the table keeps, each seen once between two of a
// flood's connections, do not push the flood's count out.
TEST_F(ProbeTable, ACrowdSeenOnceDoesNotHideAFlood)
{
    const auto crowd = [](int group, int index) {
        return "127." + std::to_string(group) + "." + std::to_string(index / 250) + "." +
               std::to_string(1 + index % 250);
    };
    for (int index = 0; index < probe_flood_connections; ++index) {
        flood_from(crowd(10, index), 1);
        flood_from(crowd(11, index), 1);
        flood_from("127.0.8.5", 1);
    }
    ASSERT_EQ(daemon_.flooders.size(), 1U);
    network_text boxed;
    format_network(daemon_.flooders[0], boxed);
    EXPECT_STREQ(boxed, "127.0.8.5/32");
}

// With every entry taken by an address one short of a flood, a newcomer
// takes a place with a count of its own: it is a flood at its own 256th
// connection, not at its first.
TEST(ProbeFloodCount, ANewcomerStartsItsOwnCount)
{
    const auto table = std::make_unique<probe_table>();
    const auto address = [](int index) {
        peer_address peer;
        peer.family = AF_INET;
        peer.bytes[0] = 10;
        peer.bytes[2] = static_cast<std::uint8_t>(index / 250);
        peer.bytes[3] = static_cast<std::uint8_t>(1 + index % 250);
        return network_of(peer, 32);
    };
    constexpr milliseconds now = 5000;
    for (int index = 0; index < probe_table_size; ++index) {
        for (int connection = 0; connection < probe_flood_connections - 1; ++connection) {
            ASSERT_FALSE(counts_as_flood(*table, address(index), now)) << index;
        }
    }
    const network_key newcomer = address(probe_table_size);
    for (int connection = 1; connection < probe_flood_connections; ++connection) {
        ASSERT_FALSE(counts_as_flood(*table, newcomer, now)) << connection;
    }
    EXPECT_TRUE(counts_as_flood(*table, newcomer, now));
}

} // namespace

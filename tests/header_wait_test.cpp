// Connections awaiting their PROXY header, through a socket pair: each
// read takes every byte of the header that has come and not one of what
// follows, whatever pieces the header comes in; and the table of them
// frees its entries and finds the one that has waited longest.

#include "header_wait.h"

#include "support/proxy_headers.h"
#include "support/sources.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using test_support::peer_at;
using test_support::shown;

// The load balancer of these rows, as the connection's own peer.
const peer_address proxy = peer_at("10.0.3.1");

struct piece_case {
    const char* label;
    // What the load balancer sends, piece after piece, a read after each.
    std::vector<std::string> pieces;
    // What the last read says: done with this source, or invalid for why.
    header_progress progress;
    std::string outcome;
    // What stays for the dialogue once the header is done.
    std::string left = {};
    // Whether the load balancer ends its side after the last piece.
    bool then_closes = false;
};

void PrintTo(const piece_case& row, std::ostream* stream)
{
    *stream << row.label;
}

// The bytes a socket holds, taken.
std::string drain(int fd)
{
    std::string taken;
    char buffer[512];
    for (ssize_t got = 0; (got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
        taken.append(buffer, static_cast<std::size_t>(got));
    }
    return taken;
}

class HeaderPieceTest : public testing::TestWithParam<piece_case> {};

TEST_P(HeaderPieceTest, TakesTheHeaderAndNotOneByteMore)
{
    const piece_case& row = GetParam();
    int ends[2] = {-1, -1};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const auto waits = std::make_unique<header_waits>();
    header_wait& entry = add_wait(*waits, ends[0], proxy, 0);
    header_reading reading;
    for (std::size_t index = 0; index < row.pieces.size(); ++index) {
        const std::string& piece = row.pieces[index];
        ASSERT_EQ(send(ends[1], piece.data(), piece.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(piece.size()));
        if (row.then_closes && index + 1 == row.pieces.size()) {
            shutdown(ends[1], SHUT_WR);
            // What came before the end is taken first.
            ASSERT_EQ(read_header_of(entry).progress, header_progress::need_more);
        }
        reading = read_header_of(entry);
        if (index + 1 < row.pieces.size()) {
            ASSERT_EQ(reading.progress, header_progress::need_more) << index << ": " << reading.why;
            // Nothing of the header is left to wake the loop again.
            char byte = 0;
            EXPECT_LT(recv(ends[0], &byte, 1, MSG_PEEK | MSG_DONTWAIT), 0)
                << "a piece of the header left in the socket, after piece " << index;
        }
    }
    ASSERT_EQ(reading.progress, row.progress) << reading.why;
    EXPECT_EQ(row.progress == header_progress::done ? shown(reading.source)
                                                    : std::string(reading.why),
              row.outcome);
    if (row.progress == header_progress::done) {
        EXPECT_EQ(drain(ends[0]), row.left);
    }
    close(ends[0]);
    close(ends[1]);
}

const std::string binary_header = test_support::binary_proxy_header("2001:db8::7", 5555);

INSTANTIATE_TEST_SUITE_P(
    Table, HeaderPieceTest,
    testing::Values(piece_case{"TextAtOnceWithTheDialogue",
                               {"PROXY TCP4 203.0.113.7 192.0.2.1 5555 4141\r\nAna\nwrong\n"},
                               header_progress::done,
                               "203.0.113.7:5555",
                               "Ana\nwrong\n"},
                    piece_case{"TextInThreePieces",
                               {"PROXY TCP4 203.0", ".113.7 192.0.2.1 5555 4141\r", "\nAna\n"},
                               header_progress::done,
                               "203.0.113.7:5555",
                               "Ana\n"},
                    piece_case{"BinaryInTwoPieces",
                               {binary_header.substr(0, 10), binary_header.substr(10) + "Ana\n"},
                               header_progress::done,
                               "[2001:db8::7]:5555",
                               "Ana\n"},
                    piece_case{"BinaryByteAfterByte",
                               [] {
                                   std::vector<std::string> bytes;
                                   for (const char byte : binary_header) {
                                       bytes.emplace_back(1, byte);
                                   }
                                   bytes.back() += "Ana\n";
                                   return bytes;
                               }(),
                               header_progress::done, "[2001:db8::7]:5555", "Ana\n"},
                    piece_case{"LocalIsTheProxysOwn",
                               {test_support::binary_local_header() + "Ana\n"},
                               header_progress::done,
                               "10.0.3.1:0",
                               "Ana\n"},
                    piece_case{"TheDialogueAlone",
                               {"Ana\n"},
                               header_progress::invalid,
                               "dropped: bad PROXY header: not a PROXY header"},
                    piece_case{"BadInItsSecondPiece",
                               {"PROXY TCP4 203.0", ".113.7 192.0.2.1 5555 4141\n"},
                               header_progress::invalid,
                               "dropped: bad PROXY header: a line feed without a carriage return"},
                    piece_case{"EndedBeforeItsEnd",
                               {"PROXY TCP4 203.0"},
                               header_progress::invalid,
                               "dropped: closed before a whole PROXY header",
                               "",
                               true}),
    [](const auto& row_info) { return std::string(row_info.param.label); });

// The entry that has waited longest is found wherever it is; a freed entry
// takes the last one, with what was taken of its header.
TEST(HeaderWaits, FindTheOldestAndFreeInPlace)
{
    const auto waits = std::make_unique<header_waits>();
    EXPECT_EQ(oldest_wait(*waits), -1);
    EXPECT_EQ(next_header_deadline(*waits), 0);
    for (int index = 0; index < header_wait_size; ++index) {
        add_wait(*waits, 100 + index, proxy, 1000 + index);
    }
    EXPECT_EQ(oldest_wait(*waits), 0);
    EXPECT_EQ(next_header_deadline(*waits), 1000 + header_deadline);
    header_wait& last = waits->entries[header_wait_size - 1];
    last.bytes[0] = 'P';
    last.bytes[1] = 'R';
    last.taken = 2;
    remove_wait(*waits, 0);
    EXPECT_EQ(waits->used, header_wait_size - 1);
    const header_wait& moved = waits->entries[0];
    EXPECT_EQ(moved.connection, 100 + header_wait_size - 1);
    EXPECT_EQ(moved.deadline, 1000 + header_wait_size - 1 + header_deadline);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(moved.bytes), moved.taken), "PR");
    // The oldest now is the second one, which stayed where it was.
    EXPECT_EQ(oldest_wait(*waits), 1);
    EXPECT_EQ(waits->entries[1].connection, 101);
    remove_wait(*waits, waits->used - 1);
    EXPECT_EQ(waits->used, header_wait_size - 2);
    EXPECT_EQ(waits->entries[0].connection, 100 + header_wait_size - 1);
}

} // namespace

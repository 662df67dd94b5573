// The PROXY protocol header, row by row: the text and binary forms that
// give a client's address, those that leave the connection's own, and every
// way of not being one.

#include "proxy_header.h"

#include "support/sources.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

using test_support::shown;

// The binary form: its signature, version and command, family and
// transport, the length (the block's own unless given), then the block.
std::string binary(std::uint8_t version_command, std::uint8_t family, const std::string& block,
                   long length = -1)
{
    // The signature holds a NUL byte, so the string is built with its length of 12; a string from
    // the literal alone would stop at the NUL. The version and command byte, the family byte and
    // two length bytes then bring the header before the block to 16 bytes.
    std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
    // A negative length means the block's own size. An explicit one lets a row claim a length its
    // block does not have, such as 0xffff over an empty block, or 0 where a family needs 12 bytes.
    const auto size =
        static_cast<unsigned long>(length < 0 ? static_cast<long>(block.size()) : length);
    header += static_cast<char>(version_command);
    header += static_cast<char>(family);
    // The length goes high byte first: 12 gives 0x00 then 0x0c, and 0xffff gives 0xff twice. The
    // masks keep only the low 16 bits of size.
    header += static_cast<char>((size >> 8U) & 0xffU);
    header += static_cast<char>(size & 0xffU);
    return header + block;
}

std::string port_bytes(unsigned port)
{
    // The port goes in network order: 5555 gives 0x15, 0xb3 and 4141 gives 0x10, 0x2d.
    return {static_cast<char>(port >> 8U), static_cast<char>(port & 0xffU)};
}

// Both addresses of a family, then both ports, as the binary form has them.
std::string address_block(int family, const char* source, const char* destination,
                          unsigned source_port, unsigned destination_port)
{
    // Both arrays start zeroed and 16 bytes wide, so either family fits; size then takes only the
    // first 4 bytes of each for IPv4.
    std::uint8_t bytes[2][16] = {};
    inet_pton(family, source, bytes[0]);
    inet_pton(family, destination, bytes[1]);
    const std::size_t size = family == AF_INET ? 4 : 16;
    std::string block;
    for (const auto& address : bytes) {
        block.append(reinterpret_cast<const char*>(address), size);
    }
    // IPv4 blocks come to 4+4+2+2 = 12 bytes and IPv6 blocks to 16+16+2+2 = 36. The rows' lengths,
    // such as 16 + 12 and proxy_header_longest - 16 - 36, rest on these sizes.
    return block + port_bytes(source_port) + port_bytes(destination_port);
}

// These use the same client, server and ports as tcp4_line and the TCP6 text row, so text and
// binary rows expect the same shown addresses.
const std::string ipv4_block = address_block(AF_INET, "203.0.113.7", "192.0.2.1", 5555, 4141);
const std::string ipv6_block = address_block(AF_INET6, "2001:db8::7", "2001:db8::1", 5555, 4141);
// Extensions: one of no meaning here, and a padding of 3 bytes.
const std::string extensions =
    std::string("\xe0\x00\x04guic", 7) + std::string("\x04\x00\x03zzz", 6);

// The line is built from 14 bytes of "PROXY UNKNOWN ", two 39-character addresses with their
// spaces (80), "65535 65535" (11) and CRLF (2), which make 107. The overlong rows reach 107 bytes
// with no CRLF inside them.
const std::string longest_text_header =
    "PROXY UNKNOWN ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
    "65535 65535\r\n";

// One row type serves both parameterised suites; progress decides which of its other fields the
// test reads.
struct header_case {
    const char* label;
    std::string bytes;
    header_progress progress;
    // For done: the header's length, all the bytes when 0; whether it
    // relays a client, and that client's and its server's addresses.
    std::size_t length = 0;
    bool relayed = false;
    std::string source = {};
    std::string destination = {};
    // For invalid: why.
    std::string why = {};
};

// gtest prints a parameter through PrintTo when a row fails. Printing only the label keeps the raw
// header bytes, NULs included, out of the message.
void PrintTo(const header_case& row, std::ostream* stream)
{
    *stream << row.label;
}

// Builds a done row whose header names a client. A length of 0 still means the header is all of
// bytes.
header_case relays(const char* label, std::string bytes, std::string source,
                   std::string destination, std::size_t length = 0)
{
    header_case row{label, std::move(bytes), header_progress::done, length};
    row.relayed = true;
    row.source = std::move(source);
    row.destination = std::move(destination);
    return row;
}

// Builds a done row that keeps the connection's own peer: relayed is false and there are no
// addresses to compare.
header_case leaves_the_peer(const char* label, std::string bytes, std::size_t length = 0)
{
    return {label, std::move(bytes), header_progress::done, length, false, "", "", ""};
}

// Builds an invalid row. Its length and addresses go unread; only why is compared with the
// header's text.
header_case refused(const char* label, std::string bytes, std::string why)
{
    return {label, std::move(bytes), header_progress::invalid, 0, false, "", "", std::move(why)};
}

// Shared by TextTcp4 and TextFollowedByTheDialogue. In the second, a length of tcp4_line.size(),
// 44 bytes, marks where the header ends and the dialogue begins.
const std::string tcp4_line = "PROXY TCP4 203.0.113.7 192.0.2.1 5555 4141\r\n";

// Headers that are whole and good: what they give.
const std::vector<header_case> good_headers = {
    relays("TextTcp4", tcp4_line, "203.0.113.7:5555", "192.0.2.1:4141"),
    relays("TextTcp6", "PROXY TCP6 2001:db8::7 2001:db8::1 5555 4141\r\n", "[2001:db8::7]:5555",
           "[2001:db8::1]:4141"),
    relays("TextTcp6InFullUpperCase",
           "PROXY TCP6 2001:0DB8:0000:0000:0000:0000:0000:0007 2001:db8::1 5555 4141\r\n",
           "[2001:db8::7]:5555", "[2001:db8::1]:4141"),
    // An IPv4 client in IPv6 form counts as that IPv4 address, as it would
    // through an IPv6 socket.
    relays("TextTcp6OfAnIpv4Client", "PROXY TCP6 ::ffff:cb00:7107 ::1 5555 4141\r\n",
           "203.0.113.7:5555", "[::1]:4141"),
    relays("TextPortsAtTheirBounds", "PROXY TCP4 0.0.0.0 255.255.255.255 0 65535\r\n", "0.0.0.0:0",
           "255.255.255.255:65535"),
    relays("TextFollowedByTheDialogue", tcp4_line + "Ana\nwrong\n", "203.0.113.7:5555",
           "192.0.2.1:4141", tcp4_line.size()),
    leaves_the_peer("TextUnknown", "PROXY UNKNOWN\r\n"),
    leaves_the_peer("TextUnknownOfTheLongestLine", longest_text_header),
    leaves_the_peer("TextUnknownWithAnythingAfterIt", "PROXY UNKNOWN what\tever \r\n"),
    relays("BinaryTcp4", binary(0x21, 0x11, ipv4_block), "203.0.113.7:5555", "192.0.2.1:4141"),
    relays("BinaryTcp6", binary(0x21, 0x21, ipv6_block), "[2001:db8::7]:5555",
           "[2001:db8::1]:4141"),
    relays("BinaryWithExtensions", binary(0x21, 0x11, ipv4_block + extensions), "203.0.113.7:5555",
           "192.0.2.1:4141"),
    relays("BinaryOfTheLongestLength",
           binary(0x21, 0x21, ipv6_block + std::string(proxy_header_longest - 16 - 36, 'x')),
           "[2001:db8::7]:5555", "[2001:db8::1]:4141"),
    relays("BinaryFollowedByTheDialogue", binary(0x21, 0x11, ipv4_block) + "Ana\n",
           "203.0.113.7:5555", "192.0.2.1:4141", 16 + 12),
    leaves_the_peer("BinaryLocal", binary(0x20, 0x00, "")),
    // LOCAL: the proxy's own connection; its block and family are ignored.
    leaves_the_peer("BinaryLocalWithAnAddressBlock", binary(0x20, 0x11, ipv4_block)),
    leaves_the_peer("BinaryLocalOfAnyFamily", binary(0x20, 0xff, "")),
    // What the header cannot relay to a TCP service: the connection's own
    // peer, as the protocol asks.
    leaves_the_peer("BinaryUnspecified", binary(0x21, 0x00, "")),
    leaves_the_peer("BinaryUdpOverIpv4", binary(0x21, 0x12, ipv4_block)),
    leaves_the_peer("BinaryUnixStream", binary(0x21, 0x31, std::string(216, '\0'))),
};

// Lets BinaryVersionSeenAtItsByte give just the signature and one version byte. The version must
// therefore be judged at the 13th byte, before any length or block arrives.
const std::string v2_signature("\r\n\r\n\0\r\nQUIT\n", 12);

// Bytes that are not a header, or not one that is taken.
const std::vector<header_case> bad_headers = {
    refused("TheDialogueAlone", "Ana\n", "not a PROXY header"),
    refused("NotAHeaderFromItsFirstByte", "A", "not a PROXY header"),
    refused("AnotherProtocol", "GET / HTTP/1.0\r\n\r\n", "not a PROXY header"),
    refused("TextInLowerCase", "proxy TCP4 203.0.113.7 192.0.2.1 5555 4141\r\n",
            "not a PROXY header"),
    refused("TextWithoutItsSpace", "PROXYTCP4 203.0.113.7 192.0.2.1 5555 4141\r\n",
            "not a PROXY header"),
    refused("TextOverlong", "PROXY UNKNOWN " + std::string(93, 'x'),
            "no end of line within 107 bytes"),
    refused("TextLineEndingPastItsLongest", "PROXY UNKNOWN " + std::string(93, 'x') + "\r\n",
            "no end of line within 107 bytes"),
    refused("TextEndingInALineFeedAlone", "PROXY TCP4 203.0.113.7 192.0.2.1 5555 4141\n",
            "a line feed without a carriage return"),
    refused("TextUnknownProtocol", "PROXY UDP4 203.0.113.7 192.0.2.1 5555 4141\r\n",
            "unknown protocol"),
    refused("TextUnknownProtocolBeforeItsEnd", "PROXY TCP5", "unknown protocol"),
    refused("TextUnknownWithATail", "PROXY UNKNOWNX\r\n", "unknown protocol"),
    refused("TextProtocolAlone", "PROXY TCP4\r\n",
            "not five fields after PROXY, a single space apart"),
    refused("TextTwoSpaces", "PROXY TCP4  203.0.113.7 192.0.2.1 5555 4141\r\n",
            "not five fields after PROXY, a single space apart"),
    refused("TextFieldMissing", "PROXY TCP4 203.0.113.7 192.0.2.1 5555\r\n",
            "not five fields after PROXY, a single space apart"),
    refused("TextFieldTooMany", "PROXY TCP4 203.0.113.7 192.0.2.1 5555 4141 1\r\n",
            "not five fields after PROXY, a single space apart"),
    refused("TextTrailingSpace", "PROXY TCP4 203.0.113.7 192.0.2.1 5555 4141 \r\n",
            "not five fields after PROXY, a single space apart"),
    refused("TextIpv4PartAbove255", "PROXY TCP4 203.0.113.256 192.0.2.1 5555 4141\r\n",
            "bad source address"),
    refused("TextIpv4LeadingZero", "PROXY TCP4 203.0.113.07 192.0.2.1 5555 4141\r\n",
            "bad source address"),
    refused("TextIpv4ThreeParts", "PROXY TCP4 203.0.113 192.0.2.1 5555 4141\r\n",
            "bad source address"),
    refused("TextIpv4FiveParts", "PROXY TCP4 203.0.113.7.1 192.0.2.1 5555 4141\r\n",
            "bad source address"),
    refused("TextIpv4OfLetters", "PROXY TCP4 a.b.c.d 192.0.2.1 5555 4141\r\n",
            "bad source address"),
    refused("TextTcp4OfAnIpv6Address", "PROXY TCP4 2001:db8::7 192.0.2.1 5555 4141\r\n",
            "bad source address"),
    refused("TextTcp6OfAnIpv4Address", "PROXY TCP6 203.0.113.7 2001:db8::1 5555 4141\r\n",
            "bad source address"),
    refused("TextTcp6WithADottedTail", "PROXY TCP6 ::ffff:203.0.113.7 ::1 5555 4141\r\n",
            "bad source address"),
    refused("TextTcp6TwoDoubleColons", "PROXY TCP6 2001::db8::7 ::1 5555 4141\r\n",
            "bad source address"),
    refused("TextBadDestination", "PROXY TCP4 203.0.113.7 192.0.2 5555 4141\r\n",
            "bad destination address"),
    refused("TextPortOutOfRange", "PROXY TCP4 203.0.113.7 192.0.2.1 65536 4141\r\n",
            "bad source port"),
    refused("TextPortOfSixDigits", "PROXY TCP4 203.0.113.7 192.0.2.1 100000 4141\r\n",
            "bad source port"),
    refused("TextPortLeadingZero", "PROXY TCP4 203.0.113.7 192.0.2.1 05555 4141\r\n",
            "bad source port"),
    refused("TextPortNegative", "PROXY TCP4 203.0.113.7 192.0.2.1 -1 4141\r\n", "bad source port"),
    refused("TextPortWithLetters", "PROXY TCP4 203.0.113.7 192.0.2.1 55a5 4141\r\n",
            "bad source port"),
    refused("TextDestinationPortOutOfRange", "PROXY TCP4 203.0.113.7 192.0.2.1 5555 99999\r\n",
            "bad destination port"),
    refused("BinaryBadSignature",
            std::string("\r\n\r\n\0\r\nQUIT\r", 12) + binary(0x21, 0x11, ipv4_block).substr(12),
            "not a PROXY header"),
    refused("BinaryBadSignatureBeforeItsEnd", std::string("\r\n\r\nX", 5), "not a PROXY header"),
    refused("BinaryVersion1", binary(0x11, 0x11, ipv4_block), "version other than 2"),
    refused("BinaryVersion3", binary(0x31, 0x11, ipv4_block), "version other than 2"),
    refused("BinaryVersionSeenAtItsByte", v2_signature + "\x11", "version other than 2"),
    refused("BinaryCommand2", binary(0x22, 0x11, ipv4_block), "unknown command"),
    refused("BinaryCommand15", binary(0x2f, 0x11, ipv4_block), "unknown command"),
    refused("BinaryFamily4", binary(0x21, 0x41, ipv4_block), "unknown address family"),
    refused("BinaryTransport3", binary(0x21, 0x13, ipv4_block), "unknown transport"),
    refused("BinaryTcp4BlockShort", binary(0x21, 0x11, ipv4_block.substr(0, 11)),
            "address block too short for its family"),
    refused("BinaryTcp6BlockOfIpv4Size", binary(0x21, 0x21, ipv4_block),
            "address block too short for its family"),
    refused("BinaryTcp4OfLengthZero", binary(0x21, 0x11, "", 0),
            "address block too short for its family"),
    refused("BinaryLongerThanItsLongest",
            binary(0x21, 0x11, "", static_cast<long>(proxy_header_longest - 16 + 1)),
            "longer than 1072 bytes"),
    refused("BinaryOfTheLargestLength", binary(0x21, 0x11, "", 0xffff), "longer than 1072 bytes"),
};

// size may be less than bytes.size(). This is how the truncation test hands over only a prefix of
// the same string.
proxy_header read(const std::string& bytes, std::size_t size)
{
    return read_proxy_header(reinterpret_cast<const std::uint8_t*>(bytes.data()), size);
}

class ProxyHeaderTest : public testing::TestWithParam<header_case> {};

TEST_P(ProxyHeaderTest, GivesWhatTheBytesSay)
{
    const header_case& row = GetParam();
    const proxy_header header = read(row.bytes, row.bytes.size());
    // ASSERT rather than EXPECT, because with the wrong progress the remaining fields mean
    // nothing. why is printed to show what the reader objected to.
    ASSERT_EQ(header.progress, row.progress) << header.why;
    if (row.progress == header_progress::invalid) {
        // An invalid header is checked by its reason alone, and the row ends there.
        EXPECT_EQ(std::string(header.why), row.why);
        return;
    }
    // The length counts only the header. For BinaryFollowedByTheDialogue that is 16 + 12 = 28 of
    // its 32 bytes.
    EXPECT_EQ(header.length, row.length != 0 ? row.length : row.bytes.size());
    EXPECT_EQ(header.relayed, row.relayed);
    if (row.relayed) {
        // Addresses are compared as text from test_support::shown, in the "a.b.c.d:port" and
        // "[v6]:port" forms the rows write.
        EXPECT_EQ(shown(header.source), row.source);
        EXPECT_EQ(shown(header.destination), row.destination);
    }
}

// Each row is named by its label. Labels must therefore be unique within a suite and made only of
// characters a gtest name allows.
INSTANTIATE_TEST_SUITE_P(Good, ProxyHeaderTest, testing::ValuesIn(good_headers),
                         [](const auto& row_info) { return std::string(row_info.param.label); });
INSTANTIATE_TEST_SUITE_P(Bad, ProxyHeaderTest, testing::ValuesIn(bad_headers),
                         [](const auto& row_info) { return std::string(row_info.param.label); });

// Runs only the good rows. A bad row may be found bad before its end, so its prefixes need not ask
// for more.
class TruncatedHeaderTest : public testing::TestWithParam<header_case> {};

// Short of any number of its bytes, a good header needs more: every byte it
// has so far is the header's. Whatever follows it leaves it as it is.
TEST_P(TruncatedHeaderTest, NeedsMoreAtEveryLengthShortOfItsEnd)
{
    const header_case& row = GetParam();
    const std::size_t length = row.length != 0 ? row.length : row.bytes.size();
    // Every prefix from zero bytes up to one short of the header must ask for more; none may be
    // taken as done or invalid early. For TextTcp4 (44 bytes) that means sizes 0 through 43.
    for (std::size_t size = 0; size < length; ++size) {
        const proxy_header header = read(row.bytes, size);
        EXPECT_EQ(header.progress, header_progress::need_more)
            << size << " of " << length << " bytes: " << header.why;
    }
    // The header is cut at its own end, which drops any dialogue a row carried. It is then
    // followed by a line that would be refused on its own, so any reading past the header's end
    // would show.
    const std::string followed = row.bytes.substr(0, length) + "PROXY TCP4 x\r\n";
    const proxy_header header = read(followed, followed.size());
    ASSERT_EQ(header.progress, header_progress::done) << header.why;
    // The length must stay that of the first header, so that none of the trailing line was taken
    // into it.
    EXPECT_EQ(header.length, length);
}

// Only the good rows are run here, under the same labels as in ProxyHeaderTest.
INSTANTIATE_TEST_SUITE_P(Good, TruncatedHeaderTest, testing::ValuesIn(good_headers),
                         [](const auto& row_info) { return std::string(row_info.param.label); });

} // namespace

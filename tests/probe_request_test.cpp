// What the probe port reads of a request: the request line and the end of
// the head, within a bound; whether more is to come, and what is asked.

#include "probe_request.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The limit handed to every parse; the rows built from it and the last test rely on this one
// value.
constexpr std::size_t bound = 2048;

// One table row. The path, method and head-only fields are checked only when the expected state is
// complete, so rows expecting incomplete or malformed fill them with other, false, false, which
// the test ignores.
struct request_case {
    const char* label;
    std::string head;
    request_state state;
    probe_path path;
    bool allowed;
    bool head_only;
};

// Lets the test framework name a failing row by its label instead of printing the struct's bytes.
void PrintTo(const request_case& row, std::ostream* stream)
{
    *stream << row.label;
}

class ProbeRequestTest : public testing::TestWithParam<request_case> {};

TEST_P(ProbeRequestTest, ReadsWhatIsAsked)
{
    const auto& row = GetParam();
    // The length is passed as head.size() rather than found by a zero byte, so rows with an
    // embedded zero, as in ZeroByteInTarget, reach the parser whole.
    const probe_request request = parse_probe_request(row.head.data(), row.head.size(), bound);
    // ASSERT rather than EXPECT: on a wrong state the field checks below would compare values the
    // parser was not asked to fill.
    ASSERT_EQ(request.state, row.state);
    if (row.state == request_state::complete) {
        EXPECT_EQ(request.path, row.path);
        EXPECT_EQ(request.method_allowed, row.allowed);
        EXPECT_EQ(request.head_only, row.head_only);
    }
}

using enum request_state;
using enum probe_path;
// Ends with an empty line, so a request line plus these headers forms a complete head.
const std::string kubelet_headers = "Host: 10.0.0.7:8081\r\nUser-Agent: kube-probe/1.30\r\nAccept: "
                                    "*/*\r\nConnection: close\r\n\r\n";

// Row labels become test names through the generator below, so each must be unique and a valid
// identifier. Incomplete means the bytes so far could still become a head; once the bound is
// reached without an end, as in LongLineNotEnded with 2048 bytes and no line end, the state is
// malformed instead.
INSTANTIATE_TEST_SUITE_P(
    Table, ProbeRequestTest,
    testing::Values(
        request_case{"Live", "GET /live HTTP/1.1\r\n" + kubelet_headers, complete, live, true,
                     false},
        request_case{"Ready", "GET /ready HTTP/1.1\r\n" + kubelet_headers, complete, ready, true,
                     false},
        request_case{"Metrics", "GET /metrics HTTP/1.1\r\nAccept: text/plain;version=0.0.4\r\n\r\n",
                     complete, metrics, true, false},
        request_case{"HttpOneZeroNoHeaders", "GET /ready HTTP/1.0\r\n\r\n", complete, ready, true,
                     false},
        request_case{"BareLineFeeds", "GET /live HTTP/1.0\n\n", complete, live, true, false},
        request_case{"EmptyLinesBefore", "\r\n\r\nGET /live HTTP/1.0\r\n\r\n", complete, live, true,
                     false},
        request_case{"AQueryChangesNothing", "GET /metrics?name[]=x HTTP/1.1\r\n\r\n", complete,
                     metrics, true, false},
        request_case{"Head", "HEAD /ready HTTP/1.1\r\n\r\n", complete, ready, true, true},
        request_case{"Post", "POST /ready HTTP/1.1\r\nContent-Length: 0\r\n\r\n", complete, ready,
                     false, false},
        request_case{"OtherPath", "GET / HTTP/1.1\r\n\r\n", complete, other, true, false},
        request_case{"PathWithATail", "GET /ready/now HTTP/1.1\r\n\r\n", complete, other, true,
                     false},
        request_case{"CaseCounts", "GET /READY HTTP/1.1\r\n\r\n", complete, other, true, false},
        request_case{"LineNotEnded", "GET /ready HTTP/1.1", incomplete, other, false, false},
        request_case{"HeadersNotEnded", "GET /ready HTTP/1.1\r\nHost: x\r\n", incomplete, other,
                     false, false},
        request_case{"Nothing", "", incomplete, other, false, false},
        request_case{"NoVersion", "GET /ready\r\n\r\n", malformed, other, false, false},
        request_case{"VersionTwo", "GET /ready HTTP/2.0\r\n\r\n", malformed, other, false, false},
        request_case{"LowerCaseVersion", "GET /ready http/1.1\r\n\r\n", malformed, other, false,
                     false},
        request_case{"TwoSpaces", "GET  /ready HTTP/1.1\r\n\r\n", malformed, other, false, false},
        request_case{"AbsoluteTarget", "GET http://x/ready HTTP/1.1\r\n\r\n", malformed, other,
                     false, false},
        request_case{"NoMethod", " /ready HTTP/1.1\r\n\r\n", malformed, other, false, false},
        request_case{"Garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\n", 12),
                     malformed, other, false, false},
        request_case{"ZeroByteInTarget", std::string("GET /re\0dy HTTP/1.1\r\n\r\n", 23), malformed,
                     other, false, false},
        request_case{"HeaderWithoutColon", "GET /ready HTTP/1.1\r\nHost x\r\n\r\n", malformed,
                     other, false, false},
        request_case{"FoldedHeader", "GET /ready HTTP/1.1\r\nA: b\r\n c\r\n\r\n", malformed, other,
                     false, false},
        request_case{"LongerThanTheBound",
                     "GET /ready HTTP/1.1\r\nX: " + std::string(bound, 'a') + "\r\n\r\n", malformed,
                     other, false, false},
        request_case{"LongLineNotEnded", std::string(bound, 'G'), malformed, other, false, false}),
    [](const auto& row_info) { return std::string(row_info.param.label); });

// A head just within the bound is whole; one byte more, and it is not.
TEST(ProbeRequest, TheBoundIsTheWholeHead)
{
    // The request line with its line end is 21 bytes; with the header name this start is 24 bytes.
    const std::string start = "GET /ready HTTP/1.1\r\nX: ";
    const std::string end = "\r\n\r\n";
    // The filler is 2048 - 24 - 4 = 2020 bytes, so the head, including its final empty line, is
    // exactly 2048 bytes.
    const std::string fits = start + std::string(bound - start.size() - end.size(), 'a') + end;
    ASSERT_EQ(fits.size(), bound);
    EXPECT_EQ(parse_probe_request(fits.data(), fits.size(), bound).state, complete);
    // The filler is 2021 bytes here, for a 2049-byte head: one byte over the bound turns a
    // complete head into a malformed one.
    const std::string over = start + std::string(bound - start.size() - end.size() + 1, 'a') + end;
    EXPECT_EQ(parse_probe_request(over.data(), over.size(), bound).state, malformed);
}

} // namespace

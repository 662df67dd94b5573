/*
 * Builds PROXY protocol headers for tests to send ahead of a client's bytes. The text and binary
 * forms carry a client address and port, and they are for a connection to loopback port 4141. The
 * other two forms are for a balancer's own connections. An address containing a colon is treated
 * as IPv6 throughout.
 */
#include "support/proxy_headers.h"

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>

namespace test_support {

namespace {

// A function, not a constant: rows made before main may call for it.
std::string binary_signature()
{
    return {"\r\n\r\n\0\r\nQUIT\n", 12};
}

constexpr int server_port = 4141;

bool is_ipv6(const std::string& address)
{
    return address.find(':') != std::string::npos;
}

std::string two_bytes(unsigned value)
{
    // Big-endian, so 4141 gives the bytes 0x10 0x2d; bits above the low 16 are dropped.
    return {static_cast<char>((value >> 8U) & 0xffU), static_cast<char>(value & 0xffU)};
}

} // namespace

std::string text_proxy_header(const std::string& source, int port)
{
    const bool ipv6 = is_ipv6(source);
    return std::string("PROXY ") + (ipv6 ? "TCP6 " : "TCP4 ") + source +
           (ipv6 ? " ::1 " : " 127.0.0.1 ") + std::to_string(port) + " " +
           std::to_string(server_port) + "\r\n";
}

std::string binary_proxy_header(const std::string& source, int port)
{
    const bool ipv6 = is_ipv6(source);
    const int family = ipv6 ? AF_INET6 : AF_INET;
    std::uint8_t addresses[2][16] = {};
    inet_pton(family, source.c_str(), addresses[0]);
    inet_pton(family, ipv6 ? "::1" : "127.0.0.1", addresses[1]);
    // IPv4 uses only the first 4 bytes of each 16-byte slot. The block holds the source address,
    // the destination address, the source port and then the server port: 12 bytes for IPv4 and 36
    // for IPv6.
    const std::size_t size = ipv6 ? 16 : 4;
    std::string block;
    for (const auto& address : addresses) {
        block.append(reinterpret_cast<const char*>(address), size);
    }
    block += two_bytes(static_cast<unsigned>(port)) + two_bytes(server_port);
    // Version 2, PROXY; TCP over IPv4 or IPv6.
    return binary_signature() + "\x21" + (ipv6 ? "\x21" : "\x11") +
           two_bytes(static_cast<unsigned>(block.size())) + block;
}

std::string text_unknown_header()
{
    return "PROXY UNKNOWN\r\n";
}

std::string binary_local_header()
{
    // Version 2, LOCAL, no family, no address block.
    return binary_signature() + std::string("\x20\x00\x00\x00", 4);
}

} // namespace test_support

// Test support: the PROXY protocol headers that a load balancer sends
// before a client's bytes, in the text form and the binary one.
#pragma once

#include <string>

namespace test_support {

// For a client at source (IPv4 or IPv6) and port, connected to the
// server's port 4141.
std::string text_proxy_header(const std::string& source, int port);
std::string binary_proxy_header(const std::string& source, int port);

// What a load balancer sends of its own connections: text UNKNOWN, binary
// LOCAL.
std::string text_unknown_header();
std::string binary_local_header();

} // namespace test_support

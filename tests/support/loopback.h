// Test support: TCP clients on the loopback interface.
#pragma once

#include <string>

namespace test_support {

// A port that was free on 127.0.0.1 and [::1] a moment ago, and that no
// client is given by the kernel, or -1.
int free_loopback_port();

// A connection to port on 127.0.0.1 from the loopback address source
// (127.0.0.1 when empty; any 127.x.y.z works on Linux), or -1.
int connect_loopback(int port, const std::string& source = "");

} // namespace test_support

// Test support: where a service manager takes a daemon's notifications, a
// datagram socket at a path or an abstract name ("@name"), as NOTIFY_SOCKET
// says; the journal's socket of the tests is one too.
#pragma once

#include <string>
#include <vector>

namespace test_support {

class notification_socket {
  public:
    explicit notification_socket(std::string name);
    ~notification_socket();
    notification_socket(const notification_socket&) = delete;
    notification_socket& operator=(const notification_socket&) = delete;

    // Bound where the name says.
    bool bound() const { return bound_; }
    const std::string& name() const { return name_; }
    // The datagrams that have come since the last call, each whole.
    std::vector<std::string> received();
    // Waits up to timeout for a datagram to come; false when none did.
    bool await_datagram(int timeout_ms) const;

  private:
    std::string name_;
    int fd_ = -1;
    bool bound_ = false;
};

} // namespace test_support

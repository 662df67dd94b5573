/*
 * Opens a Unix datagram socket and binds it to a filesystem path or, for a name starting with '@',
 * to an abstract address whose first byte becomes NUL. The destructor closes the socket and
 * removes the file that a path name leaves behind. received drains the queued datagrams without
 * blocking, and await_datagram only polls for one.
 */
#include "support/notification_socket.h"

#include <cstddef>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace test_support {

notification_socket::notification_socket(std::string name) : name_(std::move(name))
{
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A name that is empty or too long for sun_path leaves bound_ false and binds nothing.
    if (fd_ < 0 || name_.empty() || name_.size() >= sizeof address.sun_path) {
        return;
    }
    name_.copy(address.sun_path, name_.size());
    if (name_[0] == '@') {
        address.sun_path[0] = '\0';
    }
    // The length counts only the name's bytes, so an abstract address is exactly those bytes and
    // is not padded with zeros.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
}

notification_socket::~notification_socket()
{
    if (fd_ >= 0) {
        close(fd_);
    }
    // Only a path name creates a file to remove; an abstract name leaves none.
    if (bound_ && name_[0] == '/') {
        unlink(name_.c_str());
    }
}

std::vector<std::string> notification_socket::received()
{
    std::vector<std::string> datagrams;
    // The longest entry of a log is a few KiB.
    char buffer[16384];
    for (;;) {
        // MSG_DONTWAIT makes an empty queue fail at once, which ends the drain.
        const ssize_t got = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0) {
            return datagrams;
        }
        datagrams.emplace_back(buffer, static_cast<std::size_t>(got));
    }
}

bool notification_socket::await_datagram(int timeout_ms) const
{
    pollfd readable{fd_, POLLIN, 0};
    return poll(&readable, 1, timeout_ms) == 1;
}

} // namespace test_support

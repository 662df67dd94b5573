// Test support: a journal's socket of the test's own, where a daemon under
// the journal sends its entries, and those entries read back field by field
// as the journal's native protocol has them.
#pragma once

#include "support/notification_socket.h"

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// One entry, its fields in the order they came.
struct journal_entry {
    std::vector<std::pair<std::string, std::string>> fields;
    // False when the datagram was not of the protocol's form: a name that
    // the journal would not take, a field without its end, a size that
    // runs past the datagram.
    bool well_formed = false;

    // The value of the first field of that name; "" when there is none.
    std::string operator[](const std::string& name) const;
    int count(const std::string& name) const;
};

journal_entry parse_journal_entry(const std::string& datagram);

class journal_socket {
  public:
    // Bound at path, a datagram socket as the journal's is.
    explicit journal_socket(const std::string& path);
    ~journal_socket();
    journal_socket(const journal_socket&) = delete;
    journal_socket& operator=(const journal_socket&) = delete;

    bool bound() const { return socket_.bound(); }
    const std::string& path() const { return socket_.name(); }

    // Takes the entries that have come since the last call, and adds them
    // to those read; datagrams of the test's own (see fill) are left out.
    const std::vector<journal_entry>& read();
    // The datagrams as they came, in order, for the rows that look at the
    // bytes; filled as read goes.
    const std::vector<std::string>& datagrams() const { return datagrams_; }
    // Reads until an entry read so far satisfies wanted, or the time is
    // up; says whether one does.
    bool await(const std::function<bool(const journal_entry&)>& wanted,
               std::chrono::milliseconds timeout);

    // Sends datagrams of the test's own until the socket's queue takes no
    // more, as a journal that has stopped reading: the next sender is
    // turned away, until read takes them.
    void fill();

  private:
    notification_socket socket_;
    std::vector<journal_entry> entries_;
    std::vector<std::string> datagrams_;
    // The sockets that filled the queue: each may hold only so much unread.
    std::vector<int> fillers_;
};

} // namespace test_support

/*
 * Parses datagrams in the journal's native form into ordered name and value pairs, and wraps a
 * bound datagram socket that collects them. read takes what the socket has received, drops the
 * test's own filler datagrams and parses the rest; await repeats read with short waits until an
 * entry matches; fill floods the socket's queue from extra sender sockets, which stay open until
 * destruction.
 */
#include "support/journal_socket.h"

#include <algorithm>
#include <cstdint>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace test_support {

namespace {

// What the test sends itself to fill the queue.
const std::string filler = "TEST_FILLER=1\n";

// As the journal takes them: capitals, digits and underscores, not first,
// and not empty.
bool is_field_name(const std::string& name)
{
    // An underscore is allowed only after the first character, so "MY_FIELD" passes while "_PID",
    // "" and "message" fail.
    return !name.empty() && name[0] != '_' &&
           std::all_of(name.begin(), name.end(), [](char letter) {
               return (letter >= 'A' && letter <= 'Z') || (letter >= '0' && letter <= '9') ||
                      letter == '_';
           });
}

// The value in the binary-safe form, after the name and its newline: its
// size in 64 bits little-endian, the value and a newline. False when the
// datagram does not hold that much.
bool read_sized_value(const std::string& datagram, std::size_t& at, std::string& value)
{
    if (datagram.size() - at < 8) {
        return false;
    }
    std::uint64_t size = 0;
    for (unsigned index = 0; index < 8; ++index) {
        // Byte index supplies bits 8*index upward, so the bytes 03 00 00 00 00 00 00 00 give a
        // size of 3.
        size |= std::uint64_t{static_cast<unsigned char>(datagram[at + index])} << (8 * index);
    }
    at += 8;
    // Comparing size with the bytes left, rather than adding it to at, keeps a huge size from
    // overflowing; with 3 and "abc\n" left, 3 < 4 and the byte at at+3 is the newline, so value
    // becomes "abc".
    if (size >= datagram.size() - at || datagram[at + size] != '\n') {
        return false;
    }
    value = datagram.substr(at, size);
    at += size + 1;
    return true;
}

} // namespace

std::string journal_entry::operator[](const std::string& name) const
{
    for (const auto& [field, value] : fields) {
        if (field == name) {
            return value;
        }
    }
    // A missing field and an empty value both give "", so count tells them apart.
    return "";
}

int journal_entry::count(const std::string& name) const
{
    return static_cast<int>(std::count_if(fields.begin(), fields.end(),
                                          [&](const auto& field) { return field.first == name; }));
}

journal_entry parse_journal_entry(const std::string& datagram)
{
    journal_entry entry;
    std::size_t at = 0;
    // Each round reads one field; any malformed part returns at once with the fields parsed so far
    // and well_formed left false.
    while (at < datagram.size()) {
        const std::size_t end = datagram.find_first_of("=\n", at);
        if (end == std::string::npos) {
            return entry;
        }
        std::string name = datagram.substr(at, end - at);
        if (!is_field_name(name)) {
            return entry;
        }
        std::string value;
        // A name ending at '=' takes the rest of its line as value; one ending at a newline is
        // followed by a sized binary value. For example "MESSAGE=hi\n" gives MESSAGE with "hi" and
        // leaves at at 11, the whole datagram.
        if (datagram[end] == '=') {
            const std::size_t line_end = datagram.find('\n', end);
            if (line_end == std::string::npos) {
                return entry;
            }
            value = datagram.substr(end + 1, line_end - end - 1);
            at = line_end + 1;
        } else {
            at = end + 1;
            if (!read_sized_value(datagram, at, value)) {
                return entry;
            }
        }
        entry.fields.emplace_back(std::move(name), std::move(value));
    }
    // Reached only when every byte was used up; an empty datagram still counts as not well formed.
    entry.well_formed = !entry.fields.empty();
    return entry;
}

journal_socket::journal_socket(const std::string& path) : socket_(path) {}

journal_socket::~journal_socket()
{
    for (const int fd : fillers_) {
        close(fd);
    }
}

const std::vector<journal_entry>& journal_socket::read()
{
    for (auto& datagram : socket_.received()) {
        if (datagram != filler) {
            entries_.push_back(parse_journal_entry(datagram));
            datagrams_.push_back(std::move(datagram));
        }
    }
    return entries_;
}

bool journal_socket::await(const std::function<bool(const journal_entry&)>& wanted,
                           std::chrono::milliseconds timeout)
{
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto& entries = read();
        // Entries read before this call are checked too, so one already present satisfies wanted
        // at once.
        if (std::any_of(entries.begin(), entries.end(), wanted)) {
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            give_up - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        // Waits at most 100 ms a round, so the time left is checked again often.
        socket_.await_datagram(static_cast<int>(std::min<long long>(left.count(), 100)));
    }
}

void journal_socket::fill()
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte of sun_path is kept free so the zeroed address stays terminated; a longer path is
    // cut short.
    path().copy(address.sun_path, sizeof address.sun_path - 1);
    // Each sender may have only so much of its own unread; once a fresh
    // one is turned away at its first datagram, the queue itself is full.
    for (bool fresh_turned_away = false; !fresh_turned_away;) {
        const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return;
        }
        fillers_.push_back(fd);
        for (int sent = 0;; ++sent) {
            if (sendto(fd, filler.data(), filler.size(), 0, reinterpret_cast<sockaddr*>(&address),
                       sizeof address) < 0) {
                // Each sender sends until its non-blocking send fails; a failure on a sender's
                // very first datagram ends the fill.
                fresh_turned_away = sent == 0;
                break;
            }
        }
    }
}

} // namespace test_support

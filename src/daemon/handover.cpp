/*
 * Carries a running daemon's state across an exec of its own program, so that listening sockets,
 * live sessions and connections still awaiting a header survive the exec. restart_in_place writes
 * one section per row of section_rules into a memory file. It clears close-on-exec on that file
 * and on every descriptor the state names, puts the file's number in the environment and execs; it
 * returns only on failure. In the new image, take_handover fetches and checks that number,
 * read_handed_config pulls out the configuration text, and take_over reads every other section by
 * tag and then closes the record. Both readers use pread from offset zero, so either can run
 * first.
 */
#include "handover.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The environment's word for the record's descriptor.
constexpr const char* record_variable = "GUICHETD_HANDOVER_FD";
// Eight bytes with no terminator, compared with memcmp against the record's first bytes; a record
// that does not open with them is refused.
constexpr char record_magic[8] = {'g', 'u', 'i', 'c', 'h', 'e', 't', 'd'};
// The framing's version: a header, then sections of items. It changes only
// when the framing does; what a section holds grows without it.
constexpr std::uint32_t framing_version = 1;
// Bounds a reader trusts: no section of this record is larger.
constexpr std::uint32_t largest_item = 4096;
// Together with largest_item this bounds a section to 4096 × 2^20 = 2^32 bytes, so the offset of
// the next section fits in off_t.
constexpr std::uint32_t most_items = 1U << 20U;

// The sections' tags. A tag is never given to another piece of state.
enum section_tag : std::uint32_t {
    // Readers dispatch on these values, not on a section's position, and skip tags they do not
    // know.
    config_section = 1,
    manager_section = 2,
    listeners_section = 3,
    sessions_section = 4,
    penalties_section = 5,
    filter_section = 6,
    counts_section = 7,
    waits_section = 8,
};

// Written and read as raw bytes in the host's layout and byte order.
struct record_header {
    char magic[8];
    std::uint32_t version;
    std::uint32_t sections;
};

// item_size is the writer's sizeof for its item, which lets a reader whose struct is longer or
// shorter still step over each item exactly.
struct section_header {
    std::uint32_t tag;
    std::uint32_t item_size;
    std::uint32_t item_count;
};

// The items of each section, as the record holds them. A field that is
// added goes at the end of its item: readers of older records find it zero.
struct wire_manager {
    // read_manager refuses a length larger than sizeof address.
    sockaddr_un address;
    std::uint32_t length;
};

// The descriptor number is carried as is, since keep_across_exec cleared its close-on-exec flag;
// health 1 marks the health listener, 0 an ordinary one.
struct wire_listener {
    std::int32_t fd;
    std::uint8_t health;
};

// take_session treats a negative connection as none and refuses a state above giving_way.
struct wire_session {
    std::int32_t pid;
    std::int32_t connection;
    // On the monotonic clock, which an exec does not change.
    std::int64_t started;
    std::uint8_t family;
    std::uint8_t bytes[16];
    std::uint16_t port;
    std::uint8_t state;
    std::int8_t gave_way_to;
};

struct wire_penalty {
    std::int64_t until;
    std::uint64_t refused;
    std::uint8_t family;
    std::uint8_t prefix;
    std::uint8_t bytes[16];
};

struct wire_flag {
    std::uint8_t value;
};

struct wire_count {
    // On reading, counters are matched by this name, which write_counts truncates to 31 characters
    // plus a terminator.
    char name[32];
    std::uint64_t value;
};

struct wire_wait {
    std::int32_t connection;
    std::uint8_t family;
    std::uint8_t address[16];
    std::uint16_t port;
    std::int64_t deadline;
    // The number of header bytes already received into bytes; read_waits refuses more than
    // proxy_header_longest.
    std::uint16_t taken;
    std::uint8_t bytes[proxy_header_longest];
};

// Buffered writes to the record.
struct record_writer {
    int fd;
    // Turns false at the first failed or zero-length write and stays false. Later flushes then
    // write nothing but still empty the buffer, so the caller learns of the failure only from ok.
    bool ok = true;
    std::size_t used = 0;
    char buffer[4096] = {};

    // Resumes after short writes and retries on EINTR: with used 4096 and a first write of 1000,
    // the next write starts at byte 1000.
    void flush()
    {
        std::size_t written = 0;
        while (ok && written < used) {
            const ssize_t count = write(fd, buffer + written, used - written);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            ok = count > 0;
            written += ok ? static_cast<std::size_t>(count) : 0;
        }
        used = 0;
    }
    // A 10000-byte put from empty fills 4096 bytes and flushes, fills 4096 and flushes again, and
    // leaves 1808 buffered.
    void put(const void* bytes, std::size_t size)
    {
        const auto* from = static_cast<const char*>(bytes);
        while (size > 0) {
            if (used == sizeof buffer) {
                flush();
            }
            const std::size_t part = std::min(size, sizeof buffer - used);
            std::memcpy(buffer + used, from, part);
            used += part;
            from += part;
            size -= part;
        }
    }
    // The item size is the wire struct's size on this build. For the configuration, char gives
    // one-byte items whose count is the text's length.
    template <typename wire> void begin(std::uint32_t tag, std::size_t count)
    {
        const section_header header{tag, sizeof(wire), static_cast<std::uint32_t>(count)};
        put(&header, sizeof header);
    }
};

// Reads of the record, at an offset of its own.
struct record_reader {
    int fd;
    // pread leaves the descriptor's own offset alone, so a second walk of the record starts from
    // zero again.
    off_t at = 0;

    // True only on a full read. A short read still advances at by what came; an error advances it
    // by nothing.
    bool get(void* bytes, std::size_t size)
    {
        const ssize_t got = pread(fd, bytes, size, at);
        at += got > 0 ? got : 0;
        return got == static_cast<ssize_t>(size);
    }
    // One item of a section: the fields this image knows, the rest skipped;
    // fields the writer did not know stay zero.
    template <typename wire> bool item(const section_header& section, wire& out)
    {
        // Zeroing first leaves at zero the fields the writer lacked. With item_size 24 and a
        // 32-byte struct, 24 bytes are read and 8 stay zero; with item_size 40, 32 are read and 8
        // are skipped.
        out = wire{};
        const std::size_t known = std::min<std::size_t>(section.item_size, sizeof out);
        const bool got = get(&out, known);
        at += static_cast<off_t>(section.item_size - known);
        return got;
    }
};

// What a reader of sections learns on the way.
struct reading_context {
    // Used to recompute each restored session's keys, which the record does not carry.
    level_prefixes prefixes;
    // Counts sessions and waits dropped while reading; take_over hands it to its caller.
    int left_out = 0;
};

bool is_listening_socket(int fd)
{
    int listening = 0;
    socklen_t length = sizeof listening;
    // Nonzero only on a socket that is listening; any failure, such as a closed descriptor or a
    // non-socket, gives false.
    return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening != 0;
}

bool is_socket(int fd)
{
    struct stat status {};
    // A closed descriptor fails fstat and so counts as no socket.
    return fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode);
}

// Whether pid is a child of this process, ended or not, without reaping it.
bool is_own_child(pid_t pid)
{
    siginfo_t info{};
    // WNOHANG returns at once for a child still running, and waitid fails for a pid that is not
    // this process's child.
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

bool close_on_exec(int fd, bool closed)
{
    // Setting the flags this way replaces all descriptor flags; true sets FD_CLOEXEC, false clears
    // it.
    return fcntl(fd, F_SETFD, closed ? FD_CLOEXEC : 0) == 0;
}

// The sections, one per piece of state that goes on.

void write_config(record_writer& out, const handover_state& state)
{
    out.begin<char>(config_section, state.config.size);
    out.put(state.config.bytes, state.config.size);
}

void write_manager(record_writer& out, const handover_state& state)
{
    // Always exactly one item; read_manager refuses any other count.
    out.begin<wire_manager>(manager_section, 1);
    wire_manager item{};
    item.address = state.manager.address;
    item.length = state.manager.length;
    out.put(&item, sizeof item);
}

bool read_manager(record_reader& in, const section_header& section, const handover_state& state,
                  reading_context& /*context*/)
{
    wire_manager item{};
    if (section.item_count != 1 || !in.item(section, item) || item.length > sizeof item.address) {
        return false;
    }
    state.manager.address = item.address;
    state.manager.length = static_cast<socklen_t>(item.length);
    return true;
}

void write_listeners(record_writer& out, const handover_state& state)
{
    const listener_set& listeners = state.listeners;
    // One extra item for the health listener when health is not negative.
    out.begin<wire_listener>(listeners_section, static_cast<std::size_t>(listeners.count) +
                                                    (listeners.health >= 0 ? 1 : 0));
    for (int index = 0; index < listeners.count; ++index) {
        const wire_listener item{listeners.fds[index], 0};
        out.put(&item, sizeof item);
    }
    if (listeners.health >= 0) {
        const wire_listener item{listeners.health, 1};
        out.put(&item, sizeof item);
    }
}

bool read_listeners(record_reader& in, const section_header& section, const handover_state& state,
                    reading_context& /*context*/)
{
    listener_set& listeners = state.listeners;
    for (std::uint32_t index = 0; index < section.item_count; ++index) {
        wire_listener item{};
        // Each descriptor must still be a listening socket, and its close-on-exec flag is set
        // again. Any failure rejects the whole record.
        if (!in.item(section, item) || !is_listening_socket(item.fd) ||
            !close_on_exec(item.fd, true)) {
            return false;
        }
        if (item.health != 0) {
            listeners.health = item.fd;
        } else if (listeners.count < max_listeners) {
            listeners.fds[listeners.count++] = item.fd;
        } else {
            return false;
        }
    }
    return true;
}

void write_sessions(record_writer& out, const handover_state& state)
{
    const session_table& table = state.table;
    out.begin<wire_session>(sessions_section, static_cast<std::size_t>(table.entries));
    for (int index = 0; index < table.entries; ++index) {
        const live_session& session = table.sessions[index];
        wire_session item{};
        item.pid = session.pid;
        item.connection = session.connection;
        item.started = session.started;
        item.family = static_cast<std::uint8_t>(session.peer.family);
        std::memcpy(item.bytes, session.peer.bytes, sizeof item.bytes);
        item.port = session.peer.port;
        item.state = static_cast<std::uint8_t>(session.state);
        item.gave_way_to = session.gave_way_to;
        out.put(&item, sizeof item);
    }
}

// A session whose process is this one's child; its connection, when it
// has one, a socket. Others are left out, their connection closed.
bool take_session(const wire_session& item, const handover_state& state, reading_context& context)
{
    // A negative connection means the session has none and counts as sound.
    const bool connection_sound = item.connection < 0 || is_socket(item.connection);
    if (item.pid <= 0 || !is_own_child(item.pid) || !connection_sound ||
        item.state > static_cast<std::uint8_t>(session_state::giving_way) ||
        state.table.entries == session_table_capacity) {
        // Only a real socket above the standard descriptors is closed, so standard descriptors and
        // descriptors that are not sockets are left alone.
        if (item.connection > STDERR_FILENO && connection_sound) {
            close(item.connection);
        }
        ++context.left_out;
        // A dropped session does not fail the read; only left_out grows.
        return true;
    }
    // Unlike a dropped session, a failure to restore close-on-exec rejects the whole record.
    if (item.connection >= 0 && !close_on_exec(item.connection, true)) {
        return false;
    }
    live_session session;
    session.pid = item.pid;
    session.connection = item.connection;
    session.started = item.started;
    session.peer.family = item.family;
    std::memcpy(session.peer.bytes, item.bytes, sizeof item.bytes);
    session.peer.port = item.port;
    // Keys come from this image's prefixes, not the old image's.
    session.keys = keys_of(session.peer, context.prefixes);
    session.state = static_cast<session_state>(item.state);
    session.gave_way_to = item.gave_way_to;
    add_session(state.table, session);
    return true;
}

bool read_sessions(record_reader& in, const section_header& section, const handover_state& state,
                   reading_context& context)
{
    for (std::uint32_t index = 0; index < section.item_count; ++index) {
        wire_session item{};
        if (!in.item(section, item) || !take_session(item, state, context)) {
            return false;
        }
    }
    return true;
}

void write_penalties(record_writer& out, const handover_state& state)
{
    // The count is penalties.used, while the loop writes only entries with a nonzero until. The
    // section's length matches its header only when used equals the number of such entries.
    out.begin<wire_penalty>(penalties_section, static_cast<std::size_t>(state.penalties.used));
    for (const penalty& entry : state.penalties.entries) {
        if (entry.until == 0) {
            continue;
        }
        wire_penalty item{};
        item.until = entry.until;
        item.refused = entry.refused;
        item.family = static_cast<std::uint8_t>(entry.network.family);
        item.prefix = entry.network.prefix;
        std::memcpy(item.bytes, entry.network.bytes, sizeof item.bytes);
        out.put(&item, sizeof item);
    }
}

bool read_penalties(record_reader& in, const section_header& section, const handover_state& state,
                    reading_context& /*context*/)
{
    for (std::uint32_t index = 0; index < section.item_count; ++index) {
        wire_penalty item{};
        if (!in.item(section, item)) {
            return false;
        }
        network_key network;
        network.family = item.family;
        network.prefix = item.prefix;
        std::memcpy(network.bytes, item.bytes, sizeof network.bytes);
        penalise(state.penalties, network, item.until);
        // The refused count is restored separately, after penalise, on every live entry for the
        // same network.
        for (penalty& entry : state.penalties.entries) {
            if (entry.until != 0 && same_network(entry.network, network)) {
                entry.refused = item.refused;
            }
        }
    }
    return true;
}

void write_filter(record_writer& out, const handover_state& state)
{
    out.begin<wire_flag>(filter_section, 1);
    const wire_flag item{static_cast<std::uint8_t>(state.filter_taken ? 1 : 0)};
    out.put(&item, sizeof item);
}

bool read_filter(record_reader& in, const section_header& section, const handover_state& state,
                 reading_context& /*context*/)
{
    wire_flag item{};
    // Exactly one item is required; any other count rejects the record.
    if (section.item_count != 1 || !in.item(section, item)) {
        return false;
    }
    state.filter_taken = item.value != 0;
    return true;
}

void write_counts(record_writer& out, const handover_state& state)
{
    out.begin<wire_count>(counts_section, static_cast<std::size_t>(state.count_count));
    for (int index = 0; index < state.count_count; ++index) {
        wire_count item{};
        // snprintf truncates longer names and always terminates.
        std::snprintf(item.name, sizeof item.name, "%s", state.counts[index].name);
        item.value = *state.counts[index].value;
        out.put(&item, sizeof item);
    }
}

bool read_counts(record_reader& in, const section_header& section, const handover_state& state,
                 reading_context& /*context*/)
{
    for (std::uint32_t index = 0; index < section.item_count; ++index) {
        wire_count item{};
        if (!in.item(section, item)) {
            return false;
        }
        // Forces a terminator in case the record's name fills all 32 bytes.
        item.name[sizeof item.name - 1] = '\0';
        // Unknown names are ignored, and counters the record lacks keep their values.
        for (int known = 0; known < state.count_count; ++known) {
            if (std::strcmp(state.counts[known].name, item.name) == 0) {
                *state.counts[known].value = item.value;
            }
        }
    }
    return true;
}

void write_waits(record_writer& out, const handover_state& state)
{
    out.begin<wire_wait>(waits_section, static_cast<std::size_t>(state.waits.used));
    for (int index = 0; index < state.waits.used; ++index) {
        const header_wait& entry = state.waits.entries[index];
        wire_wait item{};
        item.connection = entry.connection;
        item.family = static_cast<std::uint8_t>(entry.proxy.family);
        std::memcpy(item.address, entry.proxy.bytes, sizeof item.address);
        item.port = entry.proxy.port;
        item.deadline = entry.deadline;
        item.taken = entry.taken;
        std::memcpy(item.bytes, entry.bytes, sizeof item.bytes);
        out.put(&item, sizeof item);
    }
}

// A connection that awaits its header goes on waiting, with what it has
// sent so far and its deadline.
bool read_waits(record_reader& in, const section_header& section, const handover_state& state,
                reading_context& context)
{
    for (std::uint32_t index = 0; index < section.item_count; ++index) {
        wire_wait item{};
        if (!in.item(section, item)) {
            return false;
        }
        const bool sound = is_socket(item.connection);
        // A non-socket, an overlong taken, a full wait table or a failed close-on-exec drops this
        // wait only. Unlike take_session, a failed close-on-exec here does not reject the record.
        if (!sound || item.taken > sizeof item.bytes || state.waits.used == header_wait_size ||
            !close_on_exec(item.connection, true)) {
            if (sound && item.connection > STDERR_FILENO) {
                close(item.connection);
            }
            ++context.left_out;
            continue;
        }
        peer_address proxy;
        proxy.family = item.family;
        std::memcpy(proxy.bytes, item.address, sizeof proxy.bytes);
        proxy.port = item.port;
        header_wait& entry = add_wait(state.waits, item.connection, proxy, item.deadline);
        // Assigned again so that the entry keeps the saved deadline whatever add_wait did with it.
        entry.deadline = item.deadline;
        entry.taken = item.taken;
        // The check on taken above keeps this copy inside bytes.
        std::memcpy(entry.bytes, item.bytes, item.taken);
    }
    return true;
}

// The configuration's text is read on its own, before the settings.
bool read_nothing(record_reader& /*in*/, const section_header& /*section*/,
                  const handover_state& /*state*/, reading_context& /*context*/)
{
    // Returning true lets take_over pass the config section; walk_record moves to the next section
    // by itself.
    return true;
}

// One row per section: the tag the reader dispatches on, and the functions that write and read
// that section.
struct section_rule {
    std::uint32_t tag;
    void (*write)(record_writer& out, const handover_state& state);
    bool (*read)(record_reader& in, const section_header& section, const handover_state& state,
                 reading_context& context);
};

// Every piece of state that goes on, by its tag: one more is one more row.
constexpr section_rule section_rules[] = {
    {config_section, write_config, read_nothing},
    {manager_section, write_manager, read_manager},
    {listeners_section, write_listeners, read_listeners},
    {sessions_section, write_sessions, read_sessions},
    {penalties_section, write_penalties, read_penalties},
    {filter_section, write_filter, read_filter},
    {counts_section, write_counts, read_counts},
    {waits_section, write_waits, read_waits},
};

bool write_record(int fd, const handover_state& state)
{
    record_writer out{fd};
    record_header header{};
    std::memcpy(header.magic, record_magic, sizeof header.magic);
    header.version = framing_version;
    // The header's section count is the number of rules, one section each.
    header.sections = static_cast<std::uint32_t>(std::size(section_rules));
    out.put(&header, sizeof header);
    for (const section_rule& rule : section_rules) {
        rule.write(out, state);
    }
    // The last partial buffer goes out only here; ok then reports any failure from the whole
    // record.
    out.flush();
    return out.ok;
}

// Walks the record's sections, calling visit on each with the reader at
// its first item. False when the record is not one, or visit says so.
template <typename visitor> bool walk_record(int fd, visitor visit)
{
    record_reader in{fd};
    record_header header{};
    if (!in.get(&header, sizeof header) ||
        std::memcmp(header.magic, record_magic, sizeof header.magic) != 0 ||
        header.version != framing_version) {
        return false;
    }
    for (std::uint32_t index = 0; index < header.sections; ++index) {
        section_header section{};
        // Limits from the record are checked before they are used for an offset.
        if (!in.get(&section, sizeof section) || section.item_size > largest_item ||
            section.item_count > most_items) {
            return false;
        }
        // Computed before visit, so the walk resumes at the section's end however much visit read:
        // 3 items of 24 bytes starting at offset 28 give next 100.
        const off_t next = in.at + static_cast<off_t>(section.item_size) * section.item_count;
        if (!visit(in, section)) {
            return false;
        }
        in.at = next;
    }
    return true;
}

// Marks the descriptors that the new image needs to be kept, or closed
// again at an exec, as before.
void keep_across_exec(const handover_state& state, int record, bool keep)
{
    // keep true clears close-on-exec so that the descriptors reach the new image; false sets it
    // back.
    close_on_exec(record, !keep);
    for (int index = 0; index < state.listeners.count; ++index) {
        close_on_exec(state.listeners.fds[index], !keep);
    }
    if (state.listeners.health >= 0) {
        close_on_exec(state.listeners.health, !keep);
    }
    for (int index = 0; index < state.table.entries; ++index) {
        if (state.table.sessions[index].connection >= 0) {
            close_on_exec(state.table.sessions[index].connection, !keep);
        }
    }
    for (int index = 0; index < state.waits.used; ++index) {
        close_on_exec(state.waits.entries[index].connection, !keep);
    }
}

} // namespace

void restart_in_place(const char* program, char* const* argv, const handover_state& state,
                      handover_error& why)
{
    // Created close-on-exec; keep_across_exec clears the flag only for this exec.
    const int record = memfd_create("guichetd-handover", MFD_CLOEXEC);
    if (record < 0) {
        std::snprintf(why, sizeof why, "a memory file for the handover: %s", std::strerror(errno));
        return;
    }
    if (!write_record(record, state)) {
        std::snprintf(why, sizeof why, "the handover: %s", std::strerror(errno));
        close(record);
        return;
    }
    char number[16];
    std::snprintf(number, sizeof number, "%d", record);
    keep_across_exec(state, record, true);
    // If setenv fails, the exec is skipped and the cleanup below runs.
    if (setenv(record_variable, number, 1) == 0) {
        execv(program, argv);
    }
    // execv returns only on failure; errno is saved before unsetenv and close can change it.
    const int failure = errno;
    unsetenv(record_variable);
    keep_across_exec(state, record, false);
    close(record);
    std::snprintf(why, sizeof why, "%s: %s", program, std::strerror(failure));
}

int take_handover()
{
    const char* text = std::getenv(record_variable);
    int record = -1;
    if (text != nullptr) {
        char* end = nullptr;
        // The first-character check rejects the sign and the leading space that strtol accepts,
        // and *end == '\0' rejects trailing text; the range check refuses 0 to 2 and 65536 up.
        const long number = std::strtol(text, &end, 10);
        // A memory file, and nothing else: its seals can be read.
        const bool sound = *text >= '0' && *text <= '9' && *end == '\0' && number > STDERR_FILENO &&
                           number < 65536 && fcntl(static_cast<int>(number), F_GET_SEALS) >= 0;
        record = sound ? static_cast<int>(number) : -1;
    }
    // Unset in every case, so that a later exec does not inherit a stale number.
    unsetenv(record_variable);
    if (record >= 0) {
        // Restores the close-on-exec flag that was cleared for the exec.
        close_on_exec(record, true);
    }
    return record;
}

bool read_handed_config(int record, config_text& config)
{
    bool found = false;
    const bool read = walk_record(record, [&](record_reader& in, const section_header& section) {
        // Other sections are passed over, and so is a configuration too long for config.bytes;
        // found then stays false.
        if (section.tag != config_section || section.item_size != 1 ||
            section.item_count > sizeof config.bytes) {
            return true;
        }
        config.size = section.item_count;
        found = in.get(config.bytes, config.size);
        return found;
    });
    // False when the record is malformed, when it has no config section, or when that section
    // cannot be read in full.
    return read && found;
}

bool take_over(int record, const handover_state& state, const level_prefixes& prefixes,
               int& left_out, handover_error& why)
{
    reading_context context{prefixes};
    // Sections with tags this image does not know are skipped, so they do not reject the record.
    const bool read = walk_record(record, [&](record_reader& in, const section_header& section) {
        for (const section_rule& rule : section_rules) {
            if (rule.tag == section.tag) {
                return rule.read(in, section, state, context);
            }
        }
        return true;
    });
    // The record is closed whether or not reading succeeded, so its descriptor never outlives
    // take_over.
    close(record);
    left_out = context.left_out;
    if (!read) {
        std::snprintf(why, sizeof why, "the handover record is not one this program reads");
    }
    return read;
}

/*
 * Reads the configuration file whole into a fixed buffer, splits it at line feeds and hands each
 * setting's trimmed key and value to apply_file_setting. It stops at the first line that fails,
 * with the file and line in error. load_settings reads the command line twice: first only to learn
 * --config's path, then again over the defaults and the file's settings, so that its options win.
 * The text lives in the caller's config_text, so a caller passing text_given applies bytes read
 * earlier without opening the file.
 */
#include "config_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The longest line: an allowance or an address with a comment's worth of
// room to spare.
constexpr std::size_t line_capacity = 512;

bool is_blank(char character)
{
    // A carriage return counts as a blank, so each line of a file with CRLF endings loses it in
    // trim; a line feed never gets this far, the lines being split at it.
    return character == ' ' || character == '\t' || character == '\r';
}

// The text from begin to end without its blanks at either end.
template <typename character> void trim(character*& begin, character*& end)
{
    while (begin < end && is_blank(*begin)) {
        ++begin;
    }
    while (end > begin && is_blank(end[-1])) {
        --end;
    }
}

// One line, without its line feed: a setting, a comment or nothing.
bool apply_line(const char* begin, const char* end, int number, daemon_settings& settings,
                settings_reading& reading, char (&error)[256])
{
    // Not a text file, comment or not.
    if (std::memchr(begin, '\0', static_cast<std::size_t>(end - begin)) != nullptr) {
        std::snprintf(error, sizeof error, "%s:%d: a zero byte", reading.file, number);
        return false;
    }
    trim(begin, end);
    // The zero-byte test runs before this, on comments too; the length test runs after, so a
    // comment of any length passes.
    if (begin == end || *begin == '#') {
        return true;
    }
    const auto length = static_cast<std::size_t>(end - begin);
    // One byte is kept for the terminator: a setting of 511 characters fits and one of 512 is
    // refused, which is why the message says the capacity less one.
    if (length >= line_capacity) {
        std::snprintf(error, sizeof error, "%s:%d: longer than %zu characters", reading.file,
                      number, line_capacity - 1);
        return false;
    }
    char line[line_capacity];
    std::memcpy(line, begin, length);
    line[length] = '\0';
    char* equals = std::strchr(line, '=');
    if (equals == nullptr || equals == line) {
        std::snprintf(error, sizeof error, "%s:%d: '%.80s' is not key = value", reading.file,
                      number, line);
        return false;
    }
    char* key = line;
    char* key_end = equals;
    char* value = equals + 1;
    char* value_end = line + length;
    trim(key, key_end);
    // Trimming each part again drops the blanks around '='; the terminators then go at the trimmed
    // ends, the key's over the '=' or over a blank before it.
    trim(value, value_end);
    *key_end = '\0';
    *value_end = '\0';
    if (*value == '\0') {
        std::snprintf(error, sizeof error, "%s:%d: %s has no value", reading.file, number, key);
        return false;
    }
    return apply_file_setting(settings, reading, key, value, number, error);
}

} // namespace

bool read_config_file(const char* path, config_text& text, char (&error)[256])
{
    // O_CLOEXEC keeps the descriptor out of any program this process executes; O_NOCTTY keeps a
    // path that names a terminal from becoming the controlling one.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        std::snprintf(error, sizeof error, "%s: %s", path, std::strerror(errno));
        return false;
    }
    text.size = 0;
    while (text.size < sizeof text.bytes) {
        const ssize_t got = read(fd, text.bytes + text.size, sizeof text.bytes - text.size);
        // A read cut short by a signal is tried again; the loop ends at end of file or when the
        // buffer is full.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            std::snprintf(error, sizeof error, "%s: %s", path, std::strerror(errno));
            close(fd);
            return false;
        }
        if (got == 0) {
            break;
        }
        text.size += static_cast<std::size_t>(got);
    }
    // A byte past the capacity shows a file too large.
    char extra = 0;
    // Only a full buffer is tested: a file of exactly 65536 bytes yields nothing more and passes,
    // while one of 65537 yields a byte and is refused.
    const bool too_large = text.size == sizeof text.bytes && read(fd, &extra, 1) > 0;
    close(fd);
    if (too_large) {
        std::snprintf(error, sizeof error, "%s: larger than %zu bytes", path, sizeof text.bytes);
        return false;
    }
    return true;
}

bool apply_config_text(const config_text& text, daemon_settings& settings,
                       settings_reading& reading, char (&error)[256])
{
    const char* line = text.bytes;
    const char* const end = text.bytes + text.size;
    // Lines are numbered from 1. A last line with no line feed is still applied, and a trailing
    // line feed adds no empty line, since line then lands on end. An empty file applies nothing
    // and succeeds.
    for (int number = 1; line < end; ++number) {
        const void* feed = std::memchr(line, '\n', static_cast<std::size_t>(end - line));
        const char* line_end = feed != nullptr ? static_cast<const char*>(feed) : end;
        if (!apply_line(line, line_end, number, settings, reading, error)) {
            return false;
        }
        line = line_end + 1;
    }
    return true;
}

parse_result load_settings(int argc, const char* const* argv, daemon_settings& settings,
                           config_text& text, bool text_given, char (&error)[256])
{
    // Where the file is, and nothing more, from a first reading.
    daemon_settings named;
    const parse_result command_line = parse_command_line(argc, argv, named, error);
    // Help, version, a bad command line, or no --config at all: the first reading is then the
    // whole answer.
    if (command_line != parse_result::run || named.config_path == nullptr) {
        settings = named;
        return command_line;
    }
    settings = daemon_settings{};
    settings_reading reading;
    reading.file = named.config_path;
    if (!text_given && !read_config_file(named.config_path, text, error)) {
        return parse_result::bad_file;
    }
    if (!apply_config_text(text, settings, reading, error)) {
        return parse_result::bad_file;
    }
    // The command line is applied again over the file's settings, so it wins; its last step checks
    // that the merged settings agree.
    return apply_command_line(argc, argv, settings, reading, error);
}

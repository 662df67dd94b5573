// The daemon's configuration file: one "key = value" a line, the key being
// a long option's name without its dashes, "#" at the start of a comment
// line, blank lines for nothing. The file is read whole, once, and what
// was read is what is checked and applied: a re-executed daemon is handed
// the very text that its predecessor found sound.
#pragma once

#include "daemon_settings.h"

#include <cstddef>

// Far more than every setting with a comment each.
inline constexpr std::size_t config_file_capacity = std::size_t{64} * 1024;

struct config_text {
    char bytes[config_file_capacity];
    std::size_t size;
};

// Reads the file whole. False, with why (naming the file), when it cannot
// be read or is larger than the capacity.
bool read_config_file(const char* path, config_text& text, char (&error)[256]);

// Gives settings each line's value, in order. False at the first line
// that is not a setting, with error naming the file, the line and the key.
bool apply_config_text(const config_text& text, daemon_settings& settings,
                       settings_reading& reading, char (&error)[256]);

// The daemon's settings: the defaults, then the file that --config names,
// then the command line, which wins. The file's text is read into text,
// unless text_given: then text holds what an earlier image of the daemon
// read and checked.
parse_result load_settings(int argc, const char* const* argv, daemon_settings& settings,
                           config_text& text, bool text_given, char (&error)[256]);

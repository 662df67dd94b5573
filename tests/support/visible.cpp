/*
 * Renders bytes for readable failure messages: each line feed becomes a literal backslash-n plus a
 * real break, and other control bytes and DEL become hex escapes.
 */
#include "support/visible.h"

#include <cstdio>

namespace test_support {

std::string visible(std::string_view bytes)
{
    std::string shown;
    for (const char byte : bytes) {
        const auto code = static_cast<unsigned char>(byte);
        if (byte == '\n') {
            shown += "\\n\n";
        } else if (code < 0x20 || code == 0x7f) {
            char escaped[8];
            // A tab (0x09) becomes \x09; bytes from 0x80 up pass through unchanged.
            std::snprintf(escaped, sizeof escaped, "\\x%02x", code);
            shown += escaped;
        } else {
            shown += byte;
        }
    }
    return shown;
}

} // namespace test_support

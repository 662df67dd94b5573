// Test support: bytes shown so that a failing comparison can be read.
#pragma once

#include <string>
#include <string_view>

namespace test_support {

// Shows line feeds, control bytes and DEL as escapes, the line feeds
// followed by a real line break.
std::string visible(std::string_view bytes);

} // namespace test_support

/*
 * Creates a uniquely named scratch directory that is removed with its content on destruction, and
 * writes files whole; a failing set-up call throws through fail_system.
 */
#include "support/files.h"

#include "support/failure.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace test_support {

temp_dir::temp_dir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "guichet-test-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so pattern then holds the created path.
    if (mkdtemp(pattern.data()) == nullptr) {
        fail_system("mkdtemp");
    }
    path_ = pattern;
}

temp_dir::~temp_dir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, std::string_view content)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        fail_system("fopen");
    }
    const bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
    // fclose is checked too, since buffered bytes may fail only when they are flushed.
    if (std::fclose(file) != 0 || !written) {
        fail_system("write");
    }
}

} // namespace test_support

// Test support: scratch folders and the files placed in them.
#pragma once

#include <filesystem>
#include <string_view>

namespace test_support {

// A fresh folder under the system's temporary directory, removed with its
// content at the end of its scope.
class temp_dir {
  public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::string_view content);

} // namespace test_support

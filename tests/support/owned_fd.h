// Test support: a descriptor closed at the end of its scope.
#pragma once

#include <unistd.h>

namespace test_support {

struct owned_fd {
    explicit owned_fd(int descriptor) : fd(descriptor) {}
    ~owned_fd()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
    owned_fd(const owned_fd&) = delete;
    owned_fd& operator=(const owned_fd&) = delete;
    int fd;
};

} // namespace test_support

// An owned POSIX file descriptor, closed on every way out. For descriptors
// whose close result does not matter (read-only files); a written file's
// close is checked where it is written.
#pragma once

#include <unistd.h>

namespace pipeline {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    ~FileDescriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int Get() const noexcept { return fd_; }

private:
    int fd_;
};

} // namespace pipeline

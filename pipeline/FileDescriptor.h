// An owned POSIX file descriptor, closed on every way out. The close result
// is dropped: a file whose close must be checked (the output package) is
// closed by hand.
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

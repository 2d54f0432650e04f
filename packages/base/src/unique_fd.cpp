#include "zorva/base/unique_fd.hpp"

#include <unistd.h>

namespace base {

void UniqueFd::reset(int fd) {
    // Linux closes the descriptor even when close reports EINTR: never retry.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

}  // namespace base

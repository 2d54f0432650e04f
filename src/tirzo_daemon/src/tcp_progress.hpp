#pragma once
// What the kernel knows of a TCP connection's progress, in a file of its own: the kernel's
// TCP header, which names the counter, clashes with the C library's one that the networking
// library includes.
#include <cstdint>
#include <optional>

namespace tirzo_daemon::detail {

// Bytes of ours the peer has acknowledged so far on the connected TCP socket FD; none when
// the kernel does not say.
[[nodiscard]] std::optional<std::uint64_t> bytes_acknowledged(int fd);

}  // namespace tirzo_daemon::detail

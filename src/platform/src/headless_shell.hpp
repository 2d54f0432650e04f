/*
 * Declares a factory for a Shell speaking JSON lines over two descriptors.
 */
#pragma once
#include <memory>

#include "zorva/platform/shell.hpp"

namespace platform {

std::unique_ptr<Shell> make_headless_shell(ShellConfig config, int in_fd, int out_fd);

}  // namespace platform

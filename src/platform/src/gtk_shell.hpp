/*
 * Declares a factory for a Shell that reports failure through Result.
 */
#pragma once
#include <memory>

#include "zorva/platform/shell.hpp"

namespace platform {

[[nodiscard]] base::Result<std::unique_ptr<Shell>> make_gtk_shell(ShellConfig config);

}  // namespace platform

#pragma once
// Results are values: every fallible operation returns Result<T, E>.
//
//   Result<Config> load();                 // success value or an error
//   auto config = TRY(load());             // returns the error early, yields the value
//
// TRY is a GNU statement expression, the way SerenityOS spells it for ErrorOr.

#include <expected>
#include <string>
#include <utility>

namespace base {

template <class T, class E = std::string>
using Result = std::expected<T, E>;

template <class E>
[[nodiscard]] constexpr std::unexpected<std::decay_t<E>> fail(E&& error) {
    return std::unexpected<std::decay_t<E>>(std::forward<E>(error));
}

// The success value of a Result<void, E>.
inline constexpr std::expected<void, std::string> ok() { return {}; }

}  // namespace base

// Evaluates EXPR (a Result); on error returns that error from the enclosing function,
// otherwise the expression yields the success value (moved out).
#define TRY(EXPR)                                                        \
    ({                                                                   \
        auto&& zorva_try_result_ = (EXPR);                              \
        if (!zorva_try_result_) [[unlikely]]                            \
            return ::std::unexpected(std::move(zorva_try_result_).error()); \
        std::move(zorva_try_result_).value();                            \
    })

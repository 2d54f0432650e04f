#pragma once
#include "zorva/auth/error.hpp"

// The error of a result, or Cancelled (which none of these checks expect) when it succeeded.
template <class R>
auth::AuthError error_of(const R& result) {
    return result ? auth::AuthError::Cancelled : result.error();
}

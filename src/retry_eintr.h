// SPDX-License-Identifier: GPL-3.0-or-later
// System calls that a signal can interrupt are retried, so that a signal
// never turns into a reported error.
#pragma once

#include <cerrno>

namespace bildirim {

// Calls `call` until it returns >= 0 or fails with something other than
// EINTR; the result of the final attempt (errno set as it left it).
template <typename Call>
auto retry_eintr(Call&& call)
{
    for (;;) {
        auto result = call();
        if (result >= 0 || errno != EINTR)
            return result;
    }
}

}  // namespace bildirim

// SPDX-License-Identifier: GPL-3.0-or-later
// Every test process runs in a network namespace of its own when it can
// (as root): a private loopback where the fixed bootstrap port 4222 is free
// and nothing the test sends can reach another host.
#pragma once

namespace bildirim_test {

// Called once from main, before any thread exists: unshare(CLONE_NEWNET)
// and bring "lo" up. Returns false (and changes nothing) without the rights.
bool enter_private_network();

// True once enter_private_network() succeeded in this process.
bool in_private_network();

}  // namespace bildirim_test

// Skips the current test unless the process has its own network namespace.
#define BILDIRIM_REQUIRE_PRIVATE_NETWORK()                                                   \
    do {                                                                             \
        if (!::bildirim_test::in_private_network())                                  \
            GTEST_SKIP() << "needs root for a private network namespace (port 4222)"; \
    } while (0)

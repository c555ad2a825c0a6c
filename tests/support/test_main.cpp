// SPDX-License-Identifier: GPL-3.0-or-later
// The main of every test program: a private network first, then the tests.
#include "private_network.h"

#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv)
{
    // Before gtest or OpenDHT start a thread: the namespace is per thread
    // until then, and every later thread inherits it.
    bildirim_test::enter_private_network();
    // A daemon that dies while a test writes to its pipe must not kill us.
    std::signal(SIGPIPE, SIG_IGN);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

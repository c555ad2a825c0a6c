// SPDX-License-Identifier: GPL-3.0-or-later
// Running a program over a wide-area link made on this machine: the
// LD_PRELOAD library udp_delay.cpp delays every UDP datagram a process
// sends. Set in the environment, it reaches every process started from
// there too (DHT nodes, daemons, the shell utilities, which send nothing).
#pragma once

#include <string>

namespace bildirim_test {

// The built delay-line library.
std::string udp_delay_library();

// The one-way delay in milliseconds this process runs under (0: none).
long udp_delay_ms();

// With `ms` > 0 and the process not yet under that delay: executes the
// program again (argv as given) with the library preloaded and the delay
// set, and does not return (it exits 1 when that fails). Otherwise returns.
// Call it first thing in main, before any thread exists.
void rerun_with_udp_delay(char** argv, long ms);

}  // namespace bildirim_test

// SPDX-License-Identifier: GPL-3.0-or-later
#include "udp_delay.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace bildirim_test {

// Restarts the current program under a preloaded delay library through two environment variables,
// which the restarted process reads back to learn its delay.
std::string udp_delay_library()
{
    return BILDIRIM_UDP_DELAY_LIBRARY;
}

long udp_delay_ms()
{
    const char* preload = std::getenv("LD_PRELOAD");
    const char* delay = std::getenv("BILDIRIM_UDP_DELAY_MS");
    // The variable alone delays nothing, so it counts only when LD_PRELOAD names the library too.
    if (preload == nullptr || delay == nullptr || std::string(preload).find(udp_delay_library()) == std::string::npos)
        return 0;
    const long ms = std::strtol(delay, nullptr, 10);
    return ms > 0 ? ms : 0;
}

void rerun_with_udp_delay(char** argv, long ms)
{
    // Ends the re-execution: started with 25, the second run reads 25 back and returns here.
    if (ms <= 0 || udp_delay_ms() == ms)
        return;
    ::setenv("LD_PRELOAD", udp_delay_library().c_str(), 1);
    ::setenv("BILDIRIM_UDP_DELAY_MS", std::to_string(ms).c_str(), 1);
    ::execv("/proc/self/exe", argv);
    // Reached only when execv fails, since success replaces the process image.
    std::perror("cannot run again under the UDP delay line");
    std::exit(1);
}

}  // namespace bildirim_test

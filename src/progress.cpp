// SPDX-License-Identifier: GPL-3.0-or-later
#include "progress.h"

#include <systemd/sd-daemon.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace bildirim {

namespace {

std::int64_t monotonic_usec()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// What systemd asked for, read once: a watchdog needs a notify socket to pet
// through, and sd_watchdog_enabled() checks WATCHDOG_USEC and that
// WATCHDOG_PID (when set) names this process. The environment is left as it
// is: the shell commands inherit it, and NotifyAccess=main makes systemd
// ignore anything they might send.
struct Watchdog {
    std::int64_t half_interval_usec = 0;  // 0: no watchdog
    std::atomic<std::int64_t> next_pet_usec {0};

    Watchdog()
    {
        const char* socket = std::getenv("NOTIFY_SOCKET");
        std::uint64_t interval = 0;
        if (socket != nullptr && *socket != '\0' && ::sd_watchdog_enabled(0, &interval) > 0 &&
            interval > 0)
            half_interval_usec = static_cast<std::int64_t>(interval / 2 > 0 ? interval / 2 : 1);
    }
};

Watchdog& watchdog()
{
    static Watchdog instance;
    return instance;
}

void pet_if_due(Watchdog& dog, std::int64_t now)
{
    std::int64_t due = dog.next_pet_usec.load(std::memory_order_relaxed);
    if (now < due)
        return;
    // One caller wins the pet; the others see the new due time.
    if (dog.next_pet_usec.compare_exchange_strong(due, now + dog.half_interval_usec,
                                                  std::memory_order_relaxed))
        ::sd_notify(0, "WATCHDOG=1");
}

}  // namespace

void report_progress()
{
    Watchdog& dog = watchdog();
    if (dog.half_interval_usec == 0)
        return;
    pet_if_due(dog, monotonic_usec());
}

void notify_ready()
{
    ::sd_notify(0, "READY=1");
    report_progress();
}

bool has_supervisor()
{
    const char* socket = std::getenv("NOTIFY_SOCKET");
    return socket != nullptr && *socket != '\0';
}

void notify_status(const std::string& text)
{
    // sd_notify does nothing without NOTIFY_SOCKET.
    ::sd_notify(0, ("STATUS=" + text).c_str());
}

void pause_between_cycles(unsigned seconds)
{
    Watchdog& dog = watchdog();
    if (dog.half_interval_usec == 0) {
        timespec pause {static_cast<std::time_t>(seconds), 0};
        ::nanosleep(&pause, nullptr);
        return;
    }
    // Slices against one absolute end, so that waking to pet does not
    // stretch the pause; a slice cut short by a signal ends it, as a plain
    // nanosleep would.
    const std::int64_t end = monotonic_usec() + static_cast<std::int64_t>(seconds) * 1000000;
    for (std::int64_t now = monotonic_usec(); now < end; now = monotonic_usec()) {
        pet_if_due(dog, now);
        std::int64_t wake = dog.next_pet_usec.load(std::memory_order_relaxed);
        if (wake > end)
            wake = end;
        const timespec until {static_cast<std::time_t>(wake / 1000000),
                              static_cast<long>(wake % 1000000) * 1000};
        if (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != 0)
            break;
    }
    report_progress();
}

}  // namespace bildirim

// SPDX-License-Identifier: GPL-3.0-or-later
// What the tests of waiting on a DHT that does not answer share: a watchdog
// of the test's own that counts the pets, and a UDP port that never answers
// (a node bootstrapped to it keeps its requests queued for seconds).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace bildirim_test {

// A notify socket at `path`, made this process's watchdog (NOTIFY_SOCKET,
// WATCHDOG_USEC 200 ms, WATCHDOG_PID ours) while it lives.
class TestWatchdog {
public:
    explicit TestWatchdog(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        if (fd_ < 0 || path.size() >= sizeof address.sun_path)
            return;
        path.copy(address.sun_path, path.size());
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            return;
        ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
        ::setenv("WATCHDOG_USEC", "200000", 1);
        ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
        ready_ = true;
    }
    ~TestWatchdog()
    {
        if (ready_) {
            ::unsetenv("NOTIFY_SOCKET");
            ::unsetenv("WATCHDOG_USEC");
            ::unsetenv("WATCHDOG_PID");
        }
        if (fd_ >= 0)
            ::close(fd_);
    }
    TestWatchdog(const TestWatchdog&) = delete;
    TestWatchdog& operator=(const TestWatchdog&) = delete;

    bool ready() const { return ready_; }
    // The pets ("WATCHDOG=1") received since the last call; other messages
    // are read and not counted.
    std::size_t pets()
    {
        std::size_t count = 0;
        char message[64];
        for (ssize_t got; (got = ::recv(fd_, message, sizeof message, MSG_DONTWAIT)) > 0;)
            count += std::string(message, static_cast<std::size_t>(got)) == "WATCHDOG=1";
        return count;
    }

private:
    int fd_;
    bool ready_ = false;
};

// A UDP socket bound on 127.0.0.1 that reads nothing and answers nothing.
class SilentUdpPort {
public:
    SilentUdpPort() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~SilentUdpPort()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    SilentUdpPort(const SilentUdpPort&) = delete;
    SilentUdpPort& operator=(const SilentUdpPort&) = delete;

    // 0 when it could not be bound.
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

}  // namespace bildirim_test

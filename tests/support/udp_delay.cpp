// SPDX-License-Identifier: GPL-3.0-or-later
// A wide-area link on one machine: loaded with LD_PRELOAD into every process
// of a test network, this replaces sendto() so that each UDP datagram to an
// IPv4 or IPv6 address leaves BILDIRIM_UDP_DELAY_MS milliseconds after it
// was sent. The call returns at once, as it would on a real link; one thread
// per process sends each datagram when it is due, in the order they came.
// Other sockets (netlink, Unix, TCP) and other address families are left
// alone, and so is everything when the variable is unset or 0.
//
// Datagrams still queued when a process ends are lost, as they would be if
// a host went away. A forked child starts with an empty queue of its own.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using SendTo = ssize_t (*)(int, const void*, size_t, int, const struct sockaddr*, socklen_t);

struct Datagram {
    Clock::time_point due;
    int fd;
    int flags;
    std::vector<unsigned char> bytes;
    sockaddr_storage to;
    socklen_t to_length;
};

// One per process; a forked child gets a fresh one (the parent's sender
// thread does not exist there).
struct Line {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Datagram> queue;
    bool sender_started = false;
};

SendTo real_sendto()
{
    static const SendTo real = reinterpret_cast<SendTo>(::dlsym(RTLD_NEXT, "sendto"));
    return real;
}

Clock::duration configured_delay()
{
    static const Clock::duration delay = [] {
        const char* text = std::getenv("BILDIRIM_UDP_DELAY_MS");
        const long ms = text ? std::strtol(text, nullptr, 10) : 0;
        return std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(ms > 0 ? ms : 0));
    }();
    return delay;
}

Line* line = nullptr;
std::once_flag line_made;

void fresh_line_in_child()
{
    // The parent's line may be locked by a thread that does not exist here;
    // it is left behind, not freed.
    line = new Line;
}

Line& the_line()
{
    std::call_once(line_made, [] {
        line = new Line;
        ::pthread_atfork(nullptr, nullptr, fresh_line_in_child);
    });
    return *line;
}

// Sends every datagram when it is due; runs for the life of the process.
void send_when_due(Line* own)
{
    std::unique_lock<std::mutex> lock(own->mutex);
    for (;;) {
        if (own->queue.empty()) {
            own->wake.wait(lock);
            continue;
        }
        if (Clock::now() < own->queue.front().due) {
            own->wake.wait_until(lock, own->queue.front().due);
            continue;
        }
        Datagram datagram = std::move(own->queue.front());
        own->queue.pop_front();
        lock.unlock();
        // A socket closed meanwhile fails here: the datagram is lost.
        real_sendto()(datagram.fd, datagram.bytes.data(), datagram.bytes.size(), datagram.flags,
                      reinterpret_cast<const sockaddr*>(&datagram.to), datagram.to_length);
        lock.lock();
    }
}

bool is_udp(int fd)
{
    int type = 0;
    socklen_t length = sizeof type;
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_DGRAM;
}

}  // namespace

extern "C" ssize_t sendto(int fd, const void* buffer, size_t length, int flags, const struct sockaddr* to,
                          socklen_t to_length)
{
    const Clock::duration delay = configured_delay();
    if (delay == Clock::duration::zero() || to == nullptr ||
        (to->sa_family != AF_INET && to->sa_family != AF_INET6) || to_length > sizeof(sockaddr_storage) ||
        !is_udp(fd))
        return real_sendto()(fd, buffer, length, flags, to, to_length);

    Datagram datagram;
    datagram.due = Clock::now() + delay;
    datagram.fd = fd;
    datagram.flags = flags;
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    datagram.bytes.assign(bytes, bytes + length);
    std::memset(&datagram.to, 0, sizeof datagram.to);
    std::memcpy(&datagram.to, to, to_length);
    datagram.to_length = to_length;

    Line& own = the_line();
    std::lock_guard<std::mutex> lock(own.mutex);
    if (!own.sender_started) {
        std::thread(send_when_due, &own).detach();
        own.sender_started = true;
    }
    own.queue.push_back(std::move(datagram));
    own.wake.notify_one();
    return static_cast<ssize_t>(length);
}

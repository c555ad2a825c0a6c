// SPDX-License-Identifier: GPL-3.0-or-later
#include "private_network.h"

#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bildirim_test {

namespace {
// Moves the process into its own network namespace and raises loopback there, keeping the outcome
// in one flag that makes later calls return at once.
bool entered = false;

bool bring_loopback_up()
{
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return false;
    ifreq request {};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(sock, SIOCGIFFLAGS, &request) == 0;
    if (ok) {
        // The flags were read first, so adding these two keeps the others.
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        ok = ::ioctl(sock, SIOCSIFFLAGS, &request) == 0;
    }
    ::close(sock);
    return ok;
}
}  // namespace

bool enter_private_network()
{
    if (entered)
        return true;
    if (::unshare(CLONE_NEWNET) != 0)
        return false;
    entered = bring_loopback_up();
    return entered;
}

bool in_private_network()
{
    return entered;
}

}  // namespace bildirim_test

// SPDX-License-Identifier: GPL-3.0-or-later
// The multi-host network: hosts with addresses of their own that reach each
// other through the bridge, a DHT spread over them, and nothing left behind.
#include "host_network.h"
#include "node.h"
#include "private_network.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <set>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using bildirim_test::HostNetwork;
using namespace std::chrono_literals;

// Reads through thread-self because a network namespace belongs to a thread: the answer follows
// the calling thread as it enters and leaves hosts. Only names are kept, since the counters beside
// them change and would spoil the comparison of two calls.
std::string interfaces_here()
{
    std::ifstream dev("/proc/thread-self/net/dev");
    std::ostringstream names;
    for (std::string line; std::getline(dev, line);) {
        // The header lines of this table hold no colon, so they drop out here.
        const auto colon = line.find(':');
        if (colon != std::string::npos)
            names << line.substr(0, colon) << ' ';
    }
    return names.str();
}

// True only when waitpid fails with ECHILD. A running child gives 0 and an ended but unreaped one
// gives its pid, so both count as left.
bool no_child_left()
{
    int status = 0;
    return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

TEST(HostNetwork, NodesOnDifferentHostsExchangeValuesAndEverythingGoesAwayAfter)
{
    BILDIRIM_REQUIRE_PRIVATE_NETWORK();
    const std::string before = interfaces_here();
    {
        // Five hosts, the first three with two DHT nodes each: 3 * 2 = 6 nodes.
        HostNetwork network(5, 3, 2);  // hosts 3 and 4 run no DHT node
        EXPECT_EQ(network.hosts(), 5u);
        EXPECT_EQ(network.dht_nodes(), 6u);
        EXPECT_EQ(HostNetwork::address(3), "10.200.0.4");

        // Each node's runner lives in the host its creating thread was in.
        Kalvor::Node writer;
        // Both nodes are declared after the network, so they are destroyed before it even when a
        // failed ASSERT returns early.
        Kalvor::Node reader;
        ASSERT_TRUE(network.enter(3));
        const long long sent_before = bildirim_test::udp_datagrams_sent();
        writer.run(0, network.bootstrap_host(), "4222");
        ASSERT_TRUE(network.enter(4));
        reader.run(0, network.bootstrap_host(), "4222");

        ASSERT_TRUE(writer.put_with_id("across", Kalvor::Blob {'h', 'i'}, 7, "0", 30s));
        Kalvor::StoredValues values;
        ASSERT_TRUE(reader.get_labelled("across", "0", values, 30s));
        ASSERT_EQ(values.size(), 1u);
        EXPECT_EQ(values[0].id, 7u);
        EXPECT_TRUE(network.dht_nodes_alive());

        // Back to host 3 before counting again, as the count is compared with the one taken there.
        ASSERT_TRUE(network.enter(3));
        EXPECT_GT(bildirim_test::udp_datagrams_sent(), sent_before)
            << "the writer's host counts the datagrams it sent";
        writer.stop();
        reader.stop();
        network.stop_dht_node(5);
        EXPECT_TRUE(network.dht_nodes_alive()) << "a node stopped on purpose is not a failure";
        // The thread must be back in its starting namespace first, or the next line would list a
        // host's interfaces.
        ASSERT_TRUE(network.leave());
        EXPECT_EQ(interfaces_here(), before);
    }
    EXPECT_TRUE(no_child_left()) << "every holder and DHT node is reaped";
    EXPECT_EQ(interfaces_here(), before) << "the starting namespace gained no interface";
}

TEST(HostNetwork, GoesAwayWhenItsOwnerIsKilled)
{
    BILDIRIM_REQUIRE_PRIVATE_NETWORK();
    // Orphans of the killed owner come to us, so that we can see them end.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t owner = ::fork();
    ASSERT_GE(owner, 0);
    // The child ends through _exit on every path, so it never returns into the test runner.
    if (owner == 0) {
        ::close(report[0]);
        try {
            HostNetwork network(3, 2, 2);
            const auto pids = network.processes();
            const std::size_t bytes = pids.size() * sizeof(pid_t);
            if (::write(report[1], pids.data(), bytes) != static_cast<ssize_t>(bytes))
                ::_exit(2);
            ::close(report[1]);
            ::pause();  // until the test kills it
        } catch (...) {
        }
        ::_exit(1);
    }
    ::close(report[1]);
    std::vector<pid_t> pids(16);
    // Blocks until the owner reports. With our write end closed, an owner that fails to build its
    // network gives end of file, so got is 0 and the test fails instead of hanging.
    const ssize_t got = ::read(report[0], pids.data(), pids.size() * sizeof(pid_t));
    ::close(report[0]);
    ASSERT_GT(got, 0) << "the owner built its network";
    pids.resize(static_cast<std::size_t>(got) / sizeof(pid_t));
    // 1 + 3 + 2 * 2 = 8.
    EXPECT_EQ(pids.size(), 8u) << "bridge, 3 hosts, 4 DHT nodes";
    ::kill(owner, SIGKILL);
    int status = 0;
    // SIGKILL lets no destructor run in the owner. It is reaped by pid here, so the loop below
    // waits for its orphans alone.
    ASSERT_EQ(::waitpid(owner, &status, 0), owner);

    // Each orphan dies of its parent-death signal and is reaped here.
    std::set<pid_t> left(pids.begin(), pids.end());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
        // Gives 0 while orphans still run, hence the short sleep and the deadline.
        const pid_t done = ::waitpid(-1, &status, WNOHANG);
        if (done > 0)
            left.erase(done);
        else
            std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(left.empty()) << left.size() << " processes outlived their owner";
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(HostNetwork, RefusesImpossibleShapes)
{
    EXPECT_THROW(HostNetwork(0, 0, 1), std::runtime_error);
    EXPECT_THROW(HostNetwork(251, 1, 1), std::runtime_error);
    // Three hosts with DHT nodes cannot fit in two hosts.
    EXPECT_THROW(HostNetwork(2, 3, 1), std::runtime_error);
}

}  // namespace

// SPDX-License-Identifier: GPL-3.0-or-later
// The fixture of the suites that test our node against the DHT itself: a
// local network and two started nodes of the daemon's kind joined to it.
// A started node is costly (a 4096-bit identity), so each test gets one
// pair and no more.
#pragma once

#include "local_dht.h"
#include "node.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace bildirim_test {

class TwoNodes : public testing::Test {
protected:
    // The bootstrap node and `extra_dht_nodes` more.
    explicit TwoNodes(std::size_t extra_dht_nodes = 4) : network(extra_dht_nodes) {}

    void SetUp() override
    {
        first.run(0, "127.0.0.1", std::to_string(network.bootstrap_port()));
        second.run(0, "127.0.0.1", std::to_string(network.bootstrap_port()));
    }

    LocalDht network;
    Kalvor::Node first;
    Kalvor::Node second;
};

}  // namespace bildirim_test

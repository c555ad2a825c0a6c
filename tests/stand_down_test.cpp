// SPDX-License-Identifier: GPL-3.0-or-later
// When the daemon that kept messages alive leaves, the other holders put
// each of them again about once between them, not once each: every holder
// waits its seen window and a drawn share of the stand-down spread, and the
// first to put a name is seen by the rest before their wait ends.
//
// Real stages against a real OpenDHT network on loopback. The holders' reads
// of one round all happen before any of them publishes, as reads of daemons
// running at once would; their clocks are moved by hand, and the keeper's
// values live 15 seconds, so that the whole story fits in a test.
#include "capture.h"
#include "channel_memory.h"
#include "channel_search.h"
#include "list_pipeline.h"
#include "local_dht.h"
#include "local_network.h"
#include "node.h"
#include "publishing.h"
#include "shared_names.h"
#include "temp_dir.h"
#include "test_messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

namespace {

using namespace bildirim_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kHolders = 3;
constexpr std::size_t kMessages = 8;
constexpr std::chrono::seconds kKeeperLifetime {15};
constexpr std::chrono::seconds kStep {1};  // the hand clocks' move a round

const std::string kAnnounced = "<<<<dosya isim besleme yapıldı>>>>";

std::size_t count_of(const std::string& text, const std::string& what)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// A daemon's parts, run stage by stage in its own store.
struct Holder {
    Holder(const std::string& home, const std::string& bootstrap, Clock::time_point& clock,
           std::chrono::milliseconds spread)
        : dir(home), memory(settings(clock, spread))
    {
        reader.run(0, "127.0.0.1", bootstrap);
        writer.run(0, "127.0.0.1", bootstrap);
    }
    static bildirim::ChannelMemory::Settings settings(Clock::time_point& clock, std::chrono::milliseconds spread)
    {
        bildirim::ChannelMemory::Settings settings;
        settings.stand_down_spread = spread;
        settings.now = [&clock] { return clock; };
        return settings;
    }
    void read()
    {
        ScopedChdir in(dir);
        output += capture([&] {
                      bildirim::ag_liste_temizle();
                      std::string key = bildirim::BILDIRIM_ANAHTAR;
                      bildirim::arama(reader, key, memory);
                  }).output;
    }
    // What this round's publishing announced.
    std::string publish()
    {
        ScopedChdir in(dir);
        const std::string printed = capture([&] {
                                        bildirim::yerel_liste_olustur();
                                        bildirim::ag_mesaj_sirala();
                                        bildirim::besleme_liste_olustur();
                                        bildirim::besleme_yap(writer, memory);
                                    }).output;
        output += printed;
        return printed;
    }

    std::string dir;
    bildirim::ChannelMemory memory;
    Kalvor::Node reader;
    Kalvor::Node writer;
    std::string output;
};

// How many announcements the holders put between them, in all, once the
// keeper left: each name's holders wait out their windows in rounds of kStep.
std::size_t puts_after_the_keeper_left(std::chrono::milliseconds spread)
{
    LocalDht network(4);
    const std::string bootstrap = std::to_string(network.bootstrap_port());
    TempDir dir;
    const auto messages = random_messages(kMessages, 16, 64, 2027);
    const auto names = names_of(messages);
    auto peer = network.new_peer();
    const auto listed = [&] {
        std::size_t found = 0;
        const auto values = peer->get(bildirim::BILDIRIM_ANAHTAR, 10s);
        for (const auto& name : names)
            found += std::find(values.begin(), values.end(), name) != values.end() ? 1 : 0;
        return found;
    };

    // The keeper publishes everything; its values live kKeeperLifetime.
    Clock::time_point keeper_clock = Clock::now();
    fill_store(dir / "keeper/mesajlar", messages);
    {
        Holder keeper(dir / "keeper", bootstrap, keeper_clock, 0ms);
        keeper.writer.shorten_value_lifetime(kKeeperLifetime);
        keeper.read();
        EXPECT_EQ(count_of(keeper.publish(), kAnnounced), kMessages);
    }
    EXPECT_EQ(listed(), kMessages) << "the keeper's announcements do not stand";

    // The holders see them listed and stand down; the keeper has left.
    Clock::time_point clock = Clock::now();
    std::vector<std::unique_ptr<Holder>> holders;
    for (std::size_t h = 0; h < kHolders; ++h) {
        const std::string home = dir / ("holder" + std::to_string(h));
        fill_store(home + "/mesajlar", messages);
        holders.push_back(std::make_unique<Holder>(home, bootstrap, clock, spread));
    }
    for (auto& holder : holders) {
        holder->read();
        EXPECT_EQ(count_of(holder->publish(), kAnnounced), 0u) << "a holder published what the channel lists";
    }

    // Gone from the DHT once the keeper's lifetime is over.
    const auto gone_by = Clock::now() + kKeeperLifetime + 30s;
    while (listed() != 0 && Clock::now() < gone_by)
        std::this_thread::sleep_for(1s);
    EXPECT_EQ(listed(), 0u) << "the keeper's announcements outlived their lifetime";

    // Rounds: every holder reads, then every holder publishes, its clock a
    // step on; until the seen window and the whole spread are over.
    const auto last_round = clock + bildirim::kSeenWindow + spread + 10 * kStep;
    for (int round = 0; round < 1000 && clock < last_round; ++round) {
        clock += round < int {bildirim::kSeenReads} + 1 ? 0s : kStep;
        for (auto& holder : holders)
            holder->read();
        for (auto& holder : holders)
            holder->publish();
        // Jumps the part of the seen window in which every holder stands down.
        if (round == int {bildirim::kSeenReads})
            clock += bildirim::kSeenWindow - 5 * kStep;
    }
    std::size_t total = 0;
    for (const auto& holder : holders)
        total += count_of(holder->output, kAnnounced);
    EXPECT_EQ(listed(), kMessages) << "not every message stands again";
    return total;
}

TEST(StandDown, AfterTheKeeperLeavesItsHoldersPutEachMessageAgainAboutOnceBetweenThem)
{
    // The premise: holders whose windows end together all put every name.
    EXPECT_EQ(puts_after_the_keeper_left(0ms), kHolders * kMessages);
    // A spread of 40 steps: about one put a name, a few names twice.
    const std::size_t spread_puts = puts_after_the_keeper_left(40 * std::chrono::milliseconds(kStep));
    EXPECT_GE(spread_puts, kMessages);
    EXPECT_LE(spread_puts, kMessages + kMessages / 2);
}

}  // namespace

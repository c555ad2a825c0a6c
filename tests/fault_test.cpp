// SPDX-License-Identifier: GPL-3.0-or-later
// The real daemon under faults it meets in service: a kill at any moment, a
// store on a file system that fills up or is read-only, and the DHT going
// away and coming back. Each case runs in a process of its own, with its own
// network (and, where it mounts, its own mount) namespace.
#include "bildirim.h"
#include "local_network.h"
#include "private_network.h"
#include "small_tmpfs.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <memory>
#include <random>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace bildirim_test;
using namespace std::chrono_literals;

using Names = std::vector<std::string>;

const std::string kKeyLine = "aranan=torvek-bildirim: ";

Names sorted(Names names)
{
    std::sort(names.begin(), names.end());
    return names;
}

Names channel_names(DhtPeer& peer)
{
    return sorted(peer.get(bildirim::BILDIRIM_ANAHTAR, 20s));
}

bool contains(const Names& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool has_content(DhtPeer& peer, const Message& message)
{
    const auto found = peer.get(message.name, 20s);
    return std::find(found.begin(), found.end(), message.content) != found.end();
}

// Every announced name of `ours` must already have its content on the DHT:
// the daemon announces only after the content put succeeded.
void expect_announced_content_present(DhtPeer& peer, const std::vector<Message>& ours)
{
    const Names announced = channel_names(peer);
    std::vector<const Message*> listed;
    for (const Message& message : ours) {
        if (contains(announced, message.name))
            listed.push_back(&message);
    }
    // A few side by side: a get that touches the nodes of a daemon just
    // killed takes seconds until they are dropped. Too many at once would
    // overflow the receive buffers and lose values, hence a second look at
    // every miss.
    constexpr std::size_t kSideBySide = 8;
    for (std::size_t first = 0; first < listed.size(); first += kSideBySide) {
        std::vector<std::future<bool>> checks;
        for (std::size_t i = first; i < std::min(listed.size(), first + kSideBySide); ++i)
            checks.push_back(std::async(std::launch::async, [&peer, message = listed[i]] {
                return has_content(peer, *message) || has_content(peer, *message);
            }));
        for (std::size_t i = 0; i < checks.size(); ++i)
            EXPECT_TRUE(checks[i].get()) << listed[first + i]->name << " announced without its content";
    }
}

// --- A kill at a random moment, then a restart -------------------------------

struct KillCase {
    const char* name;
    // Messages the daemon's store starts with, and messages a peer has on the
    // channel before the daemon starts.
    std::size_t own;
    std::size_t remote;
    // The line after whose first appearance in a run the kill may come.
    const char* window;
};

const KillCase kKillCases[] = {
    {"WhileFetching", 10, 160, " Mesaj dosyası içerik oluşturulacak.\n"},
    {"WhilePublishing", 160, 10, "içerik doğrulandı-besleme yapılıyor.\n"},
};

// Waits for the first cycle of this run to print `line`; false once that
// cycle ended without it (or on time-out).
bool reaches_before_pause(const DaemonProcess& daemon, const std::string& line, std::chrono::milliseconds timeout)
{
    const std::string before = daemon.output();
    const std::size_t lines = count_occurrences(before, line);
    const std::size_t pauses = pauses_in(before);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string now = daemon.output();
        if (count_occurrences(now, line) > lines)
            return true;
        if (pauses_in(now) > pauses)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

void PrintTo(const KillCase& param, std::ostream* out)
{
    *out << param.name;
}

class KilledDaemon : public testing::TestWithParam<KillCase> {};

// Regression guard for the atomic write and the start-up clean-up: a kill
// at any moment leaves only whole, verified messages, never loses one the
// store had, and a restart removes the leftovers and converges.
TEST_P(KilledDaemon, RestartKeepsTheStoreSoundAndConverges)
{
    REQUIRE_PRIVATE_NETWORK();
    const KillCase& param = GetParam();
    // Sizes below the point (about 30 KiB) where a loopback DHT transfer
    // slows a hundredfold, so that the rounds stay short.
    const auto own = random_messages(param.own, 0, 24 * 1024, 101);
    const auto remote = random_messages(param.remote, 0, 24 * 1024, 202);

    LocalNetwork network(6);
    ASSERT_EQ(network.publish_all(remote), remote.size());
    const std::size_t d = network.prepare_daemon(own);

    std::mt19937_64 random(7);
    constexpr int kRounds = 3;
    Names had = names_of(own);
    for (int round = 0; round < kRounds; ++round) {
        // What a write cut short by a power loss leaves behind.
        const std::string stale = ".yaziliyor.kalinti" + std::to_string(round);
        write_file(network.store(d) + "/" + stale, "half a message");
        Names leftovers = temp_files(network.store(d));

        const std::size_t starts = count_occurrences(network.output_of(d), kKeyLine);
        DaemonProcess& daemon = network.start_daemon(d);
        // The key line comes after the clean-up and before the nodes start,
        // so no write of this run can have begun yet.
        ASSERT_TRUE(daemon.wait_for_output(kKeyLine, 30s, starts + 1)) << daemon.errors();
        const Names after_start = temp_files(network.store(d));
        for (const std::string& leftover : leftovers)
            EXPECT_FALSE(contains(after_start, leftover)) << leftover << " survived round " << round;

        if (!reaches_before_pause(daemon, param.window, 60s)) {
            EXPECT_GT(round, 0) << "the daemon never reached the stage: " << daemon.errors();
            break;  // nothing left to do in that stage: the kills are over
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));
        network.kill_daemon(d);

        EXPECT_EQ(mismatched_files(network.store(d)), Names {}) << "round " << round;
        EXPECT_EQ(missing_names(network.store(d), had), Names {}) << "round " << round;
        had = stored_names(network.store(d));
    }

    // After the last kill, one clean run converges both ways.
    DaemonProcess& daemon = network.start_daemon(d);
    ASSERT_TRUE(network.wait_for_stores(names_of(remote), 90s)) << daemon.errors();
    EXPECT_EQ(mismatched_files(network.store(d)), Names {});
    EXPECT_EQ(missing_names(network.store(d), had), Names {});
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    Names missing;
    do {
        const Names announced = channel_names(network.peer());
        missing.clear();
        for (const Message& message : own) {
            if (!contains(announced, message.name))
                missing.push_back(message.name);
        }
        if (missing.empty())
            break;
        std::this_thread::sleep_for(500ms);
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(missing, Names {}) << "own messages never announced";
    // A name announced before its content got out would never be put again
    // (the channel lists it), so checking once at the end covers every kill.
    expect_announced_content_present(network.peer(), own);
    network.kill_daemon(d);
    EXPECT_EQ(temp_files(network.store(d)), Names {});
}

INSTANTIATE_TEST_SUITE_P(Fault, KilledDaemon, testing::ValuesIn(kKillCases),
                         [](const testing::TestParamInfo<KillCase>& param_info) {
                             return std::string(param_info.param.name);
                         });

// --- The store's file system -----------------------------------------------------

// A tmpfs mounted over a daemon's store (made first) before it starts; the
// daemon, forked from this thread, inherits the private mount.
std::unique_ptr<SmallTmpfs> mount_store(const std::string& store, const std::string& options)
{
    ::mkdir(store.c_str(), 0755);
    return std::make_unique<SmallTmpfs>(store, options);
}

TEST(StoreFileSystem, FullStoreKeepsWhatFitsWholeAndGoesOnCycling)
{
    REQUIRE_PRIVATE_NETWORK();
    LocalNetwork network(5);
    const std::size_t d = network.prepare_daemon();
    // 64 pages: the five small messages and three of the eight big ones fit.
    const auto mount = mount_store(network.store(d), "size=256k");
    REQUIRE_MOUNTED(*mount);

    const auto small = random_messages(5, 100, 300, 11);
    const auto big = random_messages(8, 60 * 1024, 60 * 1024, 12);
    ASSERT_EQ(network.publish_all(small), small.size());
    DaemonProcess& daemon = network.start_daemon(d);
    ASSERT_TRUE(network.wait_for_stores(names_of(small), 60s)) << daemon.output() << daemon.errors();

    ASSERT_EQ(network.publish_all(big), big.size());
    // Until a cycle has met the full disk, then three more cycles.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (count_occurrences(daemon.errors(), "No space left on device") == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(network.wait_for_cycles(d, 3, 60s)) << daemon.errors();
    ASSERT_TRUE(network.daemon_alive(d));

    const std::string errors = daemon.errors();
    const Names stored = stored_names(network.store(d));
    EXPECT_EQ(mismatched_files(network.store(d)), Names {});
    EXPECT_EQ(temp_files(network.store(d)), Names {});
    EXPECT_EQ(missing_names(network.store(d), names_of(small)), Names {});
    std::size_t big_stored = 0;
    for (const Message& message : big) {
        if (contains(stored, message.name)) {
            ++big_stored;
            continue;
        }
        // Each one that did not fit is named in a clear error line.
        EXPECT_NE(errors.find("hata: " + message.name + ": message file not written: "), std::string::npos)
            << message.name << "\n" << errors;
    }
    EXPECT_GE(big_stored, 1u);
    EXPECT_LT(big_stored, big.size());
    EXPECT_EQ(stored.size(), small.size() + big_stored) << "nothing but whole messages";
    EXPECT_GE(count_occurrences(errors, "No space left on device"), 2 * (big.size() - big_stored))
        << "retried every cycle: " << errors;
}

TEST(StoreFileSystem, ReadOnlyStoreReportsErrorsAndStillPublishes)
{
    REQUIRE_PRIVATE_NETWORK();
    LocalNetwork network(5);
    const auto own = random_messages(3, 0, 4000, 21);
    const auto remote = random_messages(2, 1, 4000, 22);
    const std::size_t d = network.prepare_daemon();
    const auto mount = mount_store(network.store(d), "size=1m");
    REQUIRE_MOUNTED(*mount);
    fill_store(network.store(d), own);
    ASSERT_TRUE(mount->make_read_only());

    ASSERT_EQ(network.publish_all(remote), remote.size());
    DaemonProcess& daemon = network.start_daemon(d);
    ASSERT_TRUE(network.wait_for_cycles(d, 3, 60s)) << daemon.output() << daemon.errors();
    ASSERT_TRUE(network.daemon_alive(d));

    const std::string errors = daemon.errors();
    for (const Message& message : remote)
        EXPECT_NE(errors.find("hata: " + message.name + ": message file not written: "), std::string::npos)
            << errors;
    EXPECT_NE(errors.find("Read-only file system"), std::string::npos) << errors;
    EXPECT_EQ(sorted(stored_names(network.store(d))), sorted(names_of(own)));
    EXPECT_EQ(mismatched_files(network.store(d)), Names {});
    // Reading still works, so its own messages reach the channel.
    const Names announced = channel_names(network.peer());
    for (const Message& message : own)
        EXPECT_TRUE(contains(announced, message.name)) << message.name;
    expect_announced_content_present(network.peer(), own);
}

// --- The DHT going away and coming back ---------------------------------------------

// Regression guard: the daemon's two nodes keep each other as contacts, so
// they never look disconnected to OpenDHT; the daemon must still find its
// way back to a network that came back with new nodes.
TEST(DhtOutage, DaemonKeepsCyclingAndRecoversByItself)
{
    REQUIRE_PRIVATE_NETWORK();
    LocalNetwork network(6);
    const auto before = random_messages(1, 10, 2000, 31);
    const auto after = random_messages(1, 10, 2000, 32);
    const std::size_t d = network.add_daemon();
    ASSERT_TRUE(network.publish(before[0]));
    ASSERT_TRUE(network.wait_for_stores(names_of(before), 60s)) << network.daemon(d).output();

    network.stop_dht();
    // Operations on a vanished network end in failure after seconds each.
    ASSERT_TRUE(network.wait_for_cycles(d, 2, 100s)) << network.daemon(d).errors();
    ASSERT_TRUE(network.daemon_alive(d));

    network.start_dht();
    // A peer of another implementation, which knows only the bootstrap node.
    ASSERT_EQ(python_peer_put(network.dht().bootstrap_port(),
                              {{after[0].name, after[0].content}, {bildirim::BILDIRIM_ANAHTAR, after[0].name}}),
              2);
    EXPECT_TRUE(network.wait_for_stores(names_of(after), 100s)) << network.daemon(d).errors();
    // And the other way: the fresh network learns what the daemon holds. A
    // message it held before the outage it still takes for announced while
    // the memory of its last sighting lasts, so the proof is one that came
    // into its store only now.
    const auto added = random_messages(1, 10, 2000, 33);
    fill_store(network.store(d), added);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool announced = false;
    while (!announced && std::chrono::steady_clock::now() < deadline) {
        announced = contains(channel_names(network.peer()), added[0].name);
        if (!announced)
            std::this_thread::sleep_for(500ms);
    }
    EXPECT_TRUE(announced) << "the daemon did not publish to the new network";
    EXPECT_TRUE(network.daemon_alive(d));
    EXPECT_EQ(mismatched_files(network.store(d)), Names {});
}

}  // namespace

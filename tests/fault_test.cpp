// SPDX-License-Identifier: GPL-3.0-or-later
// The real daemon under faults it meets in service: a kill at any moment, a
// store on a file system that fills up or is read-only, and the DHT going
// away and coming back. Each case runs in a process of its own, with its own
// network (and, where it mounts, its own mount) namespace.
#include "bildirim.h"
#include "fetch_policy.h"
#include "local_network.h"
#include "message_add.h"
#include "private_network.h"
#include "small_tmpfs.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <future>
#include <memory>
#include <random>
#include <sys/stat.h>
#include <sys/statvfs.h>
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

// The channel's names once every one of `ours` is among them, or after 30 s
// (the daemon holds its own back at start by drawn shares of a few pauses).
Names channel_names_once_announced(DhtPeer& peer, const std::vector<Message>& ours)
{
    const auto all_announced = [&](const Names& names) {
        return std::all_of(ours.begin(), ours.end(), [&](const Message& m) { return contains(names, m.name); });
    };
    Names announced = channel_names(peer);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (int tries = 0; tries < 60 && !all_announced(announced) && std::chrono::steady_clock::now() < deadline;
         ++tries) {
        std::this_thread::sleep_for(500ms);
        announced = channel_names(peer);
    }
    return announced;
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

// Waits for one of the first `cycles` cycles of this run to print `line`;
// false once they ended without it (or on time-out).
bool reaches_before_pause(const DaemonProcess& daemon, const std::string& line, std::chrono::milliseconds timeout,
                          std::size_t cycles = 1)
{
    const std::string before = daemon.output();
    const std::size_t lines = count_occurrences(before, line);
    const std::size_t pauses = pauses_in(before);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string now = daemon.output();
        if (count_occurrences(now, line) > lines)
            return true;
        if (pauses_in(now) >= pauses + cycles)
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
    BILDIRIM_REQUIRE_PRIVATE_NETWORK();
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

        // What the store held at start is published at moments drawn within
        // a few pauses.
        if (!reaches_before_pause(daemon, param.window, 60s, bildirim::kStartSpreadPauses + 2)) {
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

// The free blocks and inodes of a file system, and the reserve the tests'
// daemon keeps on it (its build setting, rounded up as a share of the total).
struct Space {
    unsigned long long free_blocks = 0;
    unsigned long long free_inodes = 0;
    unsigned long long reserve_blocks = 0;
    unsigned long long reserve_inodes = 0;
    unsigned long long block_size = 0;
};

Space space_of(const std::string& path)
{
    struct statvfs info {};
    EXPECT_EQ(::statvfs(path.c_str(), &info), 0) << path;
    const unsigned long long percent = BILDIRIM_TEST_STORE_RESERVE_PERCENT;
    Space space;
    space.free_blocks = info.f_bavail;
    space.free_inodes = info.f_favail;
    space.reserve_blocks = (info.f_blocks * percent + 99) / 100;
    space.reserve_inodes = (info.f_files * percent + 99) / 100;
    space.block_size = info.f_frsize;
    return space;
}

const std::string kReserveLine = "hata: the store's file system has ";

// One line a cycle at most, saying what stopped the fetching.
std::size_t reserve_lines(const std::string& errors)
{
    return count_occurrences(errors, kReserveLine);
}

struct ReserveCase {
    const char* name;
    const char* mount_options;
    // Hidden files that leave `room_left` blocks (or inodes) above the
    // reserve, so that the flood crosses it.
    bool by_inodes;
    unsigned long long room_left;
    // Valid messages a peer announces, more than that room holds.
    std::size_t flood;
    std::size_t min_size;
    std::size_t max_size;
    // The whole working directory on the small file system, as the store
    // usually is (under /var/lib/bildirim): the list files and the node
    // cache, written after the fetches, share its inodes.
    bool whole_workdir = false;
};

void PrintTo(const ReserveCase& param, std::ostream* out)
{
    *out << param.name;
}

const ReserveCase kReserveCases[] = {
    // 2,048 blocks, a reserve of 41 (164 KiB) at 2 %; 1 MiB above it. Sizes
    // below the point where loopback transfers slow down a hundredfold.
    {"Blocks", "size=8m", false, 256, 80, 16 * 1024, 24 * 1024, false},
    // 400 inodes, a reserve of 8; 30 above it.
    {"Inodes", "size=8m,nr_inodes=400", true, 30, 60, 50, 500, false},
    // 1,000 inodes, a reserve of 20, the working directory on them too.
    {"InodesWithTheLists", "size=8m,nr_inodes=1000", true, 30, 60, 50, 500, true},
};

class StoreReserve : public testing::TestWithParam<ReserveCase> {};

// A peer floods the channel with valid messages, more than the store's file
// system holds above the daemon's reserve: the daemon fills it up to the
// reserve and no further, says so once a cycle, stops printing content,
// keeps publishing its own messages, damages nothing, and fetches the rest by
// itself once room is made.
TEST_P(StoreReserve, FloodStopsAtTheReserveAndResumesWhenRoomIsMade)
{
    BILDIRIM_REQUIRE_PRIVATE_NETWORK();
    const ReserveCase& param = GetParam();
    LocalNetwork network(5);
    const std::size_t d = network.prepare_daemon();
    const auto mount = param.whole_workdir ? std::make_unique<SmallTmpfs>(network.workdir(d), param.mount_options)
                                           : mount_store(network.store(d), param.mount_options);
    BILDIRIM_REQUIRE_MOUNTED(*mount);
    const auto own = random_messages(3, 10, 2000, 51);
    fill_store(network.store(d), own);

    // Fill up to `room_left` above the reserve with hidden files, which the
    // daemon never lists.
    std::vector<std::string> fillers;
    const Space empty = space_of(network.store(d));
    ASSERT_GT(empty.free_inodes, empty.reserve_inodes + param.room_left);
    ASSERT_GT(empty.free_blocks, empty.reserve_blocks + param.room_left);
    if (param.by_inodes) {
        for (unsigned long long i = empty.reserve_inodes + param.room_left; i < empty.free_inodes; ++i) {
            fillers.push_back(network.store(d) + "/.filler." + std::to_string(i));
            write_file(fillers.back(), "");
        }
    } else {
        fillers.push_back(network.store(d) + "/.filler");
        write_file(fillers.back(), std::string((empty.free_blocks - empty.reserve_blocks - param.room_left) *
                                                   empty.block_size,
                                               'f'));
    }
    const Space before = space_of(network.store(d));
    ASSERT_EQ(param.by_inodes ? before.free_inodes - before.reserve_inodes
                              : before.free_blocks - before.reserve_blocks,
              param.room_left);

    const auto flood = random_messages(param.flood, param.min_size, param.max_size, 52);
    ASSERT_EQ(network.publish_all(flood), flood.size());
    DaemonProcess& daemon = network.start_daemon(d);

    // Until a whole cycle fetched nothing, watching the free space all along.
    unsigned long long least_blocks = before.free_blocks;
    unsigned long long least_inodes = before.free_inodes;
    const auto watch = [&] {
        const Space now = space_of(network.store(d));
        least_blocks = std::min(least_blocks, now.free_blocks);
        least_inodes = std::min(least_inodes, now.free_inodes);
    };
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (daemon.errors().find(": fetching nothing\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        watch();
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(daemon.errors().find(": fetching nothing\n"), std::string::npos)
        << daemon.errors() << cycles_in(daemon.output()) << " cycles";
    const std::size_t printed = daemon.output().size();
    const auto polling_deadline = std::chrono::steady_clock::now() + 60s;
    const std::size_t pauses = pauses_in(daemon.output());
    while (pauses_in(daemon.output()) < pauses + 2 && std::chrono::steady_clock::now() < polling_deadline) {
        watch();
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GE(pauses_in(daemon.output()), pauses + 2) << daemon.errors();
    watch();

    // Never below the reserve, whole cycles with their list files and node
    // cache written included; filled up to it, within one message. Beside
    // the lists, the room of the node cache's temporary file may stay free
    // (unless the cache was first written in the cycle that filled it).
    const Space full = space_of(network.store(d));
    EXPECT_GE(least_blocks, full.reserve_blocks);
    EXPECT_GE(least_inodes, full.reserve_inodes);
    if (param.by_inodes && param.whole_workdir)
        EXPECT_LE(full.free_inodes, full.reserve_inodes + 1);
    else if (param.by_inodes)
        EXPECT_EQ(full.free_inodes, full.reserve_inodes);
    else
        EXPECT_LT(full.free_blocks, full.reserve_blocks + (bildirim::kMaxMessageSize / full.block_size + 2));

    // Each line gives the free space and the reserve; one a cycle at most.
    const std::string errors = daemon.errors();
    EXPECT_LE(reserve_lines(errors), cycles_in(daemon.output())) << errors;
    EXPECT_GE(reserve_lines(errors), 3u) << errors;
    EXPECT_NE(errors.find(kReserveLine), std::string::npos);
    EXPECT_NE(errors.find(", the reserve is "), std::string::npos) << errors;
    EXPECT_EQ(count_occurrences(errors, "hata:"), reserve_lines(errors)) << errors;
    // No content fetched or printed since: the roll-call only.
    const std::string since = daemon.output().substr(printed);
    EXPECT_EQ(since.find(" Mesaj dosyası içerik oluşturulacak.\n"), std::string::npos) << since;
    std::size_t stored_flood = 0;
    const Names stored = stored_names(network.store(d));
    for (const Message& message : flood) {
        if (contains(stored, message.name))
            ++stored_flood;
        else
            EXPECT_NE(since.find("bulunan_mesaj_anahtarlar:" + message.name + "\n"), std::string::npos);
    }
    EXPECT_GT(stored_flood, 0u);
    EXPECT_LT(stored_flood, flood.size());

    // Nothing stored is damaged, and the daemon's own messages are published.
    EXPECT_EQ(mismatched_files(network.store(d)), Names {});
    EXPECT_EQ(temp_files(network.store(d)), Names {});
    EXPECT_EQ(missing_names(network.store(d), names_of(own)), Names {});
    EXPECT_EQ(stored.size(), own.size() + stored_flood) << "nothing but whole messages";
    // Our own were held back at start by drawn shares of a few pauses: they
    // may come in the cycles after.
    const Names announced = channel_names_once_announced(network.peer(), own);
    for (const Message& message : own)
        EXPECT_TRUE(contains(announced, message.name)) << message.name;
    expect_announced_content_present(network.peer(), own);

    // Room made: the rest comes by itself.
    for (const std::string& filler : fillers)
        ASSERT_EQ(::unlink(filler.c_str()), 0) << filler;
    EXPECT_TRUE(network.wait_for_stores(names_of(flood), 90s)) << daemon.errors();
    EXPECT_EQ(mismatched_files(network.store(d)), Names {});
    EXPECT_TRUE(network.daemon_alive(d));
}

INSTANTIATE_TEST_SUITE_P(StoreFileSystem, StoreReserve, testing::ValuesIn(kReserveCases),
                         [](const testing::TestParamInfo<ReserveCase>& param_info) {
                             return std::string(param_info.param.name);
                         });

// The cycles (1, 2, ...) among the first `cycles` in which a name whose every
// write fails is fetched, by the back-off's rule.
std::vector<std::size_t> fetching_cycles(std::size_t cycles)
{
    std::vector<std::size_t> fetched;
    unsigned skip = 0;
    for (std::size_t cycle = 1; cycle <= cycles; cycle += skip + 1) {
        fetched.push_back(cycle);
        skip = skip == 0 ? bildirim::kFirstSkip : std::min(2 * skip, bildirim::kMaxSkip);
    }
    return fetched;
}

// The output of each whole cycle (from its first line to its pause line).
std::vector<std::string> whole_cycles(const std::string& output)
{
    const std::string first = "aranan hash:torvek-bildirim\n";
    std::vector<std::string> cycles;
    for (std::size_t at = output.find(first); at != std::string::npos;) {
        const std::size_t next = output.find(first, at + first.size());
        const std::string cycle = output.substr(at, next == std::string::npos ? std::string::npos : next - at);
        if (pauses_in(cycle) == 1)
            cycles.push_back(cycle);
        at = next;
    }
    return cycles;
}

TEST(StoreFileSystem, ReadOnlyStoreReportsErrorsBacksOffAndStillPublishes)
{
    BILDIRIM_REQUIRE_PRIVATE_NETWORK();
    LocalNetwork network(5);
    const auto own = random_messages(3, 0, 4000, 21);
    const auto remote = random_messages(2, 1, 4000, 22);
    const std::size_t d = network.prepare_daemon();
    const auto mount = mount_store(network.store(d), "size=1m");
    BILDIRIM_REQUIRE_MOUNTED(*mount);
    fill_store(network.store(d), own);
    ASSERT_TRUE(mount->make_read_only());

    ASSERT_EQ(network.publish_all(remote), remote.size());
    DaemonProcess& daemon = network.start_daemon(d);
    constexpr std::size_t kCycles = 7;
    ASSERT_TRUE(network.wait_for_cycles(d, kCycles, 90s)) << daemon.output() << daemon.errors();
    ASSERT_TRUE(network.daemon_alive(d));
    network.kill_daemon(d);

    const std::string errors = daemon.errors();
    EXPECT_NE(errors.find("Read-only file system"), std::string::npos) << errors;
    EXPECT_EQ(sorted(stored_names(network.store(d))), sorted(names_of(own)));
    EXPECT_EQ(mismatched_files(network.store(d)), Names {});
    // A message that could not be written is fetched again only after
    // growing intervals, each time with its error line; in the cycles
    // between, the roll-call lists it and nothing else is printed of it.
    const std::vector<std::string> cycles = whole_cycles(daemon.output());
    ASSERT_GE(cycles.size(), kCycles);
    const std::vector<std::size_t> expected = fetching_cycles(cycles.size());
    for (const Message& message : remote) {
        std::vector<std::size_t> fetched;
        for (std::size_t c = 0; c < cycles.size(); ++c) {
            EXPECT_NE(cycles[c].find("bulunan_mesaj_anahtarlar:" + message.name + "\n"), std::string::npos)
                << "cycle " << c + 1;
            if (cycles[c].find(message.name + " Mesaj dosyası içerik oluşturulacak.\n") != std::string::npos)
                fetched.push_back(c + 1);
        }
        EXPECT_EQ(fetched, expected) << message.name;
        EXPECT_GE(count_occurrences(errors, "hata: " + message.name + ": message file not written: "),
                  expected.size())
            << errors;
        EXPECT_LE(count_occurrences(errors, "hata: " + message.name + ": message file not written: "),
                  expected.size() + 1)
            << "the cycle the daemon was stopped in may have fetched it once more";
    }
    // Reading still works, so its own messages reach the channel.
    // Our own were held back at start by drawn shares of a few pauses: they
    // may come in the cycles after.
    const Names announced = channel_names_once_announced(network.peer(), own);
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
    BILDIRIM_REQUIRE_PRIVATE_NETWORK();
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
    // Out for long enough that OpenDHT's own retries of the bootstrap host,
    // whose intervals double, are more than a minute apart by now.
    std::this_thread::sleep_for(100s);

    network.start_dht();
    const auto returned = std::chrono::steady_clock::now();
    const std::size_t pauses_back = pauses_in(network.output_of(d));
    // A peer of another implementation, which knows only the bootstrap node.
    ASSERT_EQ(python_peer_put(network.dht().bootstrap_port(),
                              {{after[0].name, after[0].content}, {bildirim::BILDIRIM_ANAHTAR, after[0].name}}),
              2);
    const auto last_lines = [&] {
        const std::string output = network.output_of(d);
        return output.substr(output.size() - std::min<std::size_t>(output.size(), 6000));
    };
    EXPECT_TRUE(network.wait_for_stores(names_of(after), 100s))
        << network.daemon(d).errors() << "the last lines:\n" << last_lines();
    // Back within a few cycles (left to OpenDHT: tens of cycles, or never).
    // Counted in cycles, which a loaded machine stretches alike.
    const std::size_t cycles_back = pauses_in(network.output_of(d)) - pauses_back;
    std::cout << "held " << std::chrono::duration<double>(std::chrono::steady_clock::now() - returned).count()
              << " s, " << cycles_back << " cycles after the network's return\n";
    EXPECT_LE(cycles_back, 6u) << network.daemon(d).errors();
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

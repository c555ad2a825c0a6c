// SPDX-License-Identifier: GPL-3.0-or-later
// Two real daemons on one local DHT, end to end: each publishes what it has,
// fetches what the other announced, and both stores end up the same.
#include "bildirim.h"
#include "daemon_process.h"
#include "local_dht.h"
#include "printed_lines.h"
#include "private_network.h"
#include "crypto/sha2.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace bildirim_test;
using namespace std::chrono_literals;

using Store = std::map<std::string, std::string>;  // file name -> bytes

Store read_store(const std::string& dir)
{
    Store store;
    for (const auto& name : list_dir(dir))
        store[name] = read_file(dir + "/" + name);
    return store;
}

bool holds_all(const std::string& dir, const Store& wanted)
{
    for (const auto& [name, content] : wanted) {
        struct stat info {};
        const std::string path = dir + "/" + name;
        if (::stat(path.c_str(), &info) != 0 || static_cast<std::size_t>(info.st_size) != content.size())
            return false;
    }
    return true;
}

Store genuine(std::initializer_list<std::string> contents)
{
    Store store;
    for (const auto& content : contents)
        store[sha256(content)] = content;
    return store;
}

TEST(TwoDaemons, StoresConvergeOnTheUnionOfVerifiedMessages)
{
    BILDIRIM_REQUIRE_PRIVATE_NETWORK();
    LocalDht network(4);
    TempDir dir;

    const Store first_own = genuine({"", "hello from the first daemon\n", "ünicode and\nlines\n"});
    const Store second_own = genuine({std::string("zero\0bytes\0inside\n", 18), "from the second daemon",
                                      std::string(3000, 'x')});
    // A file that does not hash to its name: kept where it is, never announced.
    const std::string forged_name = sha256("what the name promises");
    const std::string forged_content = "something else entirely";

    Store everything = first_own;
    everything.insert(second_own.begin(), second_own.end());
    ASSERT_EQ(everything.size(), first_own.size() + second_own.size());

    const std::string first_dir = dir / "first";
    const std::string second_dir = dir / "second";
    for (const auto* work : {&first_dir, &second_dir}) {
        ASSERT_EQ(::mkdir(work->c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((*work + "/mesajlar").c_str(), 0755), 0);
    }
    for (const auto& [name, content] : first_own)
        write_file(first_dir + "/mesajlar/" + name, content);
    for (const auto& [name, content] : second_own)
        write_file(second_dir + "/mesajlar/" + name, content);
    write_file(second_dir + "/mesajlar/" + forged_name, forged_content);

    // Anyone may put anything under a message key: forged candidates, put
    // before the real one, must not reach the store that fetches it.
    const std::string target = sha256("from the second daemon");
    std::vector<std::string> forgeries;
    auto peer = network.new_peer();
    for (int i = 0; i < 5; ++i) {
        forgeries.push_back("forged candidate " + std::to_string(i));
        ASSERT_TRUE(peer->put(target, forgeries.back()));
    }

    DaemonProcess first(loopback_daemon_path(), first_dir);
    DaemonProcess second(loopback_daemon_path(), second_dir);

    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline &&
           !(holds_all(first_dir + "/mesajlar", everything) && holds_all(second_dir + "/mesajlar", everything)))
        std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(holds_all(first_dir + "/mesajlar", everything)) << first.output() << first.errors();
    ASSERT_TRUE(holds_all(second_dir + "/mesajlar", everything)) << second.output() << second.errors();

    // Two more full cycles each: nothing more is fetched or announced.
    const std::string pause_line = " sn uyuyor....................\n";
    const auto first_cycles = count_occurrences(first.output(), pause_line);
    const auto second_cycles = count_occurrences(second.output(), pause_line);
    ASSERT_TRUE(first.wait_for_output(pause_line, 60s, first_cycles + 2)) << first.output();
    ASSERT_TRUE(second.wait_for_output(pause_line, 60s, second_cycles + 2)) << second.output();

    std::vector<std::string> expected_channel;
    for (const auto& entry : everything)
        expected_channel.push_back(entry.first);
    auto channel = peer->get(bildirim::BILDIRIM_ANAHTAR);
    std::sort(channel.begin(), channel.end());
    EXPECT_EQ(channel, expected_channel) << "each verified message announced once, the forged one never";
    for (const auto& [name, content] : everything) {
        auto values = peer->get(name);
        std::sort(values.begin(), values.end());
        std::vector<std::string> expected {content};
        if (name == target)
            expected.insert(expected.end(), forgeries.begin(), forgeries.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(values, expected) << name;
    }
    EXPECT_EQ(peer->get(forged_name), std::vector<std::string> {});
    // The forged file is refused once its daemon's hold-back at start is
    // over (a drawn share of up to kStartSpreadPauses pauses), which a fast
    // convergence can outrun.
    EXPECT_TRUE(second.wait_for_output(publish_mismatch(forged_name), 60s)) << second.output();

    const std::string first_output = first.output();
    const std::string second_output = second.output();
    first.kill_and_wait();
    second.kill_and_wait();

    // Every file hashes to its name, and no temporary file is left behind.
    EXPECT_EQ(read_store(first_dir + "/mesajlar"), everything);
    Store second_expected = everything;
    second_expected[forged_name] = forged_content;
    EXPECT_EQ(read_store(second_dir + "/mesajlar"), second_expected);
    for (const auto& [name, content] : read_store(first_dir + "/mesajlar"))
        EXPECT_EQ(sha256(content), name);

    for (const auto* daemon : {&first, &second}) {
        EXPECT_EQ(daemon->errors().find("hata:"), std::string::npos) << daemon->errors();
        EXPECT_EQ(daemon->errors().find(Kalvor::kDhtErrorLine), std::string::npos) << daemon->errors();
    }
    // Each daemon fetched exactly the other's messages, each once.
    for (const auto& [name, content] : second_own)
        EXPECT_EQ(count_occurrences(first_output, fetching(name)), 1u) << name;
    for (const auto& [name, content] : first_own)
        EXPECT_EQ(count_occurrences(second_output, fetching(name)), 1u) << name;
    // Refused in every cycle that reached publishing (the last may not have)
    // once its hold-back at start was over (a drawn share of a few pauses).
    const auto refused = count_occurrences(second_output, publish_mismatch(forged_name));
    EXPECT_GE(refused + bildirim::kStartSpreadPauses + 1, count_occurrences(second_output, pause_line));
    EXPECT_GE(refused, 1u);
    EXPECT_LE(refused, count_occurrences(second_output, "aranan hash:torvek-bildirim\n"));
}

}  // namespace

// SPDX-License-Identifier: GPL-3.0-or-later
// The real daemon receiving from a peer that is not ours at all: a
// python3-opendht program publishes a message and a forgery on the local
// network, the daemon stores the one and refuses the other.
#include "daemon_process.h"
#include "local_dht.h"
#include "printed_lines.h"
#include "private_network.h"
#include "crypto/sha2.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

using namespace bildirim_test;
using namespace std::string_literals;
using namespace std::chrono_literals;

const std::string kSleepLine = " sn uyuyor....................\n";

// Puts each content under its name's key, then the name on the channel,
// with its own OpenDHT runner; exits 0 only when every put succeeded.
const char* const kPublisher = R"(import sys
import opendht
r = opendht.DhtRunner()
r.run(port=0, ipv4="127.0.0.1")
r.bootstrap("127.0.0.1", "4222")
ok = True
args = sys.argv[1:]
for name, content in zip(args[0::2], args[1::2]):
    ok = r.put(opendht.InfoHash.get(name), opendht.Value(bytes.fromhex(content))) and ok
    ok = r.put(opendht.InfoHash.get("torvek-bildirim"), opendht.Value(name.encode())) and ok
r.join()
sys.exit(0 if ok else 1)
)";

std::string hex(const std::string& bytes)
{
    std::string out;
    char digits[3];
    for (const unsigned char c : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", c);
        out += digits;
    }
    return out;
}

// Runs the publisher under a time limit; its exit status (-1: did not end normally).
int publish_with_python(const TempDir& dir, const std::vector<std::pair<std::string, std::string>>& messages)
{
    const std::string script = dir / "publish.py";
    write_file(script, kPublisher);
    std::string command = "timeout 60 /usr/bin/python3 " + script;
    for (const auto& [name, content] : messages)
        command += " " + name + " " + hex(content);
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Receiving, DaemonStoresAPeersMessageAndRefusesAForgery)
{
    BILDIRIM_REQUIRE_PRIVATE_NETWORK();
    LocalDht network(4);
    TempDir dir;
    const std::string work = dir / "work";
    ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
    DaemonProcess daemon(loopback_daemon_path(), work);
    // One cycle on the empty channel first: the daemon's nodes are up.
    ASSERT_TRUE(daemon.wait_for_output(kSleepLine, 60s)) << daemon.output() << daemon.errors();

    const std::string content = "from python\0\r\nwith zero bytes\n\xff"s;
    const std::string name = sha256(content);
    const std::string forged_name = sha256("the content the forger does not have");
    const std::string forged = "forged bytes";
    ASSERT_EQ(publish_with_python(dir, {{name, content}, {forged_name, forged}}), 0);

    const std::string stored = fetched(name, content);
    const std::string refused = fetch_mismatch(forged_name);
    ASSERT_TRUE(daemon.wait_for_output(stored, 60s)) << daemon.output() << daemon.errors();
    ASSERT_TRUE(daemon.wait_for_output(refused, 60s)) << daemon.output() << daemon.errors();
    // Let the cycle in progress and the whole next one end, publishing included.
    const std::size_t cycles = count_occurrences(daemon.output(), "aranan hash:torvek-bildirim\n");
    ASSERT_TRUE(daemon.wait_for_output(kSleepLine, 60s, cycles + 1)) << daemon.output() << daemon.errors();

    const std::string output = daemon.output();
    EXPECT_EQ(count_occurrences(output, stored), 1u) << "fetched again though present:\n" << output;
    EXPECT_NE(output.find(present(name)), std::string::npos) << output;
    // A name with only a forgery behind it is not tried every cycle
    // (fetch_backoff.h); each time it is, the forgery is refused.
    EXPECT_GE(count_occurrences(output, refused), 1u) << output;
    EXPECT_EQ(count_occurrences(output, refused),
              count_occurrences(output, forged_name + " Mesaj dosyası içerik oluşturulacak.\n"))
        << "the forgery is refused whenever it is tried:\n" << output;

    EXPECT_EQ(list_dir(work + "/mesajlar"), std::vector<std::string> {name});
    EXPECT_EQ(read_file(work + "/mesajlar/" + name), content);
    EXPECT_EQ(daemon.errors().find("hata:"), std::string::npos) << daemon.errors();
    EXPECT_EQ(daemon.errors().find("err.."), std::string::npos) << daemon.errors();

    // The daemon announced nothing of its own: it had nothing the channel
    // lacked, and it never spreads the forgery.
    auto peer = network.new_peer();
    auto channel = peer->get("torvek-bildirim");
    std::sort(channel.begin(), channel.end());
    auto expected = std::vector<std::string> {name, forged_name};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(channel, expected);
    EXPECT_EQ(peer->get(forged_name), std::vector<std::string> {forged});
    // The peer's copy, under an id of its own; and ours under the name's id
    // when the content check's turn for it came (it reads only that id).
    const auto copies = peer->get(name);
    EXPECT_GE(copies.size(), 1u);
    EXPECT_LE(copies.size(), 2u);
    for (const std::string& copy : copies)
        EXPECT_EQ(copy, content);
}

}  // namespace

// SPDX-License-Identifier: GPL-3.0-or-later
// The real daemon on a channel where a hostile peer writes whatever it likes:
// names that are no names, names built to reach a shell or another
// directory, values larger than any message, and forged contents under real
// names. The daemon must survive it, keep every byte it writes inside its
// store, store only verified content, and still receive the real messages.
#include "bildirim.h"
#include "local_network.h"
#include "private_network.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace bildirim_test;
using namespace std::chrono_literals;

using Names = std::vector<std::string>;
using Items = std::vector<std::pair<std::string, std::string>>;

Names sorted(Names names)
{
    std::sort(names.begin(), names.end());
    return names;
}

// The output lines that mention `name`, for a failure message.
std::string lines_about(const std::string& output, const std::string& name)
{
    std::string about;
    for (std::size_t at = output.find(name); at != std::string::npos; at = output.find(name, at + 1)) {
        const std::size_t begin = output.rfind('\n', at) + 1;  // npos + 1 == 0
        about += output.substr(begin, output.find('\n', at) - begin) + "\n";
    }
    return about;
}

// Announcements that are not message names. Those holding "pwned" would
// create a file of that name if any of them ever reached a shell.
const Names& hostile_names()
{
    static const Names names = {
        "",
        ".",
        "..",
        "a/b",
        "../x",
        "../../../../tmp/escaped",
        "/etc/passwd",
        "mesajlar",
        ".yaziliyor.XXXXXX",
        std::string("\0", 1),
        std::string("abc\0def", 7),
        std::string(64, '\0'),
        "line\nfeed",
        "\n",
        "trailing\n",
        "\r\n",
        "\t",
        " ",
        "-rf",
        "--help",
        "*",
        "~",
        "$HOME",
        "$(touch pwned)",
        "; touch pwned",
        "`touch pwned`",
        "`id`",
        "|x",
        "| touch pwned",
        "&& touch pwned",
        "> pwned",
        "' ; touch pwned ; '",
        "\" ; touch pwned ; \"",
        "a\n$(touch pwned)\nb",
        std::string(255, 'a'),
        std::string(256, 'b'),
        std::string(4096, 'c'),
        std::string(60 * 1024, 'd'),
        std::string(63, 'e'),
        std::string(65, 'f'),
        std::string(64, 'G'),
        "\xff\xfe\xfd",
    };
    return names;
}

TEST(HostilePeer, FloodOfBadNamesAndForgedContentsChangesNothingButTheRealMessages)
{
    REQUIRE_PRIVATE_NETWORK();
    ASSERT_TRUE(python_opendht_available()) << "python3-opendht is a test dependency";
    LocalNetwork network(6);

    // The honest part of the channel, including content that looks like a
    // list or a command line.
    std::vector<Message> real = random_messages(3, 0, 60 * 1024, 41);
    real.push_back(message_of("a\nb\n$(touch pwned)\n; touch pwned\n"));
    real.push_back(message_of(std::string("zero\0bytes\0", 11)));
    // A name whose true content never enters the DHT: only forgeries do.
    const Message withheld = message_of("the content nobody will ever put");

    Items flood;
    for (const std::string& name : hostile_names())
        flood.emplace_back(bildirim::BILDIRIM_ANAHTAR, name);
    // A flood of plausible names with nothing behind them.
    for (const Message& ghost : random_messages(150, 1, 64, 43))
        flood.emplace_back(bildirim::BILDIRIM_ANAHTAR, ghost.name);
    // The largest value the DHT accepts, as an announcement.
    flood.emplace_back(bildirim::BILDIRIM_ANAHTAR, std::string(65530, 'x'));
    // Forged contents under real names, before the real contents exist.
    for (const Message& message : real) {
        flood.emplace_back(message.name, "forged");
        flood.emplace_back(message.name, message.content + "x");
        flood.emplace_back(message.name, std::string(65530, 'y'));
    }
    flood.emplace_back(withheld.name, "forged");
    flood.emplace_back(withheld.name, withheld.content + " (almost)");
    flood.emplace_back(bildirim::BILDIRIM_ANAHTAR, withheld.name);
    // The hostile peer is another implementation; it leaves once done.
    ASSERT_GE(python_peer_put(network.dht().bootstrap_port(), flood, 90s), static_cast<long>(flood.size() - 5));
    // A value over the DHT's limit stays with the peer that tried to put it
    // (and may be served from there); it is not waited for.
    network.peer().put(bildirim::BILDIRIM_ANAHTAR, std::string(70000, 'z'), 100ms);

    const std::size_t d = network.add_daemon();
    ASSERT_EQ(network.publish_all(real), real.size());
    DaemonProcess& daemon = network.daemon(d);
    EXPECT_TRUE(network.wait_for_stores(names_of(real), 90s)) << daemon.errors();
    ASSERT_TRUE(network.wait_for_cycles(d, 2, 90s)) << daemon.errors();
    ASSERT_TRUE(network.daemon_alive(d)) << daemon.errors();

    // The flood did reach the daemon: its usable names are read like any.
    const std::string output = daemon.output();
    EXPECT_NE(output.find("bulunan_mesaj_anahtarlar:$(touch pwned)\n"), std::string::npos);
    EXPECT_NE(output.find("bulunan_mesaj_anahtarlar:" + std::string(60 * 1024, 'd') + "\n"), std::string::npos);
    EXPECT_EQ(output.find(std::string("abc\0def", 7)), std::string::npos) << "a name with a zero byte was used";

    // Forgeries are seen and refused, not merely missed.
    EXPECT_TRUE(daemon.wait_for_output(withheld.name + " içerik uyumsuz\n", 60s))
        << lines_about(daemon.output(), withheld.name);
    EXPECT_EQ(daemon.errors().find("hata:"), std::string::npos) << daemon.errors();

    // Still cycling after all of it; stopped in the pause that follows a
    // cycle, so that every file stands as a whole cycle left it.
    ASSERT_TRUE(network.wait_for_cycles(d, 1, 60s));
    network.kill_daemon(d);

    // Only verified real messages are stored.
    EXPECT_EQ(sorted(stored_names(network.store(d))), sorted(names_of(real)));
    EXPECT_EQ(mismatched_files(network.store(d)), Names {});
    EXPECT_EQ(temp_files(network.store(d)), Names {});

    // Nothing was written outside the store but the daemon's own lists.
    const Names expected_workdir = {"ag.liste", "ag.liste.sirali", "besleme.liste", "bildirim.kilit",
                                    "mesajlar", "yerel.liste", "yerel.liste.sirali"};
    EXPECT_EQ(list_dir(network.workdir(d)), expected_workdir);
    EXPECT_EQ(list_dir(network.root()), (Names {"daemon-0", "daemon-0.stderr", "daemon-0.stdout"}));
    EXPECT_EQ(find_named(network.root(), "pwned"), Names {});
    EXPECT_EQ(find_named(network.root(), "escaped"), Names {});
    // Wherever a shell started by the daemon could have put it.
    for (const char* path : {"pwned", "/pwned", "/tmp/pwned", "/tmp/escaped"})
        EXPECT_FALSE(file_exists(path)) << path;

    // The network list is plain data: every real name on a line of its own,
    // no name with a zero byte.
    const std::string network_list = read_file(network.workdir(d) + "/ag.liste");
    for (const Message& message : real)
        EXPECT_NE(network_list.find(message.name + "\n"), std::string::npos);
    EXPECT_EQ(network_list.find(std::string("\0", 1)), std::string::npos);
}

}  // namespace

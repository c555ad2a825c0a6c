// SPDX-License-Identifier: GPL-3.0-or-later
// The real daemon on a channel where a hostile peer writes whatever it likes:
// names that are no names, names built to reach a shell or another
// directory, values larger than any message, and forged contents under real
// names. The daemon must survive it, keep every byte it writes inside its
// store, store only verified content, and still receive the real messages.
#include "bildirim.h"
#include "channel_search.h"
#include "crypto/sha2.h"
#include "local_network.h"
#include "message_store.h"
#include "node.h"
#include "private_network.h"
#include "put_sequence.h"
#include "temp_dir.h"
#include "test_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace {

using namespace bildirim_test;
using namespace std::chrono_literals;

using Names = std::vector<std::string>;
using Items = std::vector<std::pair<std::string, std::string>>;

Names lines_of(const std::string& text)
{
    Names lines;
    std::size_t begin = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', begin)) {
        lines.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    if (begin < text.size())
        lines.push_back(text.substr(begin));
    return lines;
}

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
    BILDIRIM_REQUIRE_PRIVATE_NETWORK();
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

    // The flood did reach the daemon, and none of it that is no message
    // name was printed: it was dropped, and said so on standard error.
    const std::string output = daemon.output();
    for (const std::string& name : hostile_names())
        EXPECT_EQ(output.find("bulunan_mesaj_anahtarlar:" + name + "\n"), std::string::npos) << printable(name);
    EXPECT_EQ(output.find(std::string(300, 'd')), std::string::npos);
    EXPECT_EQ(output.find(std::string("abc\0def", 7)), std::string::npos) << "a name with a zero byte was used";

    // Forgeries are seen and refused, not merely missed.
    EXPECT_TRUE(daemon.wait_for_output(withheld.name + " içerik uyumsuz\n", 60s))
        << lines_about(daemon.output(), withheld.name);
    // Standard error holds the drop lines, at most one a cycle, and nothing else.
    const Names error_lines = lines_of(daemon.errors());
    EXPECT_GE(error_lines.size(), 1u);
    EXPECT_LE(error_lines.size(), cycles_in(daemon.output()));
    for (const std::string& line : error_lines)
        EXPECT_EQ(line.rfind("hata: dropped ", 0), 0u) << printable(line);

    // Still cycling after all of it; stopped in the pause that follows a
    // cycle, so that every file stands as a whole cycle left it.
    ASSERT_TRUE(network.wait_for_cycles(d, 1, 60s));
    network.kill_daemon(d);

    // Only verified real messages are stored.
    EXPECT_EQ(sorted(stored_names(network.store(d))), sorted(names_of(real)));
    EXPECT_EQ(mismatched_files(network.store(d)), Names {});
    EXPECT_EQ(temp_files(network.store(d)), Names {});

    // Nothing was written outside the store but the daemon's own lists.
    const Names expected_workdir = {"ag.liste",       "ag.liste.sirali", "besleme.liste",     "bildirim.dugumler",
                                    "bildirim.kilit", "mesajlar",        "yerel.liste",       "yerel.liste.sirali"};
    EXPECT_EQ(list_dir(network.workdir(d)), expected_workdir);
    EXPECT_EQ(list_dir(network.root()), (Names {"daemon-0", "daemon-0.stderr", "daemon-0.stdout"}));
    EXPECT_EQ(find_named(network.root(), "pwned"), Names {});
    EXPECT_EQ(find_named(network.root(), "escaped"), Names {});
    // Wherever a shell started by the daemon could have put it.
    for (const char* path : {"pwned", "/pwned", "/tmp/pwned", "/tmp/escaped"})
        EXPECT_FALSE(file_exists(path)) << path;

    // The list files are plain data: every real name on a line of its own,
    // and no line that is not a message name.
    const std::string network_list = read_file(network.workdir(d) + "/ag.liste");
    for (const Message& message : real)
        EXPECT_NE(network_list.find(message.name + "\n"), std::string::npos);
    for (const char* list : {"ag.liste", "besleme.liste"})
        for (const std::string& line : lines_of(read_file(network.workdir(d) + "/" + list)))
            EXPECT_TRUE(bildirim::is_message_name(line)) << list << ": " << printable(line);
}

// --- Receiving, pass by pass, against a hostile channel ----------------------

const std::string kListed = "bulunan_mesaj_anahtarlar:";
const std::string kFetching = " Mesaj dosyası içerik oluşturulacak.\n";
const std::string kNotFound = " içerik arama bulunamadı!\n";
const std::string kMismatch = " içerik uyumsuz\n";

// A stranger takes the ids under which the daemon is about to put three
// messages, from an address of its own, and fills the daemon's node past
// its limit from another. OpenDHT 2.4 then loops for ever in that node's
// thread (see the node's own test): the daemon says so in one line and ends
// as a failure, with nothing cut short, so that systemd starts it again.
TEST(HostilePeer, ADaemonWhoseNodeAStrangerSendsIntoOpenDhtsEndlessLoopEndsAsAFailure)
{
    BILDIRIM_REQUIRE_PRIVATE_NETWORK();
    LocalNetwork network(5);
    const std::size_t d = network.add_daemon();
    DaemonProcess& daemon = network.daemon(d);
    ASSERT_TRUE(network.wait_for_cycles(d, 1, 60s)) << daemon.errors();

    const std::vector<Message> messages = random_messages(3, 100, 4000, 61);
    auto squatter = network.dht().new_peer("127.0.0.2");
    // Time to meet the daemon's two nodes as well; whether its puts went
    // over the stranger's values is what counts, and is checked below.
    static_cast<void>(squatter->wait_for_nodes(7, 20s));
    for (const Message& message : messages) {
        ASSERT_TRUE(squatter->put_with_id(bildirim::BILDIRIM_ANAHTAR, "x", Kalvor::value_id_of(message.name)));
        ASSERT_TRUE(squatter->put_with_id(message.name, "x", Kalvor::value_id_of(message.name)));
    }
    // Into the store whole, as a writer of ours would.
    for (const Message& message : messages) {
        const std::string aside = network.root() + "/" + message.name;
        write_file(aside, message.content);
        std::filesystem::rename(aside, network.store(d) + "/" + message.name);
    }
    // It put over them: its read-back finds the stranger's values.
    const auto met_the_squatter = [&] {
        const std::string errors = daemon.errors();
        return std::any_of(messages.begin(), messages.end(), [&](const Message& message) {
            return errors.find(bildirim::taken_id_line(message.name, message.name)) != std::string::npos ||
                   errors.find(bildirim::taken_id_line(bildirim::BILDIRIM_ANAHTAR, message.name)) != std::string::npos;
        });
    };
    for (int wait = 0; wait < 600 && !met_the_squatter(); ++wait)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(met_the_squatter()) << daemon.errors();

    auto filler = network.dht().new_peer();
    static_cast<void>(filler->wait_for_nodes(7, 20s));
    Items items;
    for (std::size_t i = 0; i < 700; ++i)
        items.emplace_back("filler " + std::to_string(i), std::string(60 * 1000, static_cast<char>('a' + i % 26)));
    EXPECT_GT(filler->put_many(items, 180s, 8), items.size() / 2);

    const std::optional<int> status = daemon.wait_exit(Kalvor::kRunnerStuckAfter + 60s);
    ASSERT_TRUE(status) << "still running: " << daemon.errors();
    ASSERT_TRUE(WIFEXITED(*status)) << "killed by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), bildirim::kNodeStuckExit);
    EXPECT_NE(daemon.errors().find("hata: " + bildirim::node_stuck_line() + "\n"), std::string::npos)
        << daemon.errors();
    EXPECT_EQ(temp_files(network.store(d)), Names {});
    EXPECT_EQ(mismatched_files(network.store(d)), Names {});
}

// The daemon's reading node on a local network, a plain peer and a peer
// that puts values with ids and labels of its choosing, and a fresh working
// directory with an empty store, current for the test.
class HostileChannel : public testing::Test {
public:
    HostileChannel() : in_dir(dir.path()) { EXPECT_EQ(::mkdir("mesajlar", 0755), 0); }

    void SetUp() override
    {
        const std::string port = std::to_string(network.bootstrap_port());
        node.run(0, "127.0.0.1", port);
        labeller.run(0, "127.0.0.1", port);
    }

    enum class Put { plain, labelled, named, own_id };

    // Puts `bytes` under `key`: as a plain peer does (random id, no label),
    // with a random id and `label`, with the id and label a name gets (an
    // announcement of ours), or under the id of the name `key` (a content
    // of ours).
    void plant(const std::string& key, const std::string& bytes, Put how = Put::plain, const std::string& label = "")
    {
        switch (how) {
        case Put::plain:
            ASSERT_TRUE(planter->put(key, bytes)) << printable(key.substr(0, 80));
            break;
        case Put::labelled:
            ASSERT_TRUE(labeller.put_with_id(key, Kalvor::Blob(bytes.begin(), bytes.end()), 0, label, 30s));
            break;
        case Put::named:
            ASSERT_TRUE(labeller.put_with_id(key, Kalvor::Blob(bytes.begin(), bytes.end()),
                                             Kalvor::value_id_of(bytes), Kalvor::piece_label_of(bytes), 30s));
            break;
        case Put::own_id:
            ASSERT_TRUE(labeller.put_with_id(key, Kalvor::Blob(bytes.begin(), bytes.end()), Kalvor::value_id_of(key), "",
                                             30s));
            break;
        }
    }

    struct Pass {
        std::string output;
        std::string errors;
        bildirim::WindowStats stats;
    };

    // One receiving pass, as a cycle makes it.
    Pass receive(bildirim::ChannelMemory& memory,
                 std::function<void(const std::string&, std::vector<std::uint64_t>&)> edit_key_list = {})
    {
        Pass pass;
        std::string key = bildirim::BILDIRIM_ANAHTAR;
        bildirim::ReceiveOptions options;
        options.stats = &pass.stats;
        options.edit_key_list = std::move(edit_key_list);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        bildirim::arama(node, key, memory, options);
        pass.errors = testing::internal::GetCapturedStderr();
        pass.output = testing::internal::GetCapturedStdout();
        return pass;
    }

    LocalDht network {4};
    std::unique_ptr<DhtPeer> planter = network.new_peer();
    Kalvor::Node node;
    Kalvor::Node labeller;
    TempDir dir;
    ScopedChdir in_dir;
};

std::string fetched_group(const Message& message)
{
    return kListed + message.name + "\n" + message.name + kFetching + message.content + "\n";
}

std::string not_found_group(const std::string& name)
{
    return kListed + name + "\n" + name + kFetching + name + kNotFound;
}

TEST_F(HostileChannel, ValuesThatAreNoMessageNamesAreDroppedInOneLineAndTheHonestOnesPrintAsBefore)
{
    using bildirim::NameFault;
    const std::string hash = sha256("some message");
    std::string upper = sha256("upper");
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string line_feed = sha256("line feed");
    line_feed[32] = '\n';
    const std::string escape = "\x1b[2J\x1b[H" + sha256("escape").substr(7);
    std::string utf8;
    while (utf8.size() < 64)
        utf8 += "\xc3\xbc";
    const struct {
        const char* what;
        std::string bytes;
        Put how;
        std::string label;
        NameFault fault;
    } hostile[] = {
        {"65 hex digits", sha256("long") + "a", Put::named, "", NameFault::length},
        {"63 hex digits", sha256("short").substr(0, 63), Put::named, "", NameFault::length},
        {"300 bytes", std::string(300, 'e'), Put::plain, "", NameFault::length},
        {"upper case", upper, Put::named, "", NameFault::upper_case},
        {"a line feed inside a name", "zz\n" + hash, Put::plain, "", NameFault::length},
        {"a line feed in 64 bytes", line_feed, Put::named, "", NameFault::control},
        {"terminal escapes", escape, Put::labelled, "0", NameFault::control},
        {"dot dot", "..", Put::plain, "", NameFault::length},
        {"zero bytes", std::string(64, '\0'), Put::labelled, "text/plain", NameFault::control},
        {"60 KB unlabelled", random_bytes(60 * 1024, 1), Put::plain, "", NameFault::length},
        {"60 KB as dhtnode puts", std::string(60 * 1024, 'j'), Put::labelled, "text/plain", NameFault::length},
        {"60 KB labelled", random_bytes(60 * 1024, 2), Put::labelled, "7", NameFault::length},
        {"not hex", std::string(64, 'g'), Put::labelled, "a", NameFault::other},
        {"not ASCII", utf8, Put::plain, "", NameFault::other},
    };
    // Honest announcements, as our daemons, plain peers and dhtnode put them.
    const std::vector<Message> real = {message_of("first message\n"), message_of(random_bytes(60000, 3)),
                                       message_of("from a plain peer"), message_of("from the dhtnode tool")};
    // Names with nothing behind them.
    const std::vector<std::string> fakes = {sha256("fake 1"), sha256("fake 2"), sha256("fake 3")};

    plant(real[0].name, real[0].content, Put::own_id);
    plant(real[1].name, real[1].content, Put::own_id);
    plant(real[2].name, real[2].content);
    plant(real[3].name, real[3].content);
    plant(bildirim::BILDIRIM_ANAHTAR, real[0].name, Put::named);
    plant(bildirim::BILDIRIM_ANAHTAR, real[1].name, Put::named);
    plant(bildirim::BILDIRIM_ANAHTAR, real[2].name, Put::plain);
    plant(bildirim::BILDIRIM_ANAHTAR, real[3].name, Put::labelled, "text/plain");
    plant(bildirim::BILDIRIM_ANAHTAR, fakes[0], Put::named);
    plant(bildirim::BILDIRIM_ANAHTAR, fakes[1], Put::named);
    plant(bildirim::BILDIRIM_ANAHTAR, fakes[2], Put::plain);
    std::map<NameFault, std::size_t> faults;
    for (const auto& h : hostile) {
        SCOPED_TRACE(h.what);
        ASSERT_EQ(bildirim::name_fault(h.bytes.data(), h.bytes.size()), h.fault);
        ++faults[h.fault];
        plant(bildirim::BILDIRIM_ANAHTAR, h.bytes, h.how, h.label);
    }

    bildirim::ChannelMemory memory;
    const Pass pass = receive(memory);

    // What the honest announcements print, byte for byte, in name order.
    std::map<std::string, std::string> groups;
    for (const Message& message : real)
        groups[message.name] = fetched_group(message);
    for (const std::string& fake : fakes)
        groups[fake] = not_found_group(fake);
    std::string expected;
    std::string expected_list;
    for (const auto& [name, group] : groups) {
        expected += group;
        expected_list += name + "\n";
    }
    EXPECT_EQ(pass.output, expected) << printable(pass.output.substr(0, 2000));
    EXPECT_EQ(pass.errors, "hata: dropped " + std::to_string(std::size(hostile)) +
                               " values under the channel key that are not message names (" +
                               std::to_string(faults[NameFault::length]) + " not 64 bytes long, " +
                               std::to_string(faults[NameFault::upper_case]) + " with upper-case hex digits, " +
                               std::to_string(faults[NameFault::control]) +
                               " with control bytes (line feeds, escapes, zero bytes), " +
                               std::to_string(faults[NameFault::other]) +
                               " with other bytes that are not lowercase hex digits)\n");
    EXPECT_EQ(read_file("ag.liste"), expected_list);
    EXPECT_EQ(list_dir(dir.path()), (Names {"ag.liste", "mesajlar"}));
    EXPECT_EQ(sorted(list_dir("mesajlar")), sorted(names_of(real)));
    EXPECT_EQ(pass.stats.max_candidates_held, 1u);
}

// OpenDHT's own value types live far longer than the plain one (a week for
// type 4): an announcement or a content of such a type is never taken, so a
// stranger's value costs it a put every ten minutes, as ours cost us.
TEST_F(HostileChannel, ValuesOfAnotherTypeAreNeitherListedNorTakenAsContent)
{
    constexpr std::uint16_t kTrustRequest = 4;
    const Message announced_so = message_of("announced as another type");
    const Message content_so = message_of("its content put as another type");
    plant(announced_so.name, announced_so.content);
    ASSERT_TRUE(planter->put_typed(bildirim::BILDIRIM_ANAHTAR, announced_so.name, kTrustRequest));
    ASSERT_TRUE(planter->put_typed(content_so.name, content_so.content, kTrustRequest));
    plant(bildirim::BILDIRIM_ANAHTAR, content_so.name, Put::named);

    bildirim::ChannelMemory memory;
    const Pass pass = receive(memory);
    EXPECT_EQ(pass.output, not_found_group(content_so.name)) << pass.output;
    EXPECT_EQ(read_file("ag.liste"), content_so.name + "\n");
    EXPECT_EQ(list_dir("mesajlar"), Names {});
}

TEST_F(HostileChannel, ForgedValuesBeforeTheGenuineOneAreDroppedAndTheGenuineOneIsStored)
{
    const Message message = message_of(random_bytes(50000, 4));
    const Message withheld = message_of("the content nobody puts");
    for (const std::string& forged : {std::string("forged"), random_bytes(60 * 1024, 5), random_bytes(60 * 1024, 6),
                                      message.content + "x"})
        plant(message.name, forged);
    plant(message.name, message.content);
    const std::vector<std::string> forgeries = {"forged", withheld.content + "!", random_bytes(1000, 7)};
    for (const std::string& forged : forgeries)
        plant(withheld.name, forged);
    // A plain peer's names: their keys are read whole.
    plant(bildirim::BILDIRIM_ANAHTAR, message.name);
    plant(bildirim::BILDIRIM_ANAHTAR, withheld.name);

    bildirim::ChannelMemory memory;
    const Pass pass = receive(memory);
    const std::string withheld_group = kListed + withheld.name + "\n" + withheld.name + kFetching + withheld.name + kMismatch;
    EXPECT_EQ(pass.output, message.name < withheld.name ? fetched_group(message) + withheld_group
                                                        : withheld_group + fetched_group(message));
    EXPECT_EQ(pass.errors, "");
    EXPECT_EQ(read_file("mesajlar/" + message.name), message.content);
    EXPECT_EQ(list_dir("mesajlar"), Names {message.name});
    // Every forgery of the withheld name came and was dropped, none held.
    EXPECT_GE(pass.stats.forged_values, forgeries.size());
    EXPECT_EQ(pass.stats.max_candidates_held, 1u);
    EXPECT_EQ(pass.stats.fetches_cut_short, 0u);
}

// A name announced under its own id has its content read by that id first,
// as holders of ours put it: forgeries under other ids, however many and
// however large, cost nothing and the message is held in the first cycle.
TEST_F(HostileChannel, ContentUnderItsOwnIdIsFetchedInTheFirstCycleBehindForgeries)
{
    const Message message = message_of(random_bytes(40000, 21));
    for (unsigned i = 0; i < 6; ++i)
        plant(message.name, random_bytes(60 * 1024, 30 + i));
    // The content as a holder of ours puts it: under the name's own id.
    ASSERT_TRUE(labeller.put_with_id(message.name, Kalvor::Blob(message.content.begin(), message.content.end()),
                                     Kalvor::value_id_of(message.name), "", 30s));
    plant(bildirim::BILDIRIM_ANAHTAR, message.name, Put::named);

    // Two forged values of this size and a fetch of the whole key gives up.
    bildirim::ChannelMemory::Settings settings;
    settings.first_forged_allowance = 100 * 1024;
    bildirim::ChannelMemory memory(settings);
    const Pass pass = receive(memory);
    EXPECT_EQ(pass.output, fetched_group(message));
    EXPECT_EQ(pass.errors, "");
    EXPECT_EQ(read_file("mesajlar/" + message.name), message.content);
    EXPECT_EQ(pass.stats.forged_values, 0u);
    EXPECT_EQ(pass.stats.fetches_cut_short, 0u);
    EXPECT_EQ(pass.stats.started, 1u) << "one read, of the name's own id";
}

// Names with nothing behind them cost a bounded share of each cycle however
// many there are, never hold back the names behind them nor wait for the
// few reads of keys where forgeries stand, and content that appears late
// under one of them is still fetched when its turn comes.
TEST_F(HostileChannel, NamesWithoutContentAreTriedAgainOnlyAShareAtATimeAndHoldNothingBack)
{
    constexpr std::size_t kFakes = 24;
    constexpr std::size_t kShare = 4;
    std::vector<std::string> fakes;
    for (std::size_t i = 0; i < kFakes; ++i) {
        fakes.push_back(sha256("nothing behind it " + std::to_string(i)));
        plant(bildirim::BILDIRIM_ANAHTAR, fakes.back(), Put::named);
    }
    auto now = bildirim::ChannelMemory::Clock::now();
    bildirim::ChannelMemory::Settings settings;
    settings.now = [&now] { return now; };
    settings.retries_per_cycle = kShare;
    bildirim::ChannelMemory memory(settings);
    const auto tried = [](const Pass& pass) { return count_occurrences(pass.output, kNotFound); };

    const Pass first = receive(memory);
    EXPECT_EQ(tried(first), kFakes) << "each is tried once when it first appears";
    // Nothing stands under their own ids: a first try reads nothing more,
    // and none waits for a place among the few reads of keys where
    // forgeries stand.
    EXPECT_EQ(first.stats.max_doubtful_reads, 0u);
    EXPECT_EQ(first.stats.listed_id_reads + first.stats.whole_key_gets, 0u);
    // The content of one of them comes late; honest messages come too.
    const Message late = message_of("nothing behind it " + std::to_string(kFakes - 1));
    ASSERT_EQ(late.name, fakes.back());
    plant(late.name, late.content);
    std::size_t tries = 0;
    bool late_held = false;
    for (std::size_t pass = 0; pass < 2 * kFakes / kShare && !late_held; ++pass) {
        now += bildirim::kLongestWait + std::chrono::seconds(1);  // every interval is over
        const Message honest = message_of("published in pass " + std::to_string(pass));
        plant(honest.name, honest.content, Put::own_id);
        plant(bildirim::BILDIRIM_ANAHTAR, honest.name, Put::named);
        const Pass got = receive(memory);
        EXPECT_LE(count_occurrences(got.output, kFetching), kShare + 1) << "its share, and the new name";
        EXPECT_LE(got.stats.max_doubtful_reads, 1u) << "only the late content is read by its list";
        EXPECT_EQ(read_file("mesajlar/" + honest.name), honest.content) << "held back in pass " << pass;
        tries += tried(got);
        late_held = file_exists("mesajlar/" + late.name);
    }
    EXPECT_TRUE(late_held) << "the late content's turn never came";
    EXPECT_GE(tries, kShare) << "the share was tried";
}

// One name a stranger announced many times over, under ids of its own, with
// nothing behind it: each announcement is listed, as a reader of every value
// would list it, but the name is fetched only twice in the cycle (as a name
// announced by a plain peer and by us is), not once an announcement.
TEST_F(HostileChannel, ANameAnnouncedManyTimesIsFetchedAtMostTwiceACycle)
{
    constexpr std::size_t kCopies = 30;
    const std::string fake = sha256("announced over and over");
    for (std::size_t i = 0; i < kCopies; ++i)
        plant(bildirim::BILDIRIM_ANAHTAR, fake, Put::labelled, Kalvor::piece_label_of(fake));
    const Message honest = message_of("an honest message beside it");
    plant(honest.name, honest.content, Put::own_id);
    plant(bildirim::BILDIRIM_ANAHTAR, honest.name, Put::named);

    bildirim::ChannelMemory memory;
    const Pass pass = receive(memory);
    EXPECT_EQ(count_occurrences(pass.output, kListed + fake + "\n"), kCopies) << "every announcement is listed";
    EXPECT_EQ(count_occurrences(pass.output, fake + kFetching), bildirim::kTriesOfANameInACycle);
    EXPECT_EQ(pass.stats.fetches_deferred, kCopies - bildirim::kTriesOfANameInACycle);
    EXPECT_EQ(read_file("mesajlar/" + honest.name), honest.content);
    EXPECT_EQ(list_dir("mesajlar"), Names {honest.name});
}

// A key under which a stranger put many tiny values: once the name missed,
// its key is read by its id list, one id at a time, and each read costs its
// requests whatever the value weighs, so a try reads no more ids than the
// forged allowance pays for, and gives up at it.
TEST_F(HostileChannel, ATryReadsNoMoreTinyForgeriesThanTheAllowancePaysFor)
{
    constexpr std::size_t kTiny = 48;
    constexpr std::size_t kMostReads = bildirim::kFirstForgedAllowance / bildirim::kListedIdReadBytes;
    static_assert(kMostReads < kTiny, "the allowance must run out before the list does");
    const std::string fake = sha256("a key of tiny forgeries");
    for (std::size_t i = 0; i < kTiny; ++i)
        plant(fake, std::string(1, static_cast<char>('A' + i)));
    plant(bildirim::BILDIRIM_ANAHTAR, fake, Put::named);

    auto now = bildirim::ChannelMemory::Clock::now();
    bildirim::ChannelMemory::Settings settings;
    settings.now = [&now] { return now; };
    bildirim::ChannelMemory memory(settings);
    const Pass first = receive(memory);
    EXPECT_EQ(first.stats.listed_id_reads, 0u) << "nothing under its own id: a first try reads no further";

    now += bildirim::kLongestWait + std::chrono::seconds(1);
    const Pass pass = receive(memory);
    EXPECT_EQ(count_occurrences(pass.output, fake + kMismatch), 1u);
    EXPECT_GT(pass.stats.listed_id_reads, 0u);
    EXPECT_LE(pass.stats.listed_id_reads, kMostReads);
    EXPECT_EQ(pass.stats.fetches_cut_short, 1u);
    EXPECT_EQ(pass.stats.whole_key_gets, 0u) << "given up at the allowance, not read whole";
}

// Content that hashes to its name but is larger than a store holds (OpenDHT
// carries a few bytes more under an id it packs short) is no message: stored,
// it would fail to publish in every cycle for ever.
TEST_F(HostileChannel, ContentLargerThanAMessageMayBeIsNotStored)
{
    const std::string content = random_bytes(bildirim::kMaxMessageSize + 6, 9);
    const std::string name = sha256(content);
    ASSERT_TRUE(labeller.put_with_id(name, Kalvor::Blob(content.begin(), content.end()), 1, "", 30s));
    plant(bildirim::BILDIRIM_ANAHTAR, name);

    bildirim::ChannelMemory memory;
    const Pass pass = receive(memory);
    EXPECT_EQ(pass.output, kListed + name + "\n" + name + kFetching + name + kMismatch);
    EXPECT_TRUE(list_dir("mesajlar").empty());
}

// Names announced as ours whose content is not under their own id are where
// a stranger's forgeries stand. With nothing at all under that id, a first
// try reads no further (a holder of ours puts it elsewhere only when the id
// is taken); once they missed, their keys are read only a few at a time,
// and never whole (every storing node would send every forged value at
// once, and what is on its way when the read stops still arrives), but one
// listed id at a time; each still comes to its outcome, and nothing else
// waits for them.
TEST_F(HostileChannel, KeysWhereForgeriesStandAreReadOnlyAFewAtATimeAndOneValueAtATime)
{
    constexpr std::size_t kFakes = 16;
    std::vector<std::string> fakes;
    for (std::size_t i = 0; i < kFakes; ++i) {
        fakes.push_back(sha256("forged under " + std::to_string(i)));
        for (unsigned v = 0; v < 2; ++v)
            plant(fakes.back(), random_bytes(20 * 1024, 100 + 2 * i + v));
        plant(bildirim::BILDIRIM_ANAHTAR, fakes.back(), Put::named);
    }
    const Message plain = message_of("a plain peer's message beside them");
    plant(plain.name, plain.content);
    plant(bildirim::BILDIRIM_ANAHTAR, plain.name);

    auto now = bildirim::ChannelMemory::Clock::now();
    bildirim::ChannelMemory::Settings settings;
    settings.now = [&now] { return now; };
    bildirim::ChannelMemory memory(settings);
    const Pass first = receive(memory);
    EXPECT_EQ(count_occurrences(first.output, kNotFound), kFakes) << "each tried under its own id alone";
    EXPECT_EQ(read_file("mesajlar/" + plain.name), plain.content);
    EXPECT_EQ(first.stats.listed_id_reads, 0u);
    EXPECT_EQ(first.stats.whole_key_gets, 1u) << "only the plain peer's key is read whole";

    now += bildirim::kLongestWait + std::chrono::seconds(1);  // every interval is over
    const Pass pass = receive(memory);
    EXPECT_EQ(count_occurrences(pass.output, kMismatch), kFakes) << "each forged name came to its outcome";
    EXPECT_GT(pass.stats.max_doubtful_reads, 0u);
    EXPECT_LE(pass.stats.max_doubtful_reads, bildirim::kWholeKeyReadsInFlight);
    // Nothing stands under the fakes' own ids, so not even a list that
    // lacks a forged value sends one to a whole get.
    EXPECT_EQ(pass.stats.whole_key_gets, 0u) << "a forged key was read whole";
    // A list is one storing node's, which may lack a value.
    EXPECT_GE(pass.stats.listed_id_reads, kFakes);
    EXPECT_LE(pass.stats.listed_id_reads, 2 * kFakes) << "no forged value read twice";

    // Tried again within the forgeries' lifetime: what was read is known
    // forged and not read again (a list that lacked one may still bring it).
    now += bildirim::kLongestWait + std::chrono::seconds(1);
    const Pass again = receive(memory);
    EXPECT_EQ(count_occurrences(again.output, kMismatch), kFakes) << "each prints as it did";
    EXPECT_LE(again.stats.listed_id_reads, 2 * kFakes - pass.stats.listed_id_reads);
    EXPECT_EQ(again.stats.whole_key_gets, 0u);
    // Past it, they are read again.
    now += bildirim::kValueLifetime;
    const Pass later = receive(memory);
    EXPECT_EQ(count_occurrences(later.output, kMismatch), kFakes);
    EXPECT_GE(later.stats.listed_id_reads, kFakes);
}

// A key's id list is one storing node's, and a stranger's node that
// answers first can leave the genuine id out (made here by emptying every
// list): past the list, the whole key is asked of every storing node, once
// a lifetime a name, unless its own id held nothing (a name of our shape
// without content, read by its list alone once it missed).
TEST_F(HostileChannel, ContentThatALyingIdListLeavesOutIsFetchedAllTheSame)
{
    // Its own id taken, so that a holder of ours put it under another.
    const Message moved = message_of("content moved off its taken id");
    ASSERT_TRUE(labeller.put_with_id(moved.name, Kalvor::Blob {'x'}, Kalvor::value_id_of(moved.name), "", 30s));
    plant(moved.name, moved.content);
    plant(bildirim::BILDIRIM_ANAHTAR, moved.name, Put::named);
    const std::string fake_of_ours = sha256("nothing stands under this name's id");
    plant(bildirim::BILDIRIM_ANAHTAR, fake_of_ours, Put::named);
    const std::string fake = sha256("nothing stands behind this plain name");
    plant(bildirim::BILDIRIM_ANAHTAR, fake);

    std::map<std::string, std::size_t> lists;
    const auto lie = [&](const std::string& name, std::vector<std::uint64_t>& ids) {
        ++lists[name];
        ids.clear();
    };
    bildirim::ChannelMemory memory;
    const Pass first = receive(memory, lie);
    EXPECT_EQ(read_file("mesajlar/" + moved.name), moved.content) << first.output;
    EXPECT_EQ(lists, (std::map<std::string, std::size_t> {{moved.name, 1}})) << "read beyond their own ids";
    EXPECT_EQ(first.stats.whole_key_gets, 2u) << "the moved content's key past its list, the plain name's at once";
    // The plain name, missed once, is read by its list from then on: got
    // whole past it at its second try, not at its third, within a lifetime.
    std::size_t passes = 0;
    for (; passes < 30 && lists[fake] < 2; ++passes) {
        const std::size_t before = lists[fake];
        const Pass pass = receive(memory, lie);
        EXPECT_EQ(pass.stats.whole_key_gets, lists[fake] == 1 && before == 0 ? 1u : 0u) << "pass " << passes;
    }
    EXPECT_EQ(lists[fake], 2u) << "the plain name was not tried twice more in " << passes << " passes";
}

// Forgeries past a fetch's allowance end it for the cycle; the allowance
// grows with each such fetch, so the genuine value behind them is stored.
TEST_F(HostileChannel, ForgeriesThatComeFirstDelayTheGenuineValueButNeverSilenceIt)
{
    const Message message = message_of(random_bytes(40000, 8));
    for (unsigned i = 0; i < 4; ++i)
        plant(message.name, random_bytes(60 * 1024, 10 + i));
    plant(message.name, message.content);
    plant(bildirim::BILDIRIM_ANAHTAR, message.name, Put::named);

    // Two forged values of this size and a fetch gives up.
    bildirim::ChannelMemory::Settings settings;
    settings.first_forged_allowance = 100 * 1024;
    bildirim::ChannelMemory memory(settings);
    std::size_t passes = 0;
    std::size_t cut_short = 0;
    std::size_t most_held = 0;
    for (; passes < 40 && !file_exists("mesajlar/" + message.name); ++passes) {
        const Pass pass = receive(memory);
        cut_short += pass.stats.fetches_cut_short;
        most_held = std::max(most_held, pass.stats.max_candidates_held);
        if (pass.stats.fetches_cut_short > 0) {
            EXPECT_EQ(pass.output, kListed + message.name + "\n" + message.name + kFetching + message.name + kMismatch);
        }
    }
    ASSERT_TRUE(file_exists("mesajlar/" + message.name)) << passes << " passes, " << cut_short << " cut short";
    EXPECT_EQ(read_file("mesajlar/" + message.name), message.content);
    EXPECT_EQ(most_held, 1u);
    std::printf("stored after %zu passes, %zu fetches cut short\n", passes, cut_short);
}

// A name with nothing behind it is not fetched every cycle, and content that
// appears late is still fetched.
TEST_F(HostileChannel, ANameWithoutContentIsTriedAfterGrowingIntervalsAndLateContentIsFetched)
{
    const Message late = message_of("content that comes late");
    plant(bildirim::BILDIRIM_ANAHTAR, late.name, Put::named);
    bildirim::ChannelMemory memory;
    const std::string roll_call = kListed + late.name + "\n";

    std::size_t passes = 0;
    std::size_t tries = 0;
    for (; passes < 20 && tries < 3; ++passes) {
        const Pass pass = receive(memory);
        EXPECT_EQ(pass.errors, "");
        if (pass.output == not_found_group(late.name)) {
            ++tries;
            EXPECT_EQ(pass.stats.fetches_deferred, 0u);
        } else {
            // Not tried: the roll-call alone, no fetch outcome.
            EXPECT_EQ(pass.output, roll_call);
            EXPECT_EQ(pass.stats.fetches_deferred, 1u);
            EXPECT_EQ(pass.stats.started, 0u);
        }
        EXPECT_EQ(read_file("ag.liste"), late.name + "\n");
    }
    EXPECT_EQ(tries, 3u);
    EXPECT_GE(passes, tries + 1 + 2) << "sat out one pass after the first miss, two after the second";

    plant(late.name, late.content);
    std::size_t more = 0;
    for (; more < 12 && !file_exists("mesajlar/" + late.name); ++more) {
        const Pass pass = receive(memory);
        EXPECT_TRUE(pass.output == roll_call || pass.output == fetched_group(late)) << printable(pass.output);
    }
    ASSERT_TRUE(file_exists("mesajlar/" + late.name)) << more << " passes after the content came";
    EXPECT_EQ(read_file("mesajlar/" + late.name), late.content);
    EXPECT_EQ(memory.backoff().size(), 0u) << "a name whose content came is forgotten";
}

}  // namespace

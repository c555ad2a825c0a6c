// SPDX-License-Identifier: GPL-3.0-or-later
// Content that vanished from under a name the channel still lists is put
// again by a holder. The stage against a real OpenDHT network on loopback
// (its memory's clock moved by hand), and two real daemons: a peer keeps only
// the announcement of a message alive, and a daemon that joins later still
// gets the message from its holder.
#include "bildirim.h"
#include "content_repair.h"
#include "list_pipeline.h"
#include "local_dht.h"
#include "local_network.h"
#include "node.h"
#include "publishing.h"
#include "put_sequence.h"
#include "private_network.h"
#include "recent_names.h"
#include "crypto/sha2.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace bildirim_test;
using namespace std::chrono_literals;
using bildirim::RecentNames;
using bildirim::RepairStats;

using Names = std::vector<std::string>;

bool contains(const Names& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

constexpr std::chrono::seconds kPeriod {60};

// A memory on the clock `now` with a repair period of `period`.
bildirim::ChannelMemory::Settings memory_settings(RecentNames::Clock::time_point& now, std::chrono::seconds period)
{
    bildirim::ChannelMemory::Settings settings;
    settings.now = [&now] { return now; };
    settings.repair_period = period;
    return settings;
}

// A local network, the daemon's writer node, a planting node that puts
// values with ids as another daemon would, an independent peer to look with,
// and a store as the working directory. The memory's clock is `now`.
struct Holder {
    Holder()
    {
        const std::string port = std::to_string(network.bootstrap_port());
        writer.run(0, "127.0.0.1", port);
        planter.run(0, "127.0.0.1", port);
        if (::mkdir("mesajlar", 0755) != 0)
            throw std::runtime_error("cannot create the store");
    }

    // The store holds `held`; the channel's list (read and remembered)
    // names `listed`: the two sorted lists the pipeline leaves.
    void lists(const std::vector<Message>& held, const Names& listed)
    {
        Names names;
        for (const Message& message : held) {
            write_file("mesajlar/" + message.name, message.content);
            names.push_back(message.name);
        }
        std::sort(names.begin(), names.end());
        std::string text;
        for (const std::string& name : names)
            text += name + "\n";
        write_file(bildirim::sorted_path(bildirim::YMESAJ_LISTE), text);
        Names channel = listed;
        std::sort(channel.begin(), channel.end());
        text.clear();
        for (const std::string& name : channel)
            text += name + "\n";
        write_file(bildirim::sorted_path(bildirim::AMESAJ_LISTE), text);
    }

    // The content as a daemon puts it: under the name's id.
    void plant(const std::string& key, const std::string& bytes)
    {
        ASSERT_TRUE(planter.put_with_id(key, Kalvor::Blob(bytes.begin(), bytes.end()), Kalvor::value_id_of(key), "",
                                        30s));
    }

    struct Printed {
        std::string output;
        std::string errors;
        RepairStats stats;
    };
    // One stage of the cycle whose read listed `read` (that read begins
    // now).
    Printed stage(const Names& read = {})
    {
        memory.recent().read_begins();
        for (const std::string& name : read)
            memory.recent().seen(name);
        Printed printed;
        bildirim::RepairOptions options;
        options.stats = &printed.stats;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        bildirim::repair_content(writer, memory, bildirim::sorted_path(bildirim::YMESAJ_LISTE),
                                 bildirim::sorted_path(bildirim::AMESAJ_LISTE), options);
        printed.errors = testing::internal::GetCapturedStderr();
        printed.output = testing::internal::GetCapturedStdout();
        return printed;
    }

    Names values_under(const std::string& key) { return peer->get(key, 20s); }

    // Two more periods in which `message`'s content is read once each and
    // found: nothing is put, nothing printed, and a plain get finds it.
    // Before each the writer is renewed, as the daemon renews it once it is
    // heavy (node.h): its own copies go with it, so its reads see only what
    // the storing nodes keep.
    // A name whose announcement the repair put is ours to keep alive from
    // then on (`kept`): put again before it expires, not read back.
    void later_periods_cost_nothing(const Message& message, bool kept = false)
    {
        EXPECT_EQ(memory.repair().keeps(message.name), kept);
        for (int period = 0; period < 2; ++period) {
            writer.renew();
            now += kPeriod;
            const Printed printed = stage({message.name});
            EXPECT_EQ(printed.stats.checked, kept ? 0u : 1u) << "period " << period;
            EXPECT_EQ(printed.stats.vanished, 0u) << "period " << period;
            EXPECT_EQ(printed.stats.put_again, 0u) << "period " << period;
            EXPECT_EQ(printed.output, "") << "period " << period;
            EXPECT_EQ(printed.errors, "") << "period " << period;
        }
        EXPECT_TRUE(contains(values_under(message.name), message.content));
    }

    LocalDht network {4};
    std::unique_ptr<DhtPeer> peer = network.new_peer();
    Kalvor::Node writer;
    Kalvor::Node planter;
    TempDir dir;
    ScopedChdir in_dir {dir.path()};
    RecentNames::Clock::time_point now = RecentNames::Clock::now();
    bildirim::ChannelMemory memory {memory_settings(now, kPeriod)};
};

enum class Under { Content, Nothing, OtherData };

struct RepairCase {
    const char* what;
    Under under;       // what stands under the name's id at its message key
    bool read_listed;  // this cycle's channel read listed the name
    const char* output;  // standard output, "<M>" for the name
    const char* errors;  // standard error
};

void PrintTo(const RepairCase& c, std::ostream* out)
{
    *out << c.what;
}

const RepairCase kRepairCases[] = {
    {"ContentStands", Under::Content, true, "", ""},
    {"ContentGoneAnnouncementRead", Under::Nothing, true, "<M> content vanished from the DHT: put again\n", ""},
    {"ContentGoneAnnouncementNotRead", Under::Nothing, false,
     "<M> content vanished from the DHT: put again with its announcement\n", ""},
    {"OtherDataUnderTheId", Under::OtherData, true, "<M> content vanished from the DHT: put again\n",
     "hata: the value id of <M> under key <M> is held by other data; put under a random id\n"},
};

std::string with_name(std::string text, const std::string& name)
{
    for (std::size_t at = text.find("<M>"); at != std::string::npos; at = text.find("<M>", at + name.size()))
        text.replace(at, 3, name);
    return text;
}

class Repair : public testing::TestWithParam<RepairCase> {};

TEST_P(Repair, ContentThatVanishedIsPutAgainAndNothingElse)
{
    const RepairCase& c = GetParam();
    Holder holder;
    const Message message = message_of(std::string("the message of case ") + c.what);
    // Held, but not listed: publishing's business, never read here.
    const Message unlisted = message_of(std::string("held only, case ") + c.what);
    holder.lists({message, unlisted}, {message.name});
    if (c.under == Under::Content)
        holder.plant(message.name, message.content);
    if (c.under == Under::OtherData)
        holder.plant(message.name, "other data under the same id");

    // The period starts with the first stage, which reads nothing.
    const Holder::Printed first = holder.stage({message.name});
    EXPECT_EQ(first.stats.checked, 0u);
    EXPECT_EQ(first.output, "");

    holder.now += kPeriod;
    const Holder::Printed printed = holder.stage(c.read_listed ? Names {message.name} : Names {});
    EXPECT_EQ(printed.stats.checked, 1u);
    EXPECT_EQ(printed.output, with_name(c.output, message.name));
    EXPECT_EQ(printed.errors, with_name(c.errors, message.name));

    EXPECT_TRUE(contains(holder.values_under(message.name), message.content));
    EXPECT_EQ(holder.values_under(unlisted.name), Names {});
    const Names channel = holder.values_under(bildirim::BILDIRIM_ANAHTAR);
    EXPECT_EQ(contains(channel, message.name), !c.read_listed && c.under != Under::Content);
    EXPECT_FALSE(contains(channel, unlisted.name));

    // A stage that comes before the period has moved on reads nothing again
    // (the spread over a period is RepairSpread's).
    EXPECT_EQ(holder.stage({message.name}).stats.checked, 0u);

    // In the periods that follow the content stands where it was put, even
    // when other data keeps the name's own id: read once, nothing put or
    // printed (or, announced by us, ours to keep, not read).
    holder.later_periods_cost_nothing(message, !c.read_listed && c.under != Under::Content);
}

INSTANTIATE_TEST_SUITE_P(Table, Repair, testing::ValuesIn(kRepairCases),
                         [](const testing::TestParamInfo<RepairCase>& param) {
                             return std::string(param.param.what);
                         });

// Publishing met a value that keeps the name's own id (a squatter, one byte
// long) and put the content under another id: the name is ours to keep
// alive from then on, put again before it expires where our copy stands,
// never meeting the squatter again.
TEST(RepairOfASquattedName, ReadsTheCopyPublishingPutUnderAnotherId)
{
    Holder holder;
    const Message message = message_of("published beside a squatter");
    holder.plant(message.name, "x");
    holder.lists({message}, {});
    write_file(bildirim::BESLEME_LISTE, message.name + "\n");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    bildirim::besleme_yap(holder.writer, holder.memory);
    const std::string errors = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(errors, "hata: " + bildirim::taken_id_line(message.name, message.name) + "\n");

    holder.lists({message}, {message.name});
    EXPECT_EQ(holder.stage({message.name}).stats.checked, 0u);
    // Published by us, it is ours to keep alive: not read back, and put
    // again before it expires where our copy stands, with no taken-id line.
    holder.later_periods_cost_nothing(message, true);
    holder.now += bildirim::kValueLifetime;
    const Holder::Printed kept = holder.stage({message.name});
    EXPECT_EQ(kept.stats.kept_alive, 1u);
    EXPECT_EQ(kept.stats.checked, 0u);
    EXPECT_EQ(kept.output, "1 message kept alive: put again before expiring\n");
    EXPECT_EQ(kept.errors, "");
    const std::uint64_t moved = holder.memory.repair().moved_copy(message.name);
    ASSERT_NE(moved, 0u);
    Kalvor::StoredValues copy;
    ASSERT_TRUE(holder.planter.get_by_id(message.name, moved, copy, 20s));
    EXPECT_TRUE(std::any_of(copy.begin(), copy.end(), [&](const Kalvor::StoredValue& value) {
        return value.data == Kalvor::Blob(message.content.begin(), message.content.end());
    }));
    // The squatter still keeps the id: the copy stands under another one.
    Kalvor::StoredValues own;
    ASSERT_TRUE(holder.planter.get_by_id(message.name, Kalvor::value_id_of(message.name), own, 20s));
    EXPECT_TRUE(std::any_of(own.begin(), own.end(),
                            [](const Kalvor::StoredValue& value) { return value.data == Kalvor::Blob {'x'}; }));
}

// The memory says our copy was moved to an id where nothing stands any more
// (it expired there): the repair reads the name's own id instead. When our
// content stands there (the other value is gone), nothing is put and the
// memory forgets the move; when the other value is still there, the key is
// read for a copy under any id: the keeper's, moved off the taken id too,
// is where the content stands, nothing is put and it is read there from then
// on (before, a holder that did not keep the message put its own copy again
// every period, with two lines); with no copy anywhere the content is put
// under a new id and read there from then on. A name that leaves the store
// leaves the memory.
TEST(RepairOfASquattedName, AMovedCopyThatVanishedSendsTheReadBackToTheOwnId)
{
    constexpr std::uint64_t kKeepersCopy = 0x4b4b4b4b4b4b4b4bull;
    const struct {
        Under under;
        bool keepers_copy;
        const char* what;
    } cases[] = {
        {Under::Content, false, "content under its own id"},
        {Under::OtherData, false, "other data under its own id"},
        {Under::OtherData, true, "other data under its own id, the keeper's copy under another"},
    };
    for (const auto& c : cases) {
        const Under under = c.under;
        SCOPED_TRACE(c.what);
        Holder holder;
        const Message message = message_of(std::string("moved: ") + c.what);
        holder.plant(message.name, under == Under::Content ? message.content : "x");
        if (c.keepers_copy) {
            ASSERT_TRUE(holder.planter.put_with_id(
                message.name, Kalvor::Blob(message.content.begin(), message.content.end()), kKeepersCopy, "", 30s));
        }
        holder.lists({message}, {message.name});
        constexpr std::uint64_t kExpired = 0x5eed5eed5eed5eedull;
        holder.memory.repair().copy_moved(message.name, kExpired);
        EXPECT_EQ(holder.stage({message.name}).stats.checked, 0u);

        holder.now += kPeriod;
        const Holder::Printed printed = holder.stage({message.name});
        EXPECT_EQ(printed.stats.checked, 1u);
        const std::uint64_t moved = holder.memory.repair().moved_copy(message.name);
        if (under == Under::Content || c.keepers_copy) {
            EXPECT_EQ(printed.stats.vanished, 0u);
            EXPECT_EQ(printed.output, "");
            EXPECT_EQ(printed.errors, "");
            EXPECT_EQ(moved, c.keepers_copy ? kKeepersCopy : 0u);
        } else {
            EXPECT_EQ(printed.stats.put_again, 1u);
            EXPECT_EQ(printed.output, message.name + " content vanished from the DHT: put again\n");
            EXPECT_EQ(printed.errors, "hata: " + bildirim::taken_id_line(message.name, message.name) + "\n");
            EXPECT_NE(moved, kExpired);
            EXPECT_NE(moved, 0u);
            EXPECT_NE(moved, Kalvor::value_id_of(message.name));
        }
        holder.later_periods_cost_nothing(message);

        holder.lists({}, {message.name});
        holder.stage({message.name});
        EXPECT_EQ(holder.memory.repair().moved_copy(message.name), 0u);
    }
}

// Each held message is read once a period, the names spread over it: a stage
// reads only the share whose turn came since the one before.
TEST(RepairSpread, EachNameOnceAPeriodSpreadOverTheStages)
{
    Holder holder;
    const auto messages = random_messages(64, 10, 200, 61);
    holder.lists(messages, names_of(messages));
    for (const Message& message : messages)
        holder.plant(message.name, message.content);

    constexpr int kStagesAPeriod = 4;
    holder.stage(names_of(messages));
    std::vector<std::size_t> checked;
    for (int stage = 0; stage < 2 * kStagesAPeriod; ++stage) {
        holder.now += kPeriod / kStagesAPeriod;
        const Holder::Printed printed = holder.stage(names_of(messages));
        EXPECT_EQ(printed.output, "");
        EXPECT_EQ(printed.stats.vanished, 0u);
        checked.push_back(printed.stats.checked);
    }
    for (int period = 0; period < 2; ++period) {
        std::size_t total = 0;
        for (int stage = 0; stage < kStagesAPeriod; ++stage) {
            const std::size_t count = checked[static_cast<std::size_t>(period * kStagesAPeriod + stage)];
            EXPECT_LT(count, messages.size() / 2) << "stage " << stage << " of period " << period;
            // The same share at the same point of every period.
            EXPECT_EQ(count, checked[static_cast<std::size_t>(stage)]);
            total += count;
        }
        EXPECT_EQ(total, messages.size()) << "period " << period;
    }
}

// --- Two real daemons ---------------------------------------------------------

// A message whose turn comes in the middle of the tests' repair period, so
// that a daemon started beside its holder first finds no content.
Message message_turning_midway()
{
    const std::uint64_t period_ms = BILDIRIM_TEST_REPAIR_PERIOD * 1000ull;
    for (int i = 0;; ++i) {
        Message message = message_of("kept alive by its announcement alone " + std::to_string(i));
        const std::uint64_t phase = Kalvor::value_id_of(message.name) % period_ms;
        if (phase > period_ms * 2 / 5 && phase < period_ms * 3 / 5)
            return message;
    }
}

// Another peer keeps only the announcement of M alive: the channel lists it,
// so its holder never publishes it, and its content stands nowhere. That is
// what the DHT shows once content expired under an announcement kept alive,
// reached here without waiting out a value lifetime. The holder reads its
// content back within one period, finds nothing and puts it again; a daemon
// started beside it, which found no content at first, then gets it.
TEST(RepairedByItsHolder, AMessageKeptAliveOnlyByItsAnnouncementReachesANewDaemon)
{
    BILDIRIM_REQUIRE_PRIVATE_NETWORK();
    LocalNetwork network(5);
    const Message kept = message_turning_midway();
    const auto own = random_messages(2, 10, 2000, 62);
    ASSERT_TRUE(network.announce(kept.name));
    std::vector<Message> held = own;
    held.push_back(kept);
    const std::size_t holder = network.add_daemon(held);
    const std::size_t joiner = network.add_daemon();
    const auto started = std::chrono::steady_clock::now();

    EXPECT_TRUE(network.daemon(joiner).wait_for_output(kept.name + " içerik arama bulunamadı!\n", 30s))
        << network.daemon(joiner).output();
    const auto period = std::chrono::seconds(BILDIRIM_TEST_REPAIR_PERIOD);
    ASSERT_TRUE(network.wait_for_stores({kept.name}, period + 30s, {joiner}))
        << network.daemon(holder).output() << network.daemon(holder).errors();
    EXPECT_LT(std::chrono::steady_clock::now() - started, period + 30s);
    EXPECT_EQ(mismatched_files(network.store(joiner)), Names {});

    // Once a period at most, and nothing for content that stands.
    std::this_thread::sleep_for(period + 5s);
    ASSERT_TRUE(network.daemon_alive(holder));
    const std::string output = network.daemon(holder).output();
    EXPECT_EQ(count_occurrences(output, " content vanished from the DHT"), 1u) << output;
    EXPECT_EQ(count_occurrences(output, kept.name + " content vanished from the DHT: put again\n"), 1u) << output;
    EXPECT_EQ(network.daemon(holder).errors(), "");
}

}  // namespace

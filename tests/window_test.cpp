// SPDX-License-Identifier: GPL-3.0-or-later
// The window of DHT operations the stages keep in flight, on a real OpenDHT
// network on loopback: it never holds more than it was given, and neither a
// runner that stops answering nor one that drops its requests keeps a stage
// (or a blocking call of the node) from ending with today's failure lines.
#include "capture.h"
#include "channel_search.h"
#include "local_network.h"
#include "node.h"
#include "operation_window.h"
#include "printed_lines.h"
#include "publishing.h"
#include "shared_names.h"
#include "single_pass.h"
#include "temp_dir.h"
#include "test_bytes.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace bildirim_test;
using namespace std::chrono_literals;

bildirim::ReceiveOptions receiving(const bildirim::WindowSettings& window, bildirim::WindowStats& stats)
{
    bildirim::ReceiveOptions options;
    options.window = window;
    options.stats = &stats;
    return options;
}

bildirim::PublishOptions publishing(const bildirim::WindowSettings& window, bildirim::WindowStats& stats)
{
    bildirim::PublishOptions options;
    options.window = window;
    options.stats = &stats;
    return options;
}

// One announcement of `m` read and its content fetched.
std::string listed_and_fetched(const Message& m)
{
    return listed(m.name) + fetched(m.name, m.content);
}

// One announcement of `name` read and no content found.
std::string listed_not_found(const std::string& name)
{
    return listed(name) + not_found(name);
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string repeated(const std::string& line, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += line + "\n";
    return out;
}

// Freezes a node's runner for real: a read whose callback holds the
// runner's thread (which every callback of that node runs on) until it is
// released, or two minutes passed.
class FrozenRunner {
public:
    explicit FrozenRunner(Kalvor::Node& node) : state_(std::make_shared<State>())
    {
        node.get("freeze the runner", [state = state_](Kalvor::BlobList) {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->frozen = true;
            state->wake.notify_all();
            state->wake.wait_for(lock, 120s, [&] { return state->released; });
        });
        std::unique_lock<std::mutex> lock(state_->mutex);
        frozen_ = state_->wake.wait_for(lock, 20s, [&] { return state_->frozen; });
    }
    ~FrozenRunner()
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->released = true;
        state_->wake.notify_all();
    }
    FrozenRunner(const FrozenRunner&) = delete;
    FrozenRunner& operator=(const FrozenRunner&) = delete;

    bool frozen() const { return frozen_; }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        bool frozen = false;
        bool released = false;
    };
    std::shared_ptr<State> state_;
    bool frozen_ = false;
};

// A local network, a planting peer, the node under test and a fresh store
// as the working directory.
class Window : public testing::Test {
protected:
    Window() : in_dir(dir.path()) { EXPECT_EQ(::mkdir("mesajlar", 0755), 0); }
    void SetUp() override { node.run(0, "127.0.0.1", std::to_string(network.bootstrap_port())); }

    // Contents first, then the names, as a publisher does.
    void plant_and_announce(const std::vector<Message>& messages)
    {
        std::vector<std::pair<std::string, std::string>> contents, names;
        for (const Message& m : messages) {
            contents.emplace_back(m.name, m.content);
            names.emplace_back(bildirim::BILDIRIM_ANAHTAR, m.name);
        }
        ASSERT_EQ(planter->put_many(contents, 60s, 16), messages.size());
        ASSERT_EQ(planter->put_many(names, 60s, 16), messages.size());
    }

    // The feed list names every message, in order.
    void feed(const std::vector<Message>& messages)
    {
        fill_store("mesajlar", messages);
        std::string list;
        for (const Message& m : messages)
            list += m.name + "\n";
        write_file(bildirim::BESLEME_LISTE, list);
    }

    LocalDht network {4};
    std::unique_ptr<DhtPeer> planter = network.new_peer();
    Kalvor::Node node;
    TempDir dir;
    ScopedChdir in_dir;
    std::string key = bildirim::BILDIRIM_ANAHTAR;
};

constexpr std::size_t kLargest = 16 * 1024;

TEST_F(Window, ReceivingKeepsToItsWindowAndHoldsNoMoreThanItsContents)
{
    const auto messages = random_messages(40, kLargest / 2, kLargest, 51);
    plant_and_announce(messages);

    bildirim::WindowSettings window;
    window.in_flight = 4;
    window.starts_per_second = 0;  // unpaced, so that the window fills at once
    bildirim::WindowStats stats;
    const Printed printed = capture([&] { arama_once(node, key, receiving(window, stats)); });

    // Whatever the order the channel came in, each message's lines in it.
    std::string expected;
    for (const std::string& name : lines_of(read_file(bildirim::AMESAJ_LISTE))) {
        const auto m = std::find_if(messages.begin(), messages.end(), [&](const Message& x) { return x.name == name; });
        ASSERT_NE(m, messages.end()) << name;
        expected += listed_and_fetched(*m);
    }
    EXPECT_EQ(printed.output, expected);
    EXPECT_EQ(printed.errors, "");
    EXPECT_EQ(missing_names("mesajlar", names_of(messages)), std::vector<std::string> {});

    EXPECT_EQ(stats.started, messages.size());
    EXPECT_EQ(stats.max_in_flight, window.in_flight);
    EXPECT_EQ(stats.timed_out, 0u);
    EXPECT_GT(stats.max_held_bytes, 0u);
    EXPECT_LE(stats.max_held_bytes, (window.in_flight + 1) * kLargest) << "held more than a window of contents";
}

TEST_F(Window, PublishingKeepsToItsWindowAndHoldsNoMoreThanItsContents)
{
    const auto messages = random_messages(40, kLargest / 2, kLargest, 52);
    feed(messages);

    bildirim::WindowSettings window;
    window.in_flight = 4;
    window.starts_per_second = 0;
    bildirim::WindowStats stats;
    const Printed printed = capture([&] { besleme_once(node, publishing(window, stats)); });

    std::string expected;
    for (const Message& m : messages)
        expected += published(m.name);
    EXPECT_EQ(printed.output, expected);
    EXPECT_EQ(printed.errors, "");
    auto announced = planter->get(bildirim::BILDIRIM_ANAHTAR);
    std::sort(announced.begin(), announced.end());
    auto names = names_of(messages);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(announced, names);

    EXPECT_EQ(stats.started, 3 * messages.size()) << "a content put, its read-back and an announcement per line";
    EXPECT_EQ(stats.max_in_flight, window.in_flight);
    EXPECT_EQ(stats.timed_out, 0u);
    EXPECT_GT(stats.max_held_bytes, 0u);
    EXPECT_LE(stats.max_held_bytes, window.in_flight * kLargest) << "held more than a window of contents";
}

// OpenDHT has had requests that never complete; here the runner is really
// frozen. Each blocking call ends at the bound with its failure.
TEST_F(Window, BlockingCallsOfAFrozenRunnerFailAtTheBound)
{
    node.set_wait_bound(2s);
    FrozenRunner frozen(node);
    ASSERT_TRUE(frozen.frozen());

    const Printed put = capture([&] {
        EXPECT_FALSE(node.put("never answered", Kalvor::Blob {1, 2, 3}, {}));
    });
    EXPECT_EQ(put.errors, std::string(Kalvor::kDhtErrorLine) + "\n");
    EXPECT_EQ(put.output, "");

    const Printed get = capture([&] { EXPECT_TRUE(node.get("never answered").empty()); });
    EXPECT_EQ(get.errors, "");
    EXPECT_EQ(get.output, "");
}

TEST_F(Window, PublishingOnAFrozenRunnerFailsEachLineAtTheBoundThenRecovers)
{
    const auto messages = random_messages(5, 10, 1000, 53);
    feed(messages);
    node.set_wait_bound(2s);
    {
        FrozenRunner frozen(node);
        ASSERT_TRUE(frozen.frozen());
        bildirim::WindowStats stats;
        const Printed printed = capture([&] { besleme_once(node, publishing({}, stats)); });
        std::string expected;
        for (const Message& m : messages)
            expected += content_refused(m.name);
        EXPECT_EQ(printed.output, expected);
        EXPECT_EQ(printed.errors, repeated(Kalvor::kDhtErrorLine, messages.size()));
        EXPECT_EQ(stats.timed_out, messages.size());
    }
    // Released, the same node publishes the next pass as usual; the late
    // reports of the abandoned puts change nothing.
    const Printed printed = capture([&] { besleme_once(node); });
    std::string expected;
    for (const Message& m : messages)
        expected += published(m.name);
    EXPECT_EQ(printed.output, expected);
    EXPECT_EQ(printed.errors, "");
}

// What the lines of a receiving pass must be when every content read after
// the first `settled` may have ended without a value: those print what a
// failed read prints today, the first ones either that or their content.
void expect_fetched_or_not_found(const std::string& output, const std::vector<Message>& messages,
                                 std::size_t settled)
{
    std::string rest = output;
    std::size_t index = 0;
    for (const std::string& name : lines_of(read_file(bildirim::AMESAJ_LISTE))) {
        const auto m = std::find_if(messages.begin(), messages.end(), [&](const Message& x) { return x.name == name; });
        ASSERT_NE(m, messages.end()) << name;
        const std::string failed = listed_not_found(name);
        const std::string succeeded = listed_and_fetched(*m);
        if (rest.compare(0, failed.size(), failed) == 0) {
            rest.erase(0, failed.size());
        } else if (index < settled && rest.compare(0, succeeded.size(), succeeded) == 0) {
            rest.erase(0, succeeded.size());
        } else {
            ADD_FAILURE() << "announcement " << index << " printed " << printable(rest.substr(0, 300));
            return;
        }
        ++index;
    }
    EXPECT_EQ(index, messages.size());
    EXPECT_EQ(rest, "");
}

TEST_F(Window, ReceivingWhoseRunnerFreezesMidWindowEndsAtTheBound)
{
    const auto messages = random_messages(6, 10, 1000, 54);
    plant_and_announce(messages);
    node.set_wait_bound(3s);

    // Frozen just before the second content read starts: that one and every
    // later one can never be answered.
    std::optional<FrozenRunner> frozen;
    bildirim::WindowSettings window;
    window.before_start = [&](std::size_t n) {
        if (n == 1)
            frozen.emplace(node);
    };
    bildirim::WindowStats stats;
    const Printed printed = capture([&] { arama_once(node, key, receiving(window, stats)); });
    ASSERT_TRUE(frozen && frozen->frozen());

    expect_fetched_or_not_found(printed.output, messages, 1);
    EXPECT_EQ(printed.errors, "");
    EXPECT_GE(stats.timed_out, messages.size() - 1);
}

// A runner stopped under pending requests drops them unanswered: they and
// every later one fail at once, not at the bound.
TEST_F(Window, RequestsARunnerDropsMidWindowFailAtOnce)
{
    const auto messages = random_messages(6, 10, 1000, 55);
    plant_and_announce(messages);

    bildirim::WindowSettings window;
    window.before_start = [&](std::size_t n) {
        if (n == 2)
            node.stop();
    };
    bildirim::WindowStats stats;
    const Printed printed = capture([&] { arama_once(node, key, receiving(window, stats)); });
    expect_fetched_or_not_found(printed.output, messages, 2);
    EXPECT_EQ(printed.errors, "");
    EXPECT_EQ(stats.started, messages.size());
    EXPECT_EQ(stats.timed_out, 0u) << "a dropped request waited for the bound";
}

TEST_F(Window, PutsARunnerDropsMidWindowFailAtOnce)
{
    const auto messages = random_messages(6, 10, 1000, 56);
    feed(messages);

    bildirim::WindowSettings window;
    window.before_start = [&](std::size_t n) {
        if (n == 2)
            node.stop();
    };
    bildirim::WindowStats stats;
    const Printed printed = capture([&] { besleme_once(node, publishing(window, stats)); });
    // The first two lines' content puts were in flight (or done, and their
    // announcements then failed); every later line's put failed at once.
    std::string rest = printed.output;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const std::string refused = content_refused(messages[i].name);
        if (rest.compare(0, refused.size(), refused) == 0) {
            rest.erase(0, refused.size());
            continue;
        }
        ASSERT_LT(i, 2u) << printable(rest.substr(0, 300));
        const std::string put_not_announced = unannounced(messages[i].name);
        ASSERT_EQ(rest.compare(0, put_not_announced.size(), put_not_announced), 0) << printable(rest.substr(0, 300));
        rest.erase(0, put_not_announced.size());
    }
    EXPECT_EQ(rest, "");
    EXPECT_EQ(printed.errors, repeated(Kalvor::kDhtErrorLine, messages.size()));
    EXPECT_EQ(stats.timed_out, 0u) << "a dropped request waited for the bound";
}

// With a credit, the pace holds on average: a stage that was busy between
// starts (handling what it fetched) may catch up on the starts it could have
// made, up to the credit, and no further.
TEST(WindowPacing, IdleTimeIsCreditedUpToItsLimitAndThePaceHoldsOnAverage)
{
    constexpr double kPerSecond = 20.0;  // 50 ms apart
    bildirim::OperationWindow window({1000, kPerSecond, {}, false, bildirim::kPacingCredit}, 60s);
    std::size_t slot = 0;
    const auto starts = [&](std::size_t count) {
        const auto began = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < count; ++i)
            window.start(slot++).finish();
        return std::chrono::steady_clock::now() - began;
    };
    const auto spacing = std::chrono::duration<double>(1.0 / kPerSecond);

    // A fresh window has nothing to its credit.
    EXPECT_GE(starts(11), 10 * spacing);
    // Idle for longer than the credit lasts: that many start at once...
    std::this_thread::sleep_for(2 * bildirim::kPacingCredit * spacing);
    EXPECT_LT(starts(bildirim::kPacingCredit), bildirim::kPacingCredit * spacing / 2);
    // ...and no more: the next ones are paced again. The first of them is
    // due one spacing after the last of the burst, which was scheduled a
    // little before this clock is read: a millisecond is allowed for it.
    EXPECT_GE(starts(10), 9 * spacing - std::chrono::milliseconds(1));

    // Without a credit (the channel read's window), idle time buys nothing.
    bildirim::OperationWindow strict({1000, kPerSecond, {}, false, 0}, 60s);
    strict.start(slot++).finish();
    std::this_thread::sleep_for(20 * spacing);
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i)
        strict.start(slot++).finish();
    EXPECT_GE(std::chrono::steady_clock::now() - began, 9 * spacing);
}

// A stage starts the next step of its work on the slot whose step ended:
// a report that comes after its step was given up at the bound belongs to
// that step alone, and neither changes nor ends the one after it.
TEST(WindowTickets, AReportOfAStepGivenUpAtTheBoundDoesNotTouchTheNextStepOnItsSlot)
{
    bildirim::OperationWindow window({4, 0.0, {}, false, 0}, 50ms);
    const bildirim::OperationWindow::Ticket late = window.start(7);
    const auto first = window.wait();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].slot, 7u);
    EXPECT_TRUE(first[0].timed_out);

    const bildirim::OperationWindow::Ticket next = window.start(7);
    bool late_ran = false;
    EXPECT_FALSE(late.update([&] { late_ran = true; }));
    EXPECT_FALSE(late_ran);
    late.finish();
    EXPECT_EQ(window.in_flight(), 1u) << "the late report ended the next step";
    bool next_ran = false;
    EXPECT_TRUE(next.update([&] { next_ran = true; }));
    EXPECT_TRUE(next_ran);
    next.finish();
    const auto second = window.wait();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_FALSE(second[0].timed_out) << "the next step ended by its own report";
}

}  // namespace

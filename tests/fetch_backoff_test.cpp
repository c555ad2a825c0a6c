// SPDX-License-Identifier: GPL-3.0-or-later
// The back-off of names whose content was not found, on a clock the test
// moves by hand: growing intervals in cycles, a cap in seconds, a state that
// follows the channel, and a forged allowance that grows while fetches give
// up at it.
#include "fetch_backoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>

namespace {

using bildirim::FetchBackoff;
using namespace std::chrono_literals;

// The channel's names as a cycle hands them over: views of names it holds.
std::unordered_set<std::string_view> views(const std::unordered_set<std::string>& names)
{
    return {names.begin(), names.end()};
}

class FetchBackoffOnAHandClock : public testing::Test {
protected:
    // Runs cycles, each `cycle` long, in which `name` is fetched when due and
    // misses; the cycles (1, 2, ...) in which it was tried.
    std::vector<std::size_t> tries(const std::string& name, std::size_t cycles, std::chrono::seconds cycle)
    {
        std::vector<std::size_t> tried;
        for (std::size_t c = 1; c <= cycles; ++c) {
            backoff.begin_cycle({name});
            if (backoff.due(name)) {
                tried.push_back(c);
                backoff.missed(name, false);
                // A second announcement of it in the same cycle is tried as
                // before; a third is not.
                EXPECT_TRUE(backoff.due(name));
                backoff.missed(name, false);
                EXPECT_FALSE(backoff.due(name));
            }
            now += cycle;
        }
        return tried;
    }

    FetchBackoff::Clock::time_point now {FetchBackoff::Clock::time_point {} + 1000h};
    FetchBackoff backoff {[this] { return now; }};
};

TEST_F(FetchBackoffOnAHandClock, ANameThatKeepsMissingSitsOutTwiceAsManyCyclesEachTimeUpToACap)
{
    const std::string name(64, 'a');
    // Short cycles: the cycle counts decide.
    const std::vector<std::size_t> tried = tries(name, 200, 1s);
    ASSERT_GE(tried.size(), 7u);
    EXPECT_EQ(tried[0], 1u);
    for (std::size_t i = 1; i < tried.size(); ++i) {
        const std::size_t out = std::min<std::size_t>(std::size_t {1} << std::min<std::size_t>(i - 1, 5), 32);
        const std::size_t sat_out = tried[i] - tried[i - 1] - 1;
        EXPECT_GE(sat_out, out) << "try " << i;
        EXPECT_LE(sat_out, out + (out + 1) / 2) << "try " << i;
    }
    // Far fewer gets than cycles, yet never more than 48 cycles apart.
    EXPECT_LE(tried.size(), 14u);
}

TEST_F(FetchBackoffOnAHandClock, LongCyclesTryAgainWithinFiveMinutes)
{
    const std::string name(64, 'b');
    // The users' cycles, about a minute each: the cap in seconds decides.
    const std::vector<std::size_t> tried = tries(name, 60, 55s);
    for (std::size_t i = 1; i < tried.size(); ++i)
        EXPECT_LE((tried[i] - tried[i - 1]) * 55, 300u + 55u) << "try " << i;
    EXPECT_LE(tried.size(), 15u) << "a fake name costs a get every fifth or sixth cycle";
    EXPECT_GE(tried.size(), 10u);
}

TEST_F(FetchBackoffOnAHandClock, FoundNamesAndNamesOffTheChannelAreForgotten)
{
    const std::string gone(64, 'c');
    const std::string kept(64, 'd');
    backoff.begin_cycle({gone, kept});
    backoff.missed(gone, false);
    backoff.missed(kept, false);
    EXPECT_EQ(backoff.size(), 2u);
    backoff.begin_cycle({kept});
    EXPECT_EQ(backoff.size(), 1u);
    EXPECT_TRUE(backoff.due(gone)) << "a name that comes back starts afresh";
    EXPECT_FALSE(backoff.due(kept));
    backoff.found(kept);
    EXPECT_EQ(backoff.size(), 0u);
    EXPECT_TRUE(backoff.due(kept));
}

TEST_F(FetchBackoffOnAHandClock, TheForgedAllowanceDoublesWhileFetchesGiveUpAtItAndIsBounded)
{
    const std::string name(64, 'e');
    EXPECT_EQ(backoff.forged_allowance(name), bildirim::kFirstForgedAllowance);
    std::size_t expected = bildirim::kFirstForgedAllowance;
    for (int i = 0; i < 12; ++i) {
        backoff.begin_cycle({name});
        backoff.missed(name, true);
        expected = std::min(expected * 2, bildirim::kLargestForgedAllowance);
        EXPECT_EQ(backoff.forged_allowance(name), expected) << i;
    }
    EXPECT_EQ(expected, bildirim::kLargestForgedAllowance);
    // A fetch that saw every value without giving up starts over.
    backoff.begin_cycle({name});
    backoff.missed(name, false);
    EXPECT_EQ(backoff.forged_allowance(name), bildirim::kFirstForgedAllowance);
}

// Past a key's id list, which one storing node may have made up, the whole
// key is got once a value lifetime a name: what a lie hides is found within
// one, and a name without content costs it no more often.
TEST_F(FetchBackoffOnAHandClock, TheWholeKeyPastItsListIsGotOnceALifetime)
{
    const std::string name(64, 'f');
    EXPECT_TRUE(backoff.whole_get_due(name));
    backoff.begin_cycle({name});
    backoff.missed(name, false, true);
    now += bildirim::kValueLifetime - 1s;
    backoff.begin_cycle({name});
    EXPECT_FALSE(backoff.whole_get_due(name));
    // A miss without it keeps the time of the last.
    backoff.missed(name, false);
    EXPECT_FALSE(backoff.whole_get_due(name));
    now += 1s;
    EXPECT_TRUE(backoff.whole_get_due(name));
}

// A forgery read under a name's key is known, with its size, for a value
// lifetime from when it was read, and then forgotten.
TEST_F(FetchBackoffOnAHandClock, AForgedIdIsKnownWithItsSizeForALifetime)
{
    const std::string name(64, '9');
    backoff.begin_cycle({name});
    backoff.missed(name, false, false, {{7, 60000}});
    std::size_t bytes = 0;
    EXPECT_TRUE(backoff.known_forged(name, 7, &bytes));
    EXPECT_EQ(bytes, 60000u);
    EXPECT_FALSE(backoff.known_forged(name, 8));
    now += bildirim::kValueLifetime - 1s;
    EXPECT_TRUE(backoff.known_forged(name, 7));
    now += 1s;
    EXPECT_FALSE(backoff.known_forged(name, 7));
}

// However many names miss, a cycle tries only its share of them again,
// those waiting longest first, so every one of them still comes round.
TEST_F(FetchBackoffOnAHandClock, ACycleTriesAtMostItsShareOfNamesThatMissedLongestWaitingFirst)
{
    constexpr std::size_t kNames = 10;
    constexpr std::size_t kShare = 3;
    std::unordered_set<std::string> names;
    for (std::size_t i = 0; i < kNames; ++i)
        names.insert(std::string(63, 'a') + static_cast<char>('0' + i));
    backoff.begin_cycle(views(names), kShare);
    for (const std::string& name : names) {
        ASSERT_TRUE(backoff.due(name)) << "never missed";
        backoff.missed(name, false);
    }
    std::map<std::string, std::size_t> tries;
    for (std::size_t cycle = 0; cycle < 12; ++cycle) {
        // Past the cap in seconds: every name's interval is over.
        now += bildirim::kLongestWait + 1s;
        backoff.begin_cycle(views(names), kShare);
        std::size_t due = 0;
        for (const std::string& name : names)
            if (backoff.due(name)) {
                ++due;
                ++tries[name];
                backoff.missed(name, false);
            }
        EXPECT_EQ(due, kShare) << "cycle " << cycle;
    }
    // 36 tries over 10 names, round and round: 3 or 4 each.
    ASSERT_EQ(tries.size(), kNames);
    for (const auto& [name, count] : tries) {
        EXPECT_GE(count, 3u) << name;
        EXPECT_LE(count, 4u) << name;
    }
}

// Under a flood of names that keep missing, a name seen lately is tried
// again as soon as its interval is over: content that appears late is a
// recent name's. The flood still comes round, name by name.
TEST_F(FetchBackoffOnAHandClock, ANameSeenLatelyIsTriedAgainAheadOfAFloodThatKeepsMissing)
{
    constexpr std::size_t kFlood = 40;
    constexpr std::size_t kShare = 4;
    std::unordered_set<std::string> names;
    for (std::size_t i = 0; i < kFlood; ++i)
        names.insert(std::string(62, 'b') + static_cast<char>('a' + i / 10) + static_cast<char>('0' + i % 10));
    const auto run_cycle = [&] {
        now += bildirim::kLongestWait + 1s;
        backoff.begin_cycle(views(names), kShare);
        std::vector<std::string> tried;
        for (const std::string& name : names)
            if (backoff.due(name)) {
                tried.push_back(name);
                backoff.missed(name, false);
            }
        return tried;
    };
    run_cycle();  // every name's first try: all due
    std::map<std::string, std::size_t> tries;
    for (std::size_t cycle = 0; cycle < 30; ++cycle)
        for (const std::string& name : run_cycle())
            ++tries[name];
    ASSERT_EQ(tries.size(), kFlood) << "some name never came round";
    for (const auto& [name, count] : tries) {
        EXPECT_GE(count, 2u) << name;
        EXPECT_LE(count, 4u) << name;
    }

    const std::string lately(64, 'c');
    names.insert(lately);
    const auto first = run_cycle();
    ASSERT_NE(std::find(first.begin(), first.end(), lately), first.end()) << "a new name is always due";
    const auto next = run_cycle();
    EXPECT_EQ(next.size(), kShare);
    EXPECT_NE(std::find(next.begin(), next.end(), lately), next.end())
        << "the name seen lately waited behind the flood";
}

}  // namespace

// SPDX-License-Identifier: GPL-3.0-or-later
// The memory of recent names, on a clock the test moves by hand.
#include "recent_names.h"

#include <gtest/gtest.h>

namespace {

using bildirim::RecentNames;
using namespace std::chrono_literals;

class RecentNamesOnAHandClock : public testing::Test {
protected:
    RecentNames::Clock::time_point now {RecentNames::Clock::time_point {} + 1000h};
    RecentNames names {[this] { return now; }};

    // Reads of the channel come and go, so that only the seconds decide.
    void pass_reads() {
        for (unsigned i = 0; i <= bildirim::kSeenReads; ++i)
            names.read_begins();
    }
};

TEST_F(RecentNamesOnAHandClock, WindowsEndAsDocumentedAndBothFitTheValueLifetime)
{
    static_assert(bildirim::kSeenWindow < bildirim::kAnnouncedWindow);
    static_assert(bildirim::kAnnouncedWindow + bildirim::kSeenWindow <= std::chrono::minutes(10));

    names.seen("seen");
    names.announced("ours");
    pass_reads();
    EXPECT_FALSE(names.recent("never"));
    const struct {
        std::chrono::seconds at;
        bool seen;
        bool ours;
    } table[] = {
        {0s, true, true},
        {149s, true, true},
        {150s, false, true},
        {449s, false, true},
        {450s, false, false},
    };
    const auto start = now;
    for (const auto& row : table) {
        now = start + row.at;
        EXPECT_EQ(names.recent("seen"), row.seen) << row.at.count() << " s";
        EXPECT_EQ(names.recent("ours"), row.ours) << row.at.count() << " s";
    }
}

TEST_F(RecentNamesOnAHandClock, ASightingRenewsTheWindowButNeverShortensIt)
{
    names.seen("a");
    now += 100s;
    names.seen("a");
    pass_reads();
    now += 100s;  // 200 s after the first sighting, 100 s after the second
    EXPECT_TRUE(names.recent("a"));
    now += 50s;
    EXPECT_FALSE(names.recent("a"));

    names.announced("b");  // trusted for 450 s
    now += 10s;
    names.seen("b");       // would end at 160 s: must not cut the 450 s
    pass_reads();
    now += 400s;
    EXPECT_TRUE(names.recent("b"));
    now += 40s;
    EXPECT_FALSE(names.recent("b"));
}

TEST_F(RecentNamesOnAHandClock, ExpiredNamesAreForgotten)
{
    for (int i = 0; i < 100; ++i)
        names.seen("old" + std::to_string(i));
    now += 100s;
    names.seen("young");
    names.announced("ours");
    pass_reads();
    EXPECT_EQ(names.size(), 102u);
    EXPECT_EQ(names.forget_expired(), 102u);
    now += 60s;
    EXPECT_EQ(names.forget_expired(), 2u);
    EXPECT_TRUE(names.recent("young"));
    EXPECT_FALSE(names.recent("old0"));
    now += 400s;  // past the announcement's 450 s as well
    EXPECT_EQ(names.forget_expired(), 0u);
}

// A cycle longer than the seconds allow: the two reads after a sighting
// still count it as standing, the third no longer, unless it is seen again.
TEST_F(RecentNamesOnAHandClock, ASightingLastsTheNextTwoReadsHoweverLongTheyTake)
{
    names.read_begins();
    names.seen("slow");
    names.seen("again");
    names.announced("ours");
    const struct {
        bool sees_again;  // this read lists "again"
        bool slow;        // "slow" still recent after this read began
        bool again;
    } reads[] = {
        {false, true, true},
        {true, true, true},
        {false, false, true},
        {false, false, true},
        {false, false, false},
    };
    for (std::size_t i = 0; i < std::size(reads); ++i) {
        now += 300s;  // every read outlasts the 150 s of a sighting
        names.read_begins();
        EXPECT_EQ(names.recent("slow"), reads[i].slow) << "read " << i + 2;
        EXPECT_EQ(names.recent("again"), reads[i].again) << "read " << i + 2;
        if (reads[i].sees_again)
            names.seen("again");
    }
    // Our own word is not stretched by reads: past its 450 s it is gone.
    EXPECT_FALSE(names.recent("ours"));
    EXPECT_EQ(names.forget_expired(), 0u);
}

// With a stand-down spread, each sighting's window is longer by a share of
// it drawn afresh: holders of a message whose keeper left do not all put it
// again at the same moment, and none waits past the spread.
TEST_F(RecentNamesOnAHandClock, ASightingsStandDownIsDrawnWithinTheSpread)
{
    constexpr auto spread = 100s;
    RecentNames spread_names {[this] { return now; }, spread};
    constexpr int kNames = 200;
    for (int i = 0; i < kNames; ++i)
        spread_names.seen("name " + std::to_string(i));
    for (unsigned i = 0; i <= bildirim::kSeenReads; ++i)
        spread_names.read_begins();
    const auto start = now;
    const auto still_recent = [&](std::chrono::seconds after) {
        now = start + after;
        int recent = 0;
        for (int i = 0; i < kNames; ++i)
            recent += spread_names.recent("name " + std::to_string(i)) ? 1 : 0;
        return recent;
    };
    EXPECT_EQ(still_recent(bildirim::kSeenWindow - 1s), kNames);
    // About a quarter, a half, three quarters; far from all or none.
    const int quarter = still_recent(bildirim::kSeenWindow + spread / 4);
    const int half = still_recent(bildirim::kSeenWindow + spread / 2);
    const int three_quarters = still_recent(bildirim::kSeenWindow + spread * 3 / 4);
    EXPECT_GT(quarter, half);
    EXPECT_GT(half, three_quarters);
    EXPECT_GT(half, kNames / 4);
    EXPECT_LT(half, kNames * 3 / 4);
    EXPECT_EQ(still_recent(bildirim::kSeenWindow + spread + 1s), 0);
}

// What the store holds at start is held back within its spread, and stays
// publishing's (not the content repair's) until a read lists it or we
// announce it, also once its moment has passed in the cycle.
TEST_F(RecentNamesOnAHandClock, AHoldBackEndsWithinItsSpreadAndStaysPublishingsUntilSeenOrAnnounced)
{
    constexpr auto spread = 100s;
    constexpr int kNames = 200;
    const auto name = [](int i) { return "held " + std::to_string(i); };
    for (int i = 0; i < kNames; ++i)
        names.hold_back(name(i), spread);
    const auto start = now;
    const auto held = [&](std::chrono::seconds after) {
        now = start + after;
        int recent = 0;
        for (int i = 0; i < kNames; ++i)
            recent += names.recent(name(i)) ? 1 : 0;
        return recent;
    };
    const int at_half = held(spread / 2);
    EXPECT_GT(at_half, kNames / 4);
    EXPECT_LT(at_half, kNames * 3 / 4);
    EXPECT_EQ(held(spread + 1s), 0);
    EXPECT_TRUE(names.held_back_only(name(0)));
    names.seen(name(0));
    names.announced(name(1));
    EXPECT_FALSE(names.held_back_only(name(0)));
    EXPECT_FALSE(names.held_back_only(name(1)));
    EXPECT_TRUE(names.held_back_only(name(2)));
    EXPECT_FALSE(names.held_back_only("never held"));
    // A name seen before it is held back is not publishing's alone.
    names.seen("seen first");
    names.hold_back("seen first", spread);
    EXPECT_FALSE(names.held_back_only("seen first"));
}

TEST(RecentNamesOnTheRealClock, ANameJustSeenIsRecent)
{
    RecentNames names;
    names.seen("x");
    EXPECT_TRUE(names.recent("x"));
    EXPECT_FALSE(names.recent("y"));
}

}  // namespace

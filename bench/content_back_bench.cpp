// SPDX-License-Identifier: GPL-3.0-or-later
// How long a message's content stays gone under an announcement that another
// peer keeps alive, until one of its holders reads it back and puts it again:
// n holders (1, 4 and 12), each with a repair schedule of its own (its own
// drawn offset, its own start, a cycle every C seconds and up to 2 s more),
// M names whose content vanishes each at a moment drawn over one period,
// after a period of warming up. A name's delay is the time until the first
// check of any holder after it vanished (that check puts the content back in
// the same stage; a read of the channel a cycle later lists it again). The
// schedule is the daemon's own (RepairSchedule); the DHT side of a check is
// what repair_bench measures. Ours, at the shipped period, beside every
// holder checking once a value lifetime (600 s, as before), with the checks
// each holder makes an hour: the price of the shorter delays.
//
// Run:  build/test/bench/content_back_bench [M=500] [trials=40] [C=52]
#include "bench_util.h"
#include "repair_schedule.h"
#include "tunables.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using bildirim_bench::non_negative_argument;
using Clock = bildirim::RepairSchedule::Clock;
using Ms = std::chrono::milliseconds;

struct Figures {
    double mean_minutes = 0;
    double p99_minutes = 0;
    double max_minutes = 0;
    double over_ten = 0;         // share of delays over 10 minutes
    double checks_per_hour = 0;  // one holder's
};

std::string random_name(std::mt19937_64& random)
{
    static const char kHex[] = "0123456789abcdef";
    std::string name(64, '0');
    for (char& digit : name)
        digit = kHex[random() % 16];
    return name;
}

// One trial: the delays of every name, in milliseconds, and the checks made.
void run_trial(std::size_t holders, std::chrono::seconds period, std::size_t names_count, long cycle_seconds,
               std::mt19937_64& random, std::vector<double>& delays, std::size_t& checks, double& holder_hours)
{
    std::vector<std::string> names;
    for (std::size_t i = 0; i < names_count; ++i)
        names.push_back(random_name(random));
    std::sort(names.begin(), names.end());
    std::string listing;
    for (const std::string& name : names)
        listing += name + "\n";

    const long period_ms = std::chrono::duration_cast<Ms>(period).count();
    const long cycle_ms = cycle_seconds * 1000;
    // Vanishing moments in [period, 2 period); checks run to 3 periods and
    // a bit, so that every name's next check after it is seen.
    std::vector<long> vanish(names.size());
    std::uniform_int_distribution<long> in_period(period_ms, 2 * period_ms - 1);
    for (long& at : vanish)
        at = in_period(random);
    const long end_ms = 3 * period_ms + 4 * cycle_ms;

    const Clock::time_point base = Clock::now();
    std::map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < names.size(); ++i)
        index[names[i]] = i;
    std::vector<long> first_after(names.size(), std::numeric_limits<long>::max());
    std::uniform_int_distribution<long> start_in(0, cycle_ms - 1);
    std::uniform_int_distribution<long> drift(0, 2000);
    for (std::size_t h = 0; h < holders; ++h) {
        bildirim::RepairSchedule schedule(period);
        for (long now = start_in(random); now < end_ms; now += cycle_ms + drift(random)) {
            std::istringstream held(listing);
            std::istringstream listed(listing);
            const auto due = schedule.take_due(base + Ms(now), bildirim::kValueLifetime, held, listed);
            checks += due.checks.size();
            for (const std::string& name : due.checks) {
                const std::size_t i = index.at(name);
                if (now >= vanish[i])
                    first_after[i] = std::min(first_after[i], now);
            }
        }
    }
    holder_hours += static_cast<double>(holders) * static_cast<double>(end_ms) / 3.6e6;
    for (std::size_t i = 0; i < names.size(); ++i)
        delays.push_back(static_cast<double>(first_after[i] - vanish[i]));
}

Figures measure(std::size_t holders, std::chrono::seconds period, std::size_t names, long trials,
                long cycle_seconds, std::uint64_t seed)
{
    std::mt19937_64 random(seed);
    std::vector<double> delays;
    std::size_t checks = 0;
    double holder_hours = 0;
    for (long t = 0; t < trials; ++t)
        run_trial(holders, period, names, cycle_seconds, random, delays, checks, holder_hours);
    std::sort(delays.begin(), delays.end());
    Figures figures;
    double sum = 0;
    std::size_t over = 0;
    for (const double delay : delays) {
        sum += delay;
        if (delay > 600000)
            ++over;
    }
    figures.mean_minutes = sum / static_cast<double>(delays.size()) / 60000;
    figures.p99_minutes = delays[delays.size() * 99 / 100] / 60000;
    figures.max_minutes = delays.back() / 60000;
    figures.over_ten = static_cast<double>(over) / static_cast<double>(delays.size());
    figures.checks_per_hour = static_cast<double>(checks) / holder_hours;
    return figures;
}

void print(const char* what, const Figures& figures)
{
    std::printf("  %-24s mean %5.2f min, p99 %5.2f, max %5.2f, over 10 min %5.1f %%, %8.0f checks a holder an hour\n",
                what, figures.mean_minutes, figures.p99_minutes, figures.max_minutes, 100 * figures.over_ten,
                figures.checks_per_hour);
}

}  // namespace

int main(int argc, char** argv)
{
    const auto names = static_cast<std::size_t>(std::max(1L, non_negative_argument(argc, argv, 1, 500)));
    const long trials = std::max(1L, non_negative_argument(argc, argv, 2, 40));
    const long cycle_seconds = std::max(1L, non_negative_argument(argc, argv, 3, 52));
    std::printf("content_back_bench: %zu names, %ld trials, a cycle every %ld-%ld s\n", names, trials,
                cycle_seconds, cycle_seconds + 2);
    const auto reference_period = std::chrono::duration_cast<std::chrono::seconds>(bildirim::kValueLifetime);
    for (const std::size_t holders : {std::size_t {1}, std::size_t {4}, std::size_t {12}}) {
        std::printf("%zu holder%s (goal: back within %d minutes)\n", holders, holders == 1 ? "" : "s",
                    holders == 1 ? 30 : 10);
        const Figures ours = measure(holders, bildirim::kDefaultRepairPeriod, names, trials, cycle_seconds, 17 + holders);
        const Figures reference = measure(holders, reference_period, names, trials, cycle_seconds, 17 + holders);
        char label[64];
        std::snprintf(label, sizeof label, "ours (every %lld s)", static_cast<long long>(bildirim::kDefaultRepairPeriod.count()));
        print(label, ours);
        std::snprintf(label, sizeof label, "reference (every %lld s)", static_cast<long long>(reference_period.count()));
        print(label, reference);
        std::printf("  mean delay ours/reference %.2f, checks ours/reference %.2f\n",
                    ours.mean_minutes / reference.mean_minutes, ours.checks_per_hour / reference.checks_per_hour);
    }
    return 0;
}

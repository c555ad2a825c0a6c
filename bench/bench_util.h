// SPDX-License-Identifier: GPL-3.0-or-later
// What every benchmark needs: its numbers from the command line, the time
// since a start, a median, and quiet while the code it measures prints.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace bildirim_bench {

using Clock = std::chrono::steady_clock;

// Argument `index` of the command line (1 for the first) read as a whole
// number the way strtol reads it (leading digits; no digit at all reads as
// 0). Two kinds, because the benchmarks take two kinds of numbers:
//
// a count, where 0 means "the default": `fallback` when the argument is
// missing or reads as 0 or less;
std::size_t positive_argument(int argc, char** argv, int index, std::size_t fallback);
// a number where 0 is a value of its own (a delay of 0 ms): `fallback` when
// the argument is missing or reads as less than 0.
long non_negative_argument(int argc, char** argv, int index, long fallback);

// The command line the benchmarks of one stage (fetch_bench, publish_bench)
// begin with: [N=1000] [delay_ms=0] [S=N] [window], each read as
// non_negative_argument reads it.
struct StageArguments {
    std::size_t messages = 0;   // N, 1 at least
    long delay_ms = 0;          // the UDP delay line's one-way delay; 0: none
    std::size_t sample = 0;     // S, what the one-at-a-time sides measure: 1 to N
    std::size_t in_flight = 0;  // the window, 1 at least; `default_in_flight` if not given
};
StageArguments stage_arguments(int argc, char** argv, std::size_t default_in_flight);

// Seconds since `start`.
double seconds_since(Clock::time_point start);

// The median of `values`; 0 for none.
double median(std::vector<double> values);

// While it lives, standard output goes to /dev/null and, when it is given a
// path, standard error to that file (emptied first): the stages print every
// line they handle, which would cost the terminal's time and bury the
// figures. Both streams are flushed at each switch.
class SilencedOutput {
public:
    SilencedOutput();
    explicit SilencedOutput(const std::string& error_path);
    ~SilencedOutput();
    SilencedOutput(const SilencedOutput&) = delete;
    SilencedOutput& operator=(const SilencedOutput&) = delete;

    // Gives both streams back (the destructor does otherwise); what standard
    // error received meanwhile, "" when it was not redirected. Only the
    // first call restores; later ones return "".
    std::string restore();

private:
    std::string error_path_;
    int saved_out_ = -1;
    int saved_err_ = -1;
};

}  // namespace bildirim_bench

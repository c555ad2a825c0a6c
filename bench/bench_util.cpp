// SPDX-License-Identifier: GPL-3.0-or-later
#include "bench_util.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <sstream>
#include <unistd.h>

namespace bildirim_bench {

namespace {

long read_argument(int argc, char** argv, int index, long fallback)
{
    return index < argc ? std::strtol(argv[index], nullptr, 10) : fallback;
}

// C++ streams and stdio keep separate buffers, so both are emptied before a descriptor changes
// target.
void flush_all()
{
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
}

}  // namespace

std::size_t positive_argument(int argc, char** argv, int index, std::size_t fallback)
{
    if (index >= argc)
        return fallback;
    // The index is known to exist here, so the 0 is never used; the early return also keeps the
    // unsigned fallback from being converted to long.
    const long value = read_argument(argc, argv, index, 0);
    return value > 0 ? static_cast<std::size_t>(value) : fallback;
}

long non_negative_argument(int argc, char** argv, int index, long fallback)
{
    const long value = read_argument(argc, argv, index, fallback);
    return value >= 0 ? value : fallback;
}

StageArguments stage_arguments(int argc, char** argv, std::size_t default_in_flight)
{
    StageArguments arguments;
    // An argument of 0 becomes 1, while a negative one gives 1000.
    arguments.messages = static_cast<std::size_t>(std::max(1L, non_negative_argument(argc, argv, 1, 1000)));
    arguments.delay_ms = non_negative_argument(argc, argv, 2, 0);
    const auto messages = static_cast<long>(arguments.messages);
    // N has to be settled first, being both the default and the upper bound: with N=200, S=500
    // gives 200 and S=0 gives 1.
    arguments.sample = static_cast<std::size_t>(
        std::min<long>(messages, std::max(1L, non_negative_argument(argc, argv, 3, messages))));
    arguments.in_flight = static_cast<std::size_t>(
        std::max(1L, non_negative_argument(argc, argv, 4, static_cast<long>(default_in_flight))));
    return arguments;
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    // Sorts the by-value copy, so the caller's order stays as it was.
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    // An even count averages the two middle values: 1, 2, 4, 10 gives 3.
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

SilencedOutput::SilencedOutput() : SilencedOutput(std::string()) {}

SilencedOutput::SilencedOutput(const std::string& error_path) : error_path_(error_path)
{
    // Text still buffered belongs to the old target; flushed after the switch, it would land in
    // /dev/null.
    flush_all();
    saved_out_ = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
    // Without a path saved_err_ stays -1, which restore() takes as standard error not redirected.
    if (!error_path_.empty()) {
        saved_err_ = ::dup(STDERR_FILENO);
        const int err = ::open(error_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ::dup2(err, STDERR_FILENO);
        ::close(err);
    }
}

SilencedOutput::~SilencedOutput()
{
    restore();
}

std::string SilencedOutput::restore()
{
    // A negative descriptor marks the streams as given back, so the destructor does nothing after
    // an explicit restore().
    if (saved_out_ < 0)
        return {};
    // Must come before the switch back, so silenced text stays off the real output and the error
    // file is complete when read below.
    flush_all();
    ::dup2(saved_out_, STDOUT_FILENO);
    ::close(saved_out_);
    saved_out_ = -1;
    if (saved_err_ < 0)
        return {};
    ::dup2(saved_err_, STDERR_FILENO);
    ::close(saved_err_);
    saved_err_ = -1;
    std::ifstream in(error_path_, std::ios::binary);
    std::ostringstream errors;
    errors << in.rdbuf();
    return errors.str();
}

}  // namespace bildirim_bench

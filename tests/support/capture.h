// SPDX-License-Identifier: GPL-3.0-or-later
// What code run inside the test process prints: its standard output and
// error, captured while it runs.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace bildirim_test {

struct Printed {
    std::string output;  // standard output
    std::string errors;  // standard error
};

// Runs `work` with standard output and error captured (gtest's capture, at
// the file descriptors, so that output of any kind is caught); what each
// received.
template <typename Work>
Printed capture(Work&& work)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
        std::forward<Work>(work)();
    } catch (...) {
        // Ends the capture, so that the next test can capture again.
        testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        throw;
    }
    Printed printed;
    printed.errors = testing::internal::GetCapturedStderr();
    printed.output = testing::internal::GetCapturedStdout();
    return printed;
}

}  // namespace bildirim_test

// SPDX-License-Identifier: GPL-3.0-or-later
// A fresh directory for one test, removed with everything in it at the end.
#pragma once

#include <string>
#include <vector>

namespace bildirim_test {

class TempDir {
public:
    // Made in $TMPDIR (else /tmp) as `prefix`.XXXXXX.
    explicit TempDir(const std::string& prefix = "bildirim-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Changes the working directory for the life of the object (the stages work
// relative to it), and changes it back afterwards.
class ScopedChdir {
public:
    explicit ScopedChdir(const std::string& dir);
    ~ScopedChdir();
    ScopedChdir(const ScopedChdir&) = delete;
    ScopedChdir& operator=(const ScopedChdir&) = delete;

private:
    std::string previous_;
};

// Whole-file helpers for fixtures; they fail the test on error.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
// The same for the harness, which benchmarks share: no test to fail, so ""
// for a file that cannot be read, false for one that cannot be written.
std::string contents_of(const std::string& path);
bool write_contents(const std::string& path, const std::string& content);
bool file_exists(const std::string& path);
// Names in a directory, dot files included, sorted; "." and ".." left out.
std::vector<std::string> list_dir(const std::string& dir);

}  // namespace bildirim_test

// SPDX-License-Identifier: GPL-3.0-or-later
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace bildirim_test {

// Gives tests a scratch directory and a temporary change of working directory, both undone by
// destructors, plus helpers that read, write and list files. The constructors throw when a system
// call fails, while the destructors ignore errors. read_file and write_file add gtest checks on
// top of contents_of and write_contents.
TempDir::TempDir(const std::string& prefix)
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so afterwards pattern holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error(std::string("mkdtemp failed: ") + std::strerror(errno));
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // Tests make directories unwritable on purpose; give the rights back
    // first, but never through a link to somewhere else.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // is_directory follows links, hence the second test. The chmod runs before the increment
        // that opens the directory, so the walk can enter it.
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ignored);
}

ScopedChdir::ScopedChdir(const std::string& dir)
{
    char buffer[PATH_MAX];
    if (::getcwd(buffer, sizeof buffer) == nullptr)
        throw std::runtime_error("getcwd failed");
    previous_ = buffer;
    if (::chdir(dir.c_str()) != 0)
        throw std::runtime_error("chdir failed: " + dir);
}

ScopedChdir::~ScopedChdir()
{
    [[maybe_unused]] const int ignored = ::chdir(previous_.c_str());
}

std::string contents_of(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    // A missing file and an empty one both end as "", since nothing is inserted.
    content << in.rdbuf();
    return content.str();
}

bool write_contents(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing flushes the buffer, so a write that fails only then, as on a full disk, still shows
    // in good().
    out.close();
    return out.good();
}

std::string read_file(const std::string& path)
{
    EXPECT_TRUE(std::ifstream(path, std::ios::binary).good()) << "cannot read " << path;
    return contents_of(path);
}

void write_file(const std::string& path, const std::string& content)
{
    // ASSERT_TRUE returns from this helper only; the calling test goes on, marked as failed.
    ASSERT_TRUE(write_contents(path, content)) << "cannot write " << path;
}

bool file_exists(const std::string& path)
{
    struct stat info {};
    // lstat does not follow links, so a dangling symlink counts as existing.
    return ::lstat(path.c_str(), &info) == 0;
}

std::vector<std::string> list_dir(const std::string& dir)
{
    std::vector<std::string> names;
    // A directory that cannot be opened gives an empty list.
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* entry = ::readdir(d)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace bildirim_test

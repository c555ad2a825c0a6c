// SPDX-License-Identifier: GPL-3.0-or-later
#include "kept_file.h"

#include "console.h"
#include "message_store.h"
#include "state_file.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace bildirim {

// Carries the schedule's kept puts across a restart by translating between two clocks: the
// schedule holds steady-clock instants, which mean nothing to a later process, while the file
// holds Unix seconds. load() turns each line into an age and subtracts it from the current steady
// time; save() does the reverse. Both share written_, the list as last loaded or written, which
// lets save() return without touching the disk while nothing changed.
const char* const kKeptFile = "bildirim.tutulanlar";
const char* const kKeptTempFile = ".bildirim.tutulanlar.yaziliyor";

namespace {

using SteadyClock = RepairSchedule::Clock;
using WallClock = std::chrono::system_clock;

// One line of the file, or false.
bool parse(const std::string& line, std::string& name, long long& put_seconds, std::uint64_t& moved)
{
    std::istringstream fields(line);
    std::string seconds, id, rest;
    if (!(fields >> name >> seconds >> id) || (fields >> rest) || !is_message_name(name))
        return false;
    // At most 18 digits always fit a long long, so stoll below cannot throw on a garbled line; a
    // sign is refused too.
    if (seconds.empty() || seconds.size() > 18 || seconds.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // 16 hex digits fill 64 bits exactly, so stoull cannot overflow. Only lowercase passes, which
    // is what save() writes with %llx.
    if (id.empty() || id.size() > 16 || id.find_first_not_of("0123456789abcdef") != std::string::npos)
        return false;
    put_seconds = std::stoll(seconds);
    moved = std::stoull(id, nullptr, 16);
    return true;
}

// Compares position by position: the same puts in another order count as a change and cost one
// more write.
bool same(const std::vector<RepairSchedule::KeptPut>& a, const std::vector<RepairSchedule::KeptPut>& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].name != b[i].name || a[i].put_at != b[i].put_at || a[i].moved != b[i].moved)
            return false;
    return true;
}

}  // namespace

void KeptFile::load(RepairSchedule& schedule, std::chrono::seconds lifetime)
{
    ::unlink(kKeptTempFile);
    // Only a file that does not exist is passed over silently; any other failure goes on to the
    // open below.
    if (::access(kKeptFile, F_OK) != 0 && errno == ENOENT)
        return;
    std::ifstream file(kKeptFile);
    if (!file) {
        print_hata_line(std::string("the list of messages kept alive ") + kKeptFile +
                        " cannot be opened; they are published again as they expire");
        return;
    }
    const auto steady_now = SteadyClock::now();
    const long long wall_now =
        std::chrono::duration_cast<std::chrono::seconds>(WallClock::now().time_since_epoch()).count();
    std::size_t garbled = 0;
    std::string line;
    while (std::getline(file, line)) {
        std::string name;
        long long put_seconds = 0;
        std::uint64_t moved = 0;
        if (!parse(line, name, put_seconds, moved)) {
            ++garbled;
            continue;
        }
        // Set back: due at once. Expired: not ours any more.
        const long long age = put_seconds > wall_now ? lifetime.count() - 1 : wall_now - put_seconds;
        if (age >= lifetime.count())
            continue;
        schedule.kept(name, steady_now - std::chrono::seconds(age));
        if (moved != 0)
            schedule.copy_moved(name, moved);
    }
    // Reaching the end of the file also ends the loop but does not set bad(); only a real read
    // error does.
    if (file.bad())
        print_hata_line(std::string("the list of messages kept alive ") + kKeptFile + " cannot be read to its end");
    else if (garbled > 0)
        print_hata_line(std::string("the list of messages kept alive ") + kKeptFile + ": " + std::to_string(garbled) +
                        (garbled == 1 ? " line is" : " lines are") + " not <name> <seconds> <id>, left out");
    // Taken back from the schedule, so that the next save() compares like with like.
    written_ = schedule.kept_puts();
}

void KeptFile::save(const RepairSchedule& schedule)
{
    std::vector<RepairSchedule::KeptPut> kept = schedule.kept_puts();
    if (same(kept, written_))
        return;
    const auto steady_now = SteadyClock::now();
    const auto wall_now = WallClock::now();
    std::string text;
    text.reserve(kept.size() * 100);
    char fields[64];
    for (const RepairSchedule::KeptPut& put : kept) {
        // A put begun 90 seconds ago, saved when the wall clock reads 5000, is stored as 4910.
        const auto at = wall_now - std::chrono::duration_cast<WallClock::duration>(steady_now - put.put_at);
        const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
        std::snprintf(fields, sizeof fields, " %lld %llx\n", seconds, static_cast<unsigned long long>(put.moved));
        text += put.name;
        text += fields;
    }
    const Status written = replace_state_file(kKeptFile, kKeptTempFile, text);
    // written_ moves on only after success, so a failed write is tried again at the next call.
    if (written.ok()) {
        written_ = std::move(kept);
        last_error_.clear();
        return;
    }
    if (written.message() != last_error_)
        print_hata_line(std::string("the list of messages kept alive ") + kKeptFile +
                        " was not written: " + written.message());
    last_error_ = written.message();
}

}  // namespace bildirim

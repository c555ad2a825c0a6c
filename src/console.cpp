// SPDX-License-Identifier: GPL-3.0-or-later
#include "console.h"

#include <cstdlib>
#include <iostream>
#include <sys/stat.h>

namespace bildirim {

namespace {

// Decimal digits up to `end` (or the end of the text); false on no digit,
// a stray character, or overflow.
bool parse_decimal(const char*& at, char end, unsigned long long& value)
{
    value = 0;
    const char* start = at;
    for (; *at != end && *at != '\0'; ++at) {
        if (*at < '0' || *at > '9')
            return false;
        const unsigned digit = static_cast<unsigned>(*at - '0');
        // Tests before multiplying, so value never wraps: at 1844674407370955161 a next digit 5
        // still fits the 64-bit maximum 18446744073709551615, while 6 is refused.
        if (value > (~0ULL - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    // The loop also stops at the terminating zero, so a text lacking `end` fails here. On success
    // `at` stays on `end`, which the caller must step over.
    return at != start && *at == end;
}

struct Streams {
    bool out;
    bool err;
};

// Decided once, at the first line: the streams do not change under a
// running daemon.
const Streams& journal_streams()
{
    // Each descriptor is matched separately, since one may be redirected while the other still
    // goes to the journal.
    static const Streams streams = [] {
        const char* value = std::getenv("JOURNAL_STREAM");
        return Streams {is_journal_stream(value, 1), is_journal_stream(value, 2)};
    }();
    return streams;
}

bool utf8_continuation(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

bool is_journal_stream(const char* journal_stream, int fd)
{
    if (journal_stream == nullptr)
        return false;
    const char* at = journal_stream;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    if (!parse_decimal(at, ':', device))
        return false;
    ++at;
    if (!parse_decimal(at, '\0', inode))
        return false;
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return false;
    // An inode number is unique only within its device, so both must match.
    return static_cast<unsigned long long>(info.st_dev) == device &&
           static_cast<unsigned long long>(info.st_ino) == inode;
}

std::string journal_record(const std::string& text, Priority priority)
{
    // One digit is enough because the Priority values run from 3 to 7. The array has no
    // terminating zero, so its sizeof is exactly 3.
    const char prefix[] = {'<', static_cast<char>('0' + static_cast<int>(priority)), '>'};
    std::string record;
    record.reserve(text.size() + sizeof prefix + 1);
    record.append(prefix, sizeof prefix);
    std::size_t run = 0;
    for (const char c : text) {
        const bool ends_record = c == '\n' || c == '\0';
        // At 4096 bytes a continuation byte delays the cut, at most until 4099, so malformed input
        // cannot stretch a record without bound. A line feed or zero byte ends the record anyway
        // and needs no cut.
        if (run >= kJournalRecordTextMax && !ends_record &&
            (!utf8_continuation(c) || run >= kJournalRecordTextMax + 3)) {
            record.push_back('\n');
            record.append(prefix, sizeof prefix);
            run = 0;
        }
        record.push_back(c);
        ++run;
        if (ends_record) {
            // Added even when the text ends here: "a\n" at info becomes "<6>a\n<6>\n".
            record.append(prefix, sizeof prefix);
            run = 0;
        }
    }
    record.push_back('\n');
    return record;
}

void print_line(const std::string& text, Priority priority)
{
    // One write per line: a line never interleaves with another.
    if (journal_streams().out)
        std::cout << journal_record(text, priority) << std::flush;
    else
        std::cout << text + '\n' << std::flush;
}

void print_stderr_line(const std::string& text, Priority priority)
{
    if (journal_streams().err)
        std::cerr << journal_record(text, priority) << std::flush;
    else
        std::cerr << text + '\n' << std::flush;
}

}  // namespace bildirim

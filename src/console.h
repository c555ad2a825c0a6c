// SPDX-License-Identifier: GPL-3.0-or-later
// Progress lines on standard output: each ends with a line feed and a flush,
// so an operator (or the journal) sees a cycle as it happens.
//
// Every line carries the priority it deserves in a system log: the per-name
// roll-call of a cycle is debug, what happened to a message is info or
// notice, a failed publish is warning, errors are err (the table is in
// README.md). The priority is shown only when the stream is systemd's
// journal: then each line starts with a syslog prefix "<N>", which journald
// takes as the line's priority and removes, so that LogLevelMax= in the unit
// can drop the roll-call before it is stored. Anywhere else (a terminal, a
// file, a pipe) not a byte changes.
#pragma once

#include <cstddef>
#include <string>

namespace bildirim {

// The syslog levels the daemon uses, by their numbers.
enum class Priority { err = 3, warning = 4, notice = 5, info = 6, debug = 7 };

// One line on standard output.
void print_line(const std::string& text, Priority priority = Priority::info);

// One line on standard error, as it stands (a failure, priority err unless
// told otherwise).
void print_stderr_line(const std::string& text, Priority priority = Priority::err);

// Errors a user can meet (a store that cannot be written, a stage that
// failed): one "hata: " line on standard error.
inline void print_hata_line(const std::string& text)
{
    print_stderr_line("hata: " + text);
}

// The same at priority warning: something a peer did that the daemon
// refused, which loses nothing of ours.
inline void print_hata_warning(const std::string& text)
{
    print_stderr_line("hata: " + text, Priority::warning);
}

// --- The journal, exposed for tests ------------------------------------------

// True when `fd` is the stream named by `journal_stream`, the value systemd
// gives JOURNAL_STREAM ("DEV:INO", both decimal, as fstat reports them).
// False for a null, empty or malformed value, or a descriptor fstat refuses.
bool is_journal_stream(const char* journal_stream, int fd);

// Longest run of text in one journal record: a longer line goes on in a
// record of its own, well before journald's LineMax= (48 KiB by default)
// would cut it and read the piece after the cut as a line of its own.
constexpr std::size_t kJournalRecordTextMax = 4096;

// The bytes that carry `text` to the journal at `priority`, line feed
// included: "<N>" before the text and again after every line feed and zero
// byte in it (journald ends a record at either, and reads a "<N>" at the
// start of every record: printed text that came from a peer must not choose
// its own priority), and before every further kJournalRecordTextMax bytes
// of a longer run (cut where a UTF-8 character begins, when one does within
// three bytes). Every byte of `text` stands in the result, in order.
std::string journal_record(const std::string& text, Priority priority);

}  // namespace bildirim

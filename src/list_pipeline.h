// SPDX-License-Identifier: GPL-3.0-or-later
// The list files and the shell pipeline that compares them.
//
// Each function runs fixed shell commands through run_shell() (as system()
// would, but a termination signal ends the wait), composed only
// from the list-file globals and fixed pieces: no text from the network or
// from a file name ever reaches a command line. Exit statuses are not
// examined; the utilities report on the inherited standard error.
//
// The sorted copies live in the working directory, private to this daemon,
// as the list name followed by kSortedSuffix.
#pragma once

#include <string>

namespace bildirim {

extern const char* const kSortedSuffix;  // ".sirali"

// Path of the sorted copy of a list file.
std::string sorted_path(const std::string& liste);

// Removes the network list and its sorted copy (start of every cycle).
void ag_liste_temizle();

// Lists the store into the local list and sorts it, each name once.
void yerel_liste_olustur();

// Sorts the network list, each name once. A network list that is absent (the
// channel brought nothing) reads as empty: the sorted copy is an empty file
// and nothing is printed.
void ag_mesaj_sirala();

// Writes the feed list: the names on exactly one of the two sorted lists.
// When the sorted network list cannot be opened it is a copy of the sorted
// local list.
void besleme_liste_olustur();

}  // namespace bildirim

// SPDX-License-Identifier: GPL-3.0-or-later
// One daemon per store: the working directory is locked for the life of the
// process, so that a second daemon started there cannot rewrite the list
// files and the store under the first one's feet.
//
// The lock is a POSIX record lock (fcntl F_SETLK) on the whole of
// kLockFile. The kernel drops it when the process ends, however it ends,
// so a killed daemon never leaves a stale lock behind, and it tells a second
// daemon who holds it. The file itself stays, empty; its presence means
// nothing.
#pragma once

namespace bildirim {

// "bildirim.kilit", in the working directory.
extern const char* const kLockFile;

// Exit status of a daemon whose store another daemon holds (EX_TEMPFAIL:
// the store is free again once that daemon ends).
constexpr int kStoreInUseExit = 75;
// Exit status when the lock file cannot be opened or locked at all.
constexpr int kLockErrorExit = 1;

// Takes the lock of the working directory and keeps it until the process
// ends; 0 on success. Otherwise prints one "hata: " line on standard error,
// naming the directory and, when the kernel tells, the holder's pid, and
// returns the exit status the daemon ends with (kStoreInUseExit or
// kLockErrorExit).
//
// REQUIRES: called once, before anything else of the daemon touches the
// working directory. Nothing else in the process may open kLockFile:
// closing any descriptor of the file would drop a record lock.
int lock_store();

}  // namespace bildirim

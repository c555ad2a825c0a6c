// SPDX-License-Identifier: GPL-3.0-or-later
#include "shared_names.h"

namespace bildirim {

// Gives the shared names and the auto-feed switch their starting values, as mutable globals
// without a lock.
std::string BILDIRIM_ANAHTAR = "torvek-bildirim";
std::string AMESAJ_LISTE = "ag.liste";
std::string YMESAJ_LISTE = "yerel.liste";
std::string BESLEME_LISTE = "besleme.liste";
bool OTO_BESLEME = true;

}  // namespace bildirim

// SPDX-License-Identifier: GPL-3.0-or-later
#include "list_pipeline.h"

#include "message_store.h"
#include "shared_names.h"

#include <cstdlib>
#include <fstream>

namespace bildirim {

const char* const kSortedSuffix = ".sirali";

std::string sirali_yol(const std::string& liste)
{
    return liste + kSortedSuffix;
}

namespace {

// Commands are built from the globals and fixed text only; the exit status
// is the utilities' business, reported by them on standard error.
void komut(const std::string& command_line)
{
    [[maybe_unused]] const int status = std::system(command_line.c_str());
}

}  // namespace

void ag_liste_temizle()
{
    komut("rm -f " + AMESAJ_LISTE);
    komut("rm -f " + sirali_yol(AMESAJ_LISTE));
}

void yerel_liste_olustur()
{
    komut("rm -f " + YMESAJ_LISTE);
    komut("ls " + std::string(" ") + kStoreDir + "/" + " > " + YMESAJ_LISTE);
    komut("sort -u " + YMESAJ_LISTE + " > " + sirali_yol(YMESAJ_LISTE));
}

void ag_mesaj_sirala()
{
    komut("sort -u " + AMESAJ_LISTE + " > " + sirali_yol(AMESAJ_LISTE));
}

void besleme_liste_olustur()
{
    bool network_list_readable;
    {
        std::ifstream sorted_network(sirali_yol(AMESAJ_LISTE));
        network_list_readable = !sorted_network.fail();
    }
    if (!network_list_readable) {
        komut("cp  " + sirali_yol(YMESAJ_LISTE) + " " + BESLEME_LISTE);
        return;
    }
    komut("comm -3 " + sirali_yol(YMESAJ_LISTE) + " " + sirali_yol(AMESAJ_LISTE) +
          " | sed 's/^\t//' > " + BESLEME_LISTE);
}

}  // namespace bildirim

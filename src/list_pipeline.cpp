// SPDX-License-Identifier: GPL-3.0-or-later
#include "list_pipeline.h"

#include "message_store.h"
#include "shared_names.h"
#include "shell_command.h"

#include <cerrno>
#include <fstream>
#include <unistd.h>

namespace bildirim {

const char* const kSortedSuffix = ".sirali";

std::string sorted_path(const std::string& liste)
{
    return liste + kSortedSuffix;
}

namespace {

// Commands are built from the globals and fixed text only; the exit status
// is the utilities' business, reported by them on standard error.
void run_command(const std::string& command_line)
{
    [[maybe_unused]] const int status = run_shell(command_line);
}

}  // namespace

void ag_liste_temizle()
{
    run_command("rm -f " + AMESAJ_LISTE);
    run_command("rm -f " + sorted_path(AMESAJ_LISTE));
}

void yerel_liste_olustur()
{
    run_command("rm -f " + YMESAJ_LISTE);
    run_command("ls " + std::string(" ") + kStoreDir + "/" + " > " + YMESAJ_LISTE);
    run_command("sort -u " + YMESAJ_LISTE + " > " + sorted_path(YMESAJ_LISTE));
}

void ag_mesaj_sirala()
{
    // The search writes no network list when the channel brought nothing:
    // that reads as an empty list, sorted into an empty file, without a
    // complaint of sort's on standard error every cycle.
    if (::access(AMESAJ_LISTE.c_str(), F_OK) != 0 && errno == ENOENT) {
        std::ofstream empty(sorted_path(AMESAJ_LISTE), std::ios::binary | std::ios::trunc);
        return;
    }
    run_command("sort -u " + AMESAJ_LISTE + " > " + sorted_path(AMESAJ_LISTE));
}

void besleme_liste_olustur()
{
    bool network_list_readable;
    {
        std::ifstream sorted_network(sorted_path(AMESAJ_LISTE));
        network_list_readable = !sorted_network.fail();
    }
    if (!network_list_readable) {
        run_command("cp  " + sorted_path(YMESAJ_LISTE) + " " + BESLEME_LISTE);
        return;
    }
    run_command("comm -3 " + sorted_path(YMESAJ_LISTE) + " " + sorted_path(AMESAJ_LISTE) +
          " | sed 's/^\t//' > " + BESLEME_LISTE);
}

}  // namespace bildirim

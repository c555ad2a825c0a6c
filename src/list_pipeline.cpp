// SPDX-License-Identifier: GPL-3.0-or-later
#include "list_pipeline.h"

#include "message_store.h"
#include "shared_names.h"
#include "shell_command.h"

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace bildirim {

const char* const kSortedSuffix = ".sirali";

std::string sorted_path(const std::string& liste)
{
    return liste + kSortedSuffix;
}

namespace {

// Commands are built from the globals and fixed text only; the utilities
// report what went wrong on standard error.
void run_command(const std::string& command_line)
{
    [[maybe_unused]] const int status = run_shell(command_line);
}

// A command whose output a later stage reads: one that failed (a full disk,
// a list that cannot be written) ends its stage, so that nothing is made
// from a list cut short.
void run_checked(const std::string& command_line)
{
    const int status = run_shell(command_line);
    if (status == 0)
        return;
    if (status == -1)
        throw std::runtime_error("no shell could be started for \"" + command_line + "\"");
    if (WIFSIGNALED(status))
        throw std::runtime_error("\"" + command_line + "\" was killed by signal " + std::to_string(WTERMSIG(status)));
    throw std::runtime_error("\"" + command_line + "\" ended with status " +
                             std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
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
    run_checked("ls " + std::string(" ") + kStoreDir + "/" + " > " + YMESAJ_LISTE);
    run_checked("sort -u " + YMESAJ_LISTE + " > " + sorted_path(YMESAJ_LISTE));
}

void ag_mesaj_sirala()
{
    // The search writes no network list when the channel brought nothing:
    // that reads as an empty list, sorted into an empty file, without a
    // complaint of sort's on standard error every cycle.
    if (::access(AMESAJ_LISTE.c_str(), F_OK) != 0 && errno == ENOENT) {
        std::ofstream empty(sorted_path(AMESAJ_LISTE), std::ios::binary | std::ios::trunc);
        if (!empty)
            throw std::runtime_error(sorted_path(AMESAJ_LISTE) + " could not be written");
        return;
    }
    run_checked("sort -u " + AMESAJ_LISTE + " > " + sorted_path(AMESAJ_LISTE));
}

void besleme_liste_olustur()
{
    bool network_list_readable;
    {
        std::ifstream sorted_network(sorted_path(AMESAJ_LISTE));
        network_list_readable = !sorted_network.fail();
    }
    if (!network_list_readable) {
        run_checked("cp  " + sorted_path(YMESAJ_LISTE) + " " + BESLEME_LISTE);
        return;
    }
    run_checked("comm -3 " + sorted_path(YMESAJ_LISTE) + " " + sorted_path(AMESAJ_LISTE) +
          " | sed 's/^\t//' > " + BESLEME_LISTE);
}

}  // namespace bildirim

// SPDX-License-Identifier: GPL-3.0-or-later
#include "bildirim.h"

#include "channel_search.h"
#include "console.h"
#include "instance_lock.h"
#include "list_pipeline.h"
#include "message_store.h"
#include "progress.h"
#include "publishing.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bildirim {

const char* const kBootstrapService = "4222";

bool gonder(Kalvor::Node& node, std::string& key, std::string text)
{
    Kalvor::Blob data(text.begin(), text.end());
    return node.put(key, std::move(data), {});
}

namespace {

// A stage that throws (for instance a get whose request the runner dropped)
// costs that stage only: the cycle reports it and carries on.
template <typename Stage>
void guarded(const char* name, Stage&& stage)
{
    try {
        stage();
    } catch (const std::exception& e) {
        hata_satiri(std::string(name) + ": " + e.what());
    } catch (...) {
        hata_satiri(std::string(name) + ": unknown error");
    }
    // A stage that ended, well or not, is progress.
    ilerleme();
}

// Why "mkdir -p mesajlar" (which ended with `status` from system()) left no
// store: what the shell said, and what the working directory shows now.
std::string depo_hatasi(int status)
{
    const std::string store = kStoreDir;
    if (status == -1)
        return "no shell could be started to create it (" + std::string(std::strerror(errno)) + ")";
    if (WIFSIGNALED(status))
        return "mkdir was killed by signal " + std::to_string(WTERMSIG(status));
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == 127)
        return "the shell could not run mkdir";
    struct stat info {};
    if (::stat(store.c_str(), &info) == 0 && !S_ISDIR(info.st_mode))
        return "a file that is not a directory is in its place";
    if (::access(".", W_OK | X_OK) != 0)
        return "the working directory cannot be written (" + std::string(std::strerror(errno)) + ")";
    return "mkdir -p " + store + " ended with status " + std::to_string(code);
}

}  // namespace

void senkronizasyon_adimi(Kalvor::Node& okuyan, Kalvor::Node& yazan, RecentNames& recent)
{
    // One line a cycle in the journal: it shows the daemon cycling and
    // separates the events of one cycle from the next.
    satir("aranan hash:" + BILDIRIM_ANAHTAR, Oncelik::bilgi);
    guarded("ag_liste_temizle", [] { ag_liste_temizle(); });
    guarded("forget_expired", [&] { recent.forget_expired(); });
    guarded("arama", [&] { arama(okuyan, BILDIRIM_ANAHTAR, recent); });
    if (OTO_BESLEME) {
        guarded("yerel_liste_olustur", [] { yerel_liste_olustur(); });
        guarded("ag_mesaj_sirala", [] { ag_mesaj_sirala(); });
        guarded("besleme_liste_olustur", [] { besleme_liste_olustur(); });
        guarded("besleme_yap", [&] { besleme_yap(yazan, recent); });
    } else {
        satir("otobesleme yok", Oncelik::bilgi);
    }
}

void senkronizasyon_adimi(Kalvor::Node& okuyan, Kalvor::Node& yazan)
{
    RecentNames recent;
    senkronizasyon_adimi(okuyan, yazan, recent);
}

int calistir(const Ayarlar& ayarlar)
{
    const int made = std::system((std::string("mkdir -p ") + kStoreDir).c_str());
    if (made != 0) {
        // A daemon without a store has nothing to do: a failure, so that a
        // supervisor restarts it and a script sees it.
        hata_satiri(std::string("the message store ") + kStoreDir +
                    " could not be created: " + depo_hatasi(made));
        return kStoreErrorExit;
    }
    if (const int refused = depo_kilidi_al(); refused != 0)
        return refused;
    // Only this daemon writes the store, and it has not started writing yet.
    yarim_yazimlari_temizle();

    satir("aranan=" + BILDIRIM_ANAHTAR + ": " + Kalvor::dht_key_text(BILDIRIM_ANAHTAR), Oncelik::duyuru);

    // Both nodes live until the process is killed; there is no stop path.
    Kalvor::Node okuyan;
    Kalvor::Node yazan;
    try {
        okuyan.run(0, ayarlar.bootstrap_host, kBootstrapService);
        yazan.run(0, ayarlar.bootstrap_host, kBootstrapService);
    } catch (const std::exception& e) {
        hata_satiri(std::string("DHT node could not start: ") + e.what());
        return 1;
    } catch (...) {
        hata_satiri("DHT node could not start: unknown error");
        return 1;
    }

    hazir();

    // What the channel holds although a read may miss it, from cycle to cycle.
    RecentNames recent;
    for (;;) {
        senkronizasyon_adimi(okuyan, yazan, recent);
        // The next cycle's first line says as much; kept for debugging.
        satir(std::to_string(ayarlar.cycle_pause_seconds) + " sn uyuyor....................",
              Oncelik::ayiklama);
        duraklat(ayarlar.cycle_pause_seconds);
    }
}

}  // namespace bildirim

#include "bildirim.h"

#include "channel_search.h"
#include "console.h"
#include "instance_lock.h"
#include "list_pipeline.h"
#include "message_store.h"
#include "publishing.h"

#include <cstdlib>
#include <ctime>
#include <exception>
#include <iostream>

namespace bildirim {

const char* const BOOTSTRAP_SERVISI = "4222";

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
}

}  // namespace

void senkronizasyon_adimi(Kalvor::Node& okuyan, Kalvor::Node& yazan)
{
    // One line a cycle in the journal: it shows the daemon cycling and
    // separates the events of one cycle from the next.
    satir("aranan hash:" + BILDIRIM_ANAHTAR, Oncelik::bilgi);
    guarded("ag_liste_temizle", [] { ag_liste_temizle(); });
    guarded("arama", [&] { arama(okuyan, BILDIRIM_ANAHTAR); });
    if (OTO_BESLEME) {
        guarded("yerel_liste_olustur", [] { yerel_liste_olustur(); });
        guarded("ag_mesaj_sirala", [] { ag_mesaj_sirala(); });
        guarded("besleme_liste_olustur", [] { besleme_liste_olustur(); });
        guarded("besleme_yap", [&] { besleme_yap(yazan); });
    } else {
        satir("otobesleme yok", Oncelik::bilgi);
    }
}

int calistir(const Ayarlar& ayarlar)
{
    if (std::system("mkdir -p mesajlar") != 0)
        return 0;
    if (const int refused = depo_kilidi_al(); refused != 0)
        return refused;
    // Only this daemon writes the store, and it has not started writing yet.
    yarim_yazimlari_temizle();

    satir("aranan=" + BILDIRIM_ANAHTAR + ": " + Kalvor::dht_key_text(BILDIRIM_ANAHTAR), Oncelik::duyuru);

    // Both nodes live until the process is killed; there is no stop path.
    Kalvor::Node okuyan;
    Kalvor::Node yazan;
    try {
        okuyan.run(0, ayarlar.bootstrap_host, BOOTSTRAP_SERVISI);
        yazan.run(0, ayarlar.bootstrap_host, BOOTSTRAP_SERVISI);
    } catch (const std::exception& e) {
        hata_satiri(std::string("DHT node could not start: ") + e.what());
        return 1;
    } catch (...) {
        hata_satiri("DHT node could not start: unknown error");
        return 1;
    }

    for (;;) {
        senkronizasyon_adimi(okuyan, yazan);
        // The next cycle's first line says as much; kept for debugging.
        satir(std::to_string(ayarlar.cycle_pause_seconds) + " sn uyuyor....................",
              Oncelik::ayiklama);
        timespec pause {static_cast<std::time_t>(ayarlar.cycle_pause_seconds), 0};
        nanosleep(&pause, nullptr);
    }
}

}  // namespace bildirim

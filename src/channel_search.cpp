#include "channel_search.h"

#include "console.h"
#include "crypto/sha2.h"
#include "message_store.h"
#include "shared_names.h"

#include <fstream>

namespace bildirim {

void arama(Kalvor::Node& node, std::string& key)
{
    const Kalvor::BlobList announcements = node.get(key);
    if (announcements.empty()) {
        satir(key + " anahtar arama bulunamadı!", Oncelik::bilgi);
        return;
    }

    std::ofstream network_list(AMESAJ_LISTE, std::ios::binary | std::ios::trunc);
    for (const Kalvor::Blob& announcement : announcements) {
        std::string name(announcement.begin(), announcement.end());
        if (!kullanilabilir_dosya_adi(name))
            continue;
        network_list << name << '\n';
        satir("bulunan_mesaj_anahtarlar:" + name, Oncelik::ayiklama);
        if (mesaj_dosyasi_acilabilir(name)) {
            satir(name + " zaten dosya mevcut!", Oncelik::ayiklama);
        } else {
            satir(name + " Mesaj dosyası içerik oluşturulacak.", Oncelik::bilgi);
            icerik_arama(node, name);
        }
    }
}

void icerik_arama(Kalvor::Node& node, std::string& name)
{
    if (!kullanilabilir_dosya_adi(name))
        return;
    const Kalvor::BlobList candidates = node.get(name);
    if (candidates.empty()) {
        satir(name + " içerik arama bulunamadı!", Oncelik::duyuru);
        return;
    }

    // Anyone can put anything under any key of a public DHT: only a value
    // that hashes to the name is the message. A forged value stored here
    // would count as present for ever and hide the real one.
    for (const Kalvor::Blob& candidate : candidates) {
        std::string content(candidate.begin(), candidate.end());
        if (sha256(content) != name)
            continue;
        std::string error;
        const bool stored = mesaj_dosyasi_yaz(name, content, error);
        satir(content, Oncelik::bilgi);
        if (!stored)
            hata_satiri(name + ": message file not written: " + error);
        return;
    }
    satir(name + " içerik uyumsuz", Oncelik::duyuru);
}

}  // namespace bildirim

// SPDX-License-Identifier: GPL-3.0-or-later
// What the daemon prints on standard output as it fetches and publishes,
// byte for byte: the lines users and scripts read, spelled once here for
// every suite that checks them (and never taken from the daemon's code, so
// that a change there shows).
#pragma once

#include <string>

namespace bildirim_test {

// --- Receiving --------------------------------------------------------------

// What a search of a channel that holds nothing prints.
inline std::string empty_channel(const std::string& key)
{
    return key + " anahtar arama bulunamadı!\n";
}

// The roll-call line of each announcement of `name` read from the channel.
inline std::string listed(const std::string& name)
{
    return "bulunan_mesaj_anahtarlar:" + name + "\n";
}

// An announced name the store already holds.
inline std::string present(const std::string& name)
{
    return name + " zaten dosya mevcut!\n";
}

// The first line of the fetch of a name the store lacks; one of the three
// below follows it.
inline std::string fetching(const std::string& name)
{
    return name + " Mesaj dosyası içerik oluşturulacak.\n";
}

// A fetch whose content verified: stored, and shown as it came.
inline std::string fetched(const std::string& name, const std::string& content)
{
    return fetching(name) + content + "\n";
}

// A fetch that found no value under the name's key.
inline std::string not_found(const std::string& name)
{
    return fetching(name) + name + " içerik arama bulunamadı!\n";
}

// A fetch that found values under the name's key, none of them its content.
inline std::string fetch_mismatch(const std::string& name)
{
    return fetching(name) + name + " içerik uyumsuz\n";
}

// --- Publishing: one line of the feed list, echoed with an empty line, then
// its outcome ------------------------------------------------------------------

// The echo of a line whose file verified.
inline std::string echo_verified(const std::string& line)
{
    return line + "\n\niçerik doğrulandı-besleme yapılıyor.\n";
}

// What follows when its content was put.
inline std::string content_put()
{
    return "1:icerik besleme\n<<<<dosya içerik besleme yapıldı>>>>\n";
}

// The content put and the name announced.
inline std::string published(const std::string& line)
{
    return echo_verified(line) + content_put() + "1:isim besleme\n<<<<dosya isim besleme yapıldı>>>>\n";
}

// The content put, its announcement failed.
inline std::string unannounced(const std::string& line)
{
    return echo_verified(line) + content_put() + "0:isim besleme\n<<<<dosya isim besleme olumsuz>>>>\n";
}

// The content put failed, so the name is not announced.
inline std::string content_refused(const std::string& line)
{
    return echo_verified(line) + "0:icerik besleme\n<<<<dosya içerik  besleme olumsuz>>>>\n";
}

// No file of the store under the line holds content that hashes to it.
inline std::string publish_mismatch(const std::string& line)
{
    return line + "\n\niçerik uyumsuz\n";
}

}  // namespace bildirim_test

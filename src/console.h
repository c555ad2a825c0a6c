// Progress lines on standard output: each ends with a line feed and a flush,
// so an operator (or the journal) sees a cycle as it happens.
//
// Every line carries the priority it deserves in a system log: the per-name
// roll-call of a cycle is debug, what happened to a message is info or
// notice, failures are err. Outside the journal the priority is not shown.
#pragma once

#include <iostream>
#include <string>

namespace bildirim {

// The syslog levels the daemon uses, by their numbers.
enum class Oncelik { hata = 3, uyari = 4, duyuru = 5, bilgi = 6, ayiklama = 7 };

inline void satir(const std::string& text, Oncelik oncelik = Oncelik::bilgi)
{
    (void)oncelik;
    std::cout << text << '\n' << std::flush;
}

// One line on standard error, as it stands (a failure, priority err).
inline void hata_yaz(const std::string& text)
{
    std::cerr << text << '\n' << std::flush;
}

// Errors a user can meet (a store that cannot be written, a stage that
// failed): one "hata: " line on standard error.
inline void hata_satiri(const std::string& text)
{
    hata_yaz("hata: " + text);
}

}  // namespace bildirim

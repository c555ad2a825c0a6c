// Progress lines on standard output: each ends with a line feed and a flush,
// so an operator (or the journal) sees a cycle as it happens.
#pragma once

#include <iostream>
#include <string>

namespace bildirim {

inline void satir(const std::string& text)
{
    std::cout << text << '\n' << std::flush;
}

// Errors a user can meet (a store that cannot be written, a stage that
// failed): one line on standard error.
inline void hata_satiri(const std::string& text)
{
    std::cerr << "hata: " << text << '\n' << std::flush;
}

}  // namespace bildirim

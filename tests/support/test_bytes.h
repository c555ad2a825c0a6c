// SPDX-License-Identifier: GPL-3.0-or-later
// Byte strings for fixtures: random content from a fixed seed, texts as the
// DHT values our node carries and back, and a readable form of names with
// zero bytes and line feeds for failure messages.
#pragma once

#include "node.h"

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace bildirim_test {

inline std::string random_bytes(std::mt19937_64& rng, std::size_t size)
{
    std::string data(size, '\0');
    for (char& c : data)
        c = static_cast<char>(rng() & 0xff);
    return data;
}

inline std::string random_bytes(std::size_t size, std::uint64_t seed)
{
    std::mt19937_64 rng(seed);
    return random_bytes(rng, size);
}

inline Kalvor::Blob blob(const std::string& text)
{
    return Kalvor::Blob(text.begin(), text.end());
}

inline std::string text(const Kalvor::Blob& data)
{
    return std::string(data.begin(), data.end());
}

inline std::vector<std::string> texts(const Kalvor::BlobList& list)
{
    std::vector<std::string> out;
    for (const auto& data : list)
        out.push_back(text(data));
    return out;
}

inline std::string printable(const std::string& bytes)
{
    std::string out = "\"";
    for (const unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    return out + "\"";
}

}  // namespace bildirim_test

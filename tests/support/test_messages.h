// SPDX-License-Identifier: GPL-3.0-or-later
// Messages for fixtures: a content and its name, made one by one or drawn at
// random from a fixed seed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bildirim_test {

struct Message {
    std::string name;     // SHA-256 of the content, 64 lowercase hex digits
    std::string content;
};

Message message_of(std::string content);

// `count` distinct messages of random sizes in [min_size, max_size] with
// random bytes, the same for the same seed on every run and machine.
std::vector<Message> random_messages(std::size_t count, std::size_t min_size, std::size_t max_size,
                                     std::uint64_t seed);

std::vector<std::string> names_of(const std::vector<Message>& messages);

}  // namespace bildirim_test

// SPDX-License-Identifier: GPL-3.0-or-later
#include "test_messages.h"

#include "crypto/sha2.h"

#include <random>
#include <set>
#include <utility>

namespace bildirim_test {

// Builds messages whose name is the hash of their content, singly or as a reproducible random
// batch. Every message passes through message_of, so name and content agree, and names_of lists
// the names in the same order.
Message message_of(std::string content)
{
    Message message;
    // Hash before the move below empties content.
    message.name = sha256(content);
    message.content = std::move(content);
    return message;
}

std::vector<Message> random_messages(std::size_t count, std::size_t min_size, std::size_t max_size,
                                     std::uint64_t seed)
{
    // mt19937_64 is fully specified, unlike the standard distributions, so
    // sizes and bytes are drawn from its raw output.
    std::mt19937_64 random(seed);
    std::vector<Message> messages;
    std::set<std::string> seen;
    // Both bounds count: 10 to 12 gives a span of 3. A maximum below the minimum gives 1, so every
    // size is min_size.
    const std::size_t span = max_size >= min_size ? max_size - min_size + 1 : 1;
    // Bounded: duplicates can only come from repeated tiny sizes.
    for (std::size_t attempts = 0; messages.size() < count && attempts < count * 4 + 64; ++attempts) {
        const std::size_t size = min_size + static_cast<std::size_t>(random() % span);
        std::string content(size, '\0');
        // Each draw fills eight bytes, lowest first whatever the machine's byte order; size 10
        // takes two draws and uses two bytes of the second.
        for (std::size_t i = 0; i < size; i += 8) {
            const std::uint64_t word = random();
            for (std::size_t b = 0; b < 8 && i + b < size; ++b)
                content[i + b] = static_cast<char>((word >> (8 * b)) & 0xff);
        }
        Message message = message_of(std::move(content));
        // Equal names mean equal content, so a repeat is dropped.
        if (seen.insert(message.name).second)
            messages.push_back(std::move(message));
    }
    return messages;
}

std::vector<std::string> names_of(const std::vector<Message>& messages)
{
    std::vector<std::string> names;
    names.reserve(messages.size());
    for (const Message& message : messages)
        names.push_back(message.name);
    return names;
}

}  // namespace bildirim_test

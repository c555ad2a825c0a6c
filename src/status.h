// SPDX-License-Identifier: GPL-3.0-or-later
// What a function that can fail returns: success, or an error with a message
// saying why.
//
// The message is one line, without a line feed and without a trailing period,
// and it does not begin with the name of what failed: the caller puts it
// after a name and ": " (bildirim-ekle's "<FILE>: " + message) or after words
// of its own ("message file not written: " + message). The daemon's own words
// start in lower case ("not a usable file name", "no answer from the resolver
// within 10 s"), and only units and names keep their capitals ("MiB", "DHT").
// Text from the system (strerror, gai_strerror) is kept as the system words
// it, capital letter included, mostly at the end after ": " ("cannot sync the
// message: No space left on device"). So a message starts in lower case or
// with a digit ("65531 bytes, more than the 65530 bytes a DHT value
// carries"), except where it is the system's text alone (resolve_host's "Name
// or service not known").
//
// An error is told apart by ok() alone, not by its message; the message of
// a success is empty. A Status is a plain value, to copy and move freely.
#pragma once

#include <string>
#include <utility>

namespace bildirim {

class [[nodiscard]] Status {
public:
    static Status Ok() { return Status(); }
    static Status Error(std::string message) { return Status(std::move(message)); }

    bool ok() const { return ok_; }
    // Why it failed; "" for a success.
    const std::string& message() const { return message_; }

private:
    Status() = default;
    explicit Status(std::string message) : ok_(false), message_(std::move(message)) {}

    bool ok_ = true;
    std::string message_;
};

}  // namespace bildirim

// SPDX-License-Identifier: GPL-3.0-or-later
// Putting one message into the DHT as every holder puts it, for publishing,
// the repair of vanished content, and anything else that puts messages.
//
// The content goes under the message key and the announcement under the
// channel key, each as a value with the id of the name (Kalvor::value_id_of;
// the announcement with its piece label, Kalvor::piece_label_of), so all
// holders of a message share one copy of each. A storing node that already
// holds another value under that id keeps it and still reports success, so
// the content put is read back by that id: when something else stands there,
// ours is put again under a random id, which then decides the outcome. That
// id is drawn here, not by OpenDHT, so that the memory of the channel keeps
// where our copy stands (RepairSchedule::copy_moved) and the repair reads it
// there instead of meeting the other value again every period. The
// announcement goes only once the content stands, so that a reader that sees
// the name finds its content. It is not read back: those reads all go to the
// channel key, where OpenDHT answers them one after another; the channel read
// of this cycle has already shown which ids are taken (ChannelMemory::taken),
// and an announcement under one of those is put under a random id at once.
// An announcement that succeeded is remembered as recent, and from then on
// the message is ours to keep alive (RepairSchedule::kept). Putting it
// again before it expires skips the read-back: the id was found ours when
// it was first put. (The repair reads back only what others keep, so a
// value that takes the id later, on a storing node that lacked ours, is
// seen by the other holders' checks, not by ours.)
//
// Nothing here prints: the report says what happened and the stage prints it
// in its turn (taken_id_line is the one text for a taken id).
#pragma once

#include "node.h"
#include "operation_window.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <random>
#include <string>

namespace bildirim {

class ChannelMemory;

// The stored content of `name` when it hashes to the name (copied once, into
// the blob the DHT keeps until the put ends).
bool verified_content(const std::string& name, Kalvor::Blob& blob);

// The line printed when another value took the id of `name` under `key`.
std::string taken_id_line(const std::string& key, const std::string& name);

// What happened to one message's puts.
struct PutReport {
    bool content_put = false;         // the content stands under its key
    bool content_taken = false;       // its id was taken: put under a random id
    bool content_changed = false;     // the file no longer hashed to its name when it was to go again
    std::uint64_t content_id = 0;     // the id the content was last put under
    bool announced = false;           // the announcement was put with success
    bool announcement_taken = false;  // its id was taken: put under a random id
};

class PutSequence {
public:
    enum class Step {
        ContentPut,    // the content under the name's id
        ContentCheck,  // its read-back
        ContentRetry,  // the content again, under a drawn id
        Announcement,
        Done,
    };

    // One message on its way; at most one DHT operation of it is in flight.
    // The stage keeps it with its own item and numbers it with the slot its
    // operations run under.
    struct Message {
        std::string name;
        bool announce = true;  // put the announcement once the content stands
        bool read_back = true;  // read the content back by its id
        std::chrono::steady_clock::time_point started {};  // when the first put began
        Step step = Step::Done;
        PutReport report;
        std::size_t content_size = 0;  // bytes held while a content put is in flight
        struct Outcome {
            bool ok = false;
            bool taken = false;  // a read-back: some value there does not hash to the name
        };
        // Written by the runner's callbacks under the window's lock.
        std::shared_ptr<Outcome> outcome;
    };

    // `window` runs the operations; `memory` tells which ids are taken and
    // remembers each announcement made.
    PutSequence(Kalvor::Node& node, OperationWindow& window, ChannelMemory& memory);

    // Starts putting `content`, which hashes to `message.name`, as operation
    // `slot`. REQUIRES: the window has room.
    void start(std::size_t slot, Message& message, Kalvor::Blob content);

    // The operation of `message` ended (a time-out leaves its outcome false:
    // a failure): starts its next step, or leaves it at Step::Done. A
    // read-back that fails tells nothing, and the put it checks stands as
    // reported.
    void advance(std::size_t slot, Message& message);

private:
    void begin(Message& message, Step step);
    // `moved`: the id of ours away from the name's own, for a ContentRetry
    // that goes where an earlier one went (0: draw one).
    void put_content(std::size_t slot, Message& message, Step step, Kalvor::Blob content,
                     std::uint64_t moved = 0);
    void check_content(std::size_t slot, Message& message);
    void content_stands(std::size_t slot, Message& message);
    void put(std::size_t slot, Message& message, const std::string& key, Kalvor::Blob data, std::uint64_t id,
             const std::string& label);
    // An id for our copy of `name` away from the name's own id: neither 0
    // (OpenDHT would draw another) nor the name's id, and not to be guessed
    // by a peer that would take it too.
    std::uint64_t draw_id(const std::string& name);

    Kalvor::Node& node_;
    OperationWindow& window_;
    ChannelMemory& memory_;
    std::random_device random_;
};

}  // namespace bildirim

// SPDX-License-Identifier: GPL-3.0-or-later
#include "put_sequence.h"

#include "channel_memory.h"
#include "crypto/sha2.h"
#include "message_store.h"
#include "shared_names.h"

namespace bildirim {

// Reads the file afresh on each call and hashes it before `blob` is touched, so a mismatch leaves
// the caller's blob as it was.
bool verified_content(const std::string& name, Kalvor::Blob& blob)
{
    const std::string content = dosya_icerik_al(name);
    if (sha256(content.data(), content.size()) != name)
        return false;
    blob.assign(content.begin(), content.end());
    return true;
}

std::string taken_id_line(const std::string& key, const std::string& name)
{
    return "the value id of " + name + " under key " + key + " is held by other data; put under a random id";
}

PutSequence::PutSequence(Kalvor::Node& node, OperationWindow& window, ChannelMemory& memory)
    : node_(node), window_(window), memory_(memory)
{
}

// Drawn from the system's random source every time (taken ids are rare): a
// peer that watches the ids we draw learns nothing of the next one.
std::uint64_t PutSequence::draw_id(const std::string& name)
{
    const std::uint64_t own = Kalvor::value_id_of(name);
    for (;;) {
        // Two draws of 32 bits fill the 64-bit id; the loop goes round again only for 0 or the
        // name's own id.
        const std::uint64_t id = (static_cast<std::uint64_t>(random_()) << 32) | random_();
        if (id != 0 && id != own)
            return id;
    }
}

void PutSequence::start(std::size_t slot, Message& message, Kalvor::Blob content)
{
    // Taken before the put goes out: RepairSchedule::kept later counts the age from here, so our
    // copy may be judged older than it is, never younger.
    message.started = memory_.now();
    // Our copy stands under an id of its own when another value took the
    // name's: a put again goes there.
    const std::uint64_t moved = message.read_back ? 0 : memory_.repair().moved_copy(message.name);
    put_content(slot, message, moved != 0 ? Step::ContentRetry : Step::ContentPut, std::move(content), moved);
}

// Each step gets an Outcome of its own. The callbacks hold the pointer they were started with, so
// one that comes late from an earlier step writes into that step's Outcome and cannot pass for the
// result of the new one.
void PutSequence::begin(Message& message, Step step)
{
    message.step = step;
    message.outcome = std::make_shared<Message::Outcome>();
}

void PutSequence::put(std::size_t slot, Message& message, const std::string& key, Kalvor::Blob data,
                      std::uint64_t id, const std::string& label)
{
    // The ticket is taken before the node gets the put, so that the callback has it to finish with
    // however soon it runs. The outcome is written before finish(), since the end of the operation
    // is what leads the stage to read it in advance().
    const OperationWindow::Ticket ticket = window_.start(slot);
    node_.put_with_id(key, std::move(data), id, label, [ticket, outcome = message.outcome](bool ok) {
        ticket.update([&] { outcome->ok = ok; });
        ticket.finish();
    });
}

void PutSequence::put_content(std::size_t slot, Message& message, Step step, Kalvor::Blob content,
                              std::uint64_t moved)
{
    begin(message, step);
    // The size is noted while `content` still has its bytes, for it is moved away below. advance()
    // gives exactly this amount back to the window when the put ends.
    message.content_size = content.size();
    window_.hold(static_cast<long long>(content.size()));
    // A first put goes under the name's id. A retry goes to `moved` when an earlier copy of ours
    // went there, and otherwise under a fresh draw; so a retry after a read-back, which passes no
    // `moved`, draws a new id.
    const std::uint64_t id = step == Step::ContentPut ? Kalvor::value_id_of(message.name)
                             : moved != 0           ? moved
                                                    : draw_id(message.name);
    message.report.content_id = id;
    put(slot, message, message.name, std::move(content), id, "");
}

// Reads back what stands under the id of the name at its message key: every
// value there must hash to the name. Our own copy may come back beside the
// value that took the id (storing nodes differ), so one other value is
// enough.
void PutSequence::check_content(std::size_t slot, Message& message)
{
    begin(message, Step::ContentCheck);
    const OperationWindow::Ticket ticket = window_.start(slot);
    node_.get_by_id(message.name, Kalvor::value_id_of(message.name),
                    [ticket, outcome = message.outcome, name = message.name](bool ok, Kalvor::StoredValues values) {
                        bool taken = false;
                        // No values at all leave `taken` false: only a value that is there and
                        // hashes to something else counts. The hashing is done before
                        // ticket.update(), so the window's lock is not held for it.
                        for (const Kalvor::StoredValue& value : values)
                            taken = taken || sha256(value.data.data(), value.data.size()) != name;
                        ticket.update([&] {
                            outcome->ok = ok;
                            outcome->taken = taken;
                        });
                        ticket.finish();
                    });
}

// Reached from a put that needs no check, from a retry that succeeded and from a read-back that
// found nothing foreign. It is the one place that sets content_put and starts the announcement,
// which keeps the announcement behind the content.
void PutSequence::content_stands(std::size_t slot, Message& message)
{
    message.report.content_put = true;
    if (!message.announce) {
        message.step = Step::Done;
        return;
    }
    begin(message, Step::Announcement);
    std::uint64_t id = Kalvor::value_id_of(message.name);
    if (memory_.taken(id)) {
        message.report.announcement_taken = true;
        // With id 0 OpenDHT draws the id itself. That is enough here, as nothing remembers where
        // an announcement went, unlike the content's id.
        id = 0;
    }
    put(slot, message, BILDIRIM_ANAHTAR, Kalvor::Blob(message.name.begin(), message.name.end()), id,
        Kalvor::piece_label_of(message.name));
}

void PutSequence::advance(std::size_t slot, Message& message)
{
    // Copied, because the next step replaces message.outcome through begin().
    const Message::Outcome outcome = *message.outcome;
    switch (message.step) {
    case Step::ContentPut:
    case Step::ContentRetry:
        // Released before a next step can start, and on failure too: a retry holds its own bytes
        // anew, and without this the same content would count twice.
        window_.hold(-static_cast<long long>(message.content_size));
        message.content_size = 0;
        if (!outcome.ok) {
            message.report.content_put = false;
            message.step = Step::Done;
        } else if (message.step == Step::ContentPut && message.read_back && Kalvor::value_id_of(message.name) != 0) {
            check_content(slot, message);
        } else {
            if (message.step == Step::ContentRetry)
                memory_.repair().copy_moved(message.name, message.report.content_id);
            content_stands(slot, message);
        }
        break;
    case Step::ContentCheck:
        if (outcome.taken) {
            message.report.content_taken = true;
            Kalvor::Blob content;
            // The blob of the first put was moved into the node, so the content is read from the
            // store again, and hashed again since the file may have changed meanwhile.
            if (verified_content(message.name, content)) {
                put_content(slot, message, Step::ContentRetry, std::move(content));
            } else {
                message.report.content_changed = true;
                message.report.content_put = false;
                message.step = Step::Done;
            }
        } else {
            // Only a read-back that succeeded may drop the remembered id of a moved copy. One that
            // failed or timed out leaves that memory alone, yet the announcement still goes out.
            if (outcome.ok)
                memory_.repair().copy_gone(message.name);  // ours stands under its own id
            content_stands(slot, message);
        }
        break;
    case Step::Announcement:
        message.report.announced = outcome.ok;
        message.step = Step::Done;
        // A failed announcement leaves both memories as they were, so the name is not taken for
        // recent or for newly put by us.
        if (outcome.ok) {
            memory_.recent().announced(message.name);
            memory_.repair().kept(message.name, message.started);
        }
        break;
    case Step::Done:
        break;
    }
}

}  // namespace bildirim

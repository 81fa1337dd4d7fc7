// Responses the output directory could not take when their request was
// answered (a reader holding the old file without sharing it, the directory
// missing, full or not writable), kept in the working directory until it can.
// The gateway has answered, or the client has given its own number: only the
// file is late, and nothing about the request is sent again.
//
// Layout: the directory "quelmarin-pendientes" in the working directory, one
// file per response named "<10-digit sequence>-<request file name>" (e.g.
// "0000000001-r.xml") holding the response file's bytes, written through a
// temporary file, fsync and rename. The sequence is the order the responses
// were made in.
//
// A response that can be neither written nor kept (the output directory
// missing and the working directory full, say) is held: in memory and, when
// the disk lets it, in the request journal; the loop then takes no other
// request until it is delivered, so that such responses never pile up.
//
// Invariants: a response is written into the output directory, kept here, or
// held, never dropped; pending responses reach
// the output directory in sequence order, each by one atomic rename; a
// response never overtakes or overwrites an older pending one of the same
// name: it is kept behind it. Nor does it replace a response of its name the
// application has not taken from the output directory yet: it is kept here
// until the application deletes or moves that one (looked for every second),
// so that an application never loses an answer nor reads an old one for the
// new.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/settings.h"
#include "recovery/request_journal.h"
#include "recovery/request_life.h"
#include "workdir/workdir.h"
#include "xml/response_writer.h"

struct LoopState;

struct PendingResponse {
    uint64_t Sequence = 0;
    std::string Name;      // the request file's name: the response's name in RootPathOut
    std::string FileName;  // its file in the pending directory
    std::time_t Modified = 0;
};

// The pending responses kept in `workingDirectory`, oldest first. Files that
// do not follow the layout (a temporary file a crash left behind) are left
// out.
std::vector<PendingResponse> Quelmarin_ListPendingResponses(const std::string& workingDirectory);

// Whether `path` holds a response file (a regular file): in the output
// directory, one the application has not taken yet.
bool Quelmarin_UnreadResponseAt(const std::string& path);

// "<10-digit sequence>-<name>".
std::string Quelmarin_PendingResponseFileName(uint64_t sequence, const std::string& name);

// The first of the paths a response to the request file `name` may be
// written under (in RootPathOut, the temporary name of the copy a kept
// response crosses file systems under there, its pending copy and that
// copy's temporary name) that the file system cannot take, or ""
// when all fit. A request is taken only when all fit: its file is deleted
// before the answer is written.
std::string Quelmarin_ResponsePathTooLong(const Settings& settings, const std::string& name);

class PendingResponses : public ResponseOutlet {
  public:
    using Clock = std::chrono::steady_clock;

    // The first wait for a response that could not be delivered, and the
    // longest: each round that delivers nothing doubles it up to the bound.
    static constexpr Clock::duration kFirstBackOff = std::chrono::seconds(1);
    static constexpr Clock::duration kLongestBackOff = std::chrono::seconds(30);
    // Pauses between the attempts to write a response before it is kept: a
    // reader's lock usually lasts well under a second.
    static constexpr std::chrono::milliseconds kRetryPauses[] = {
        std::chrono::milliseconds(50), std::chrono::milliseconds(100),
        std::chrono::milliseconds(200), std::chrono::milliseconds(400)};

    explicit PendingResponses(const Settings& settings) : settings_(settings) {}
    PendingResponses(const PendingResponses&) = delete;
    PendingResponses& operator=(const PendingResponses&) = delete;

    // The request whose responses the next Saves are, for the exchange's
    // length (null between requests): it hears of each response ready (an own
    // number is recorded with it), written or kept, or held.
    void Serve(RequestLife* life) { life_ = life; }
    // Told the id of each held response once it is delivered (its request is
    // then settled). Null: nobody is.
    void OnHeldDelivered(std::function<void(const std::string& id)> told) {
        heldDelivered_ = std::move(told);
    }

    // Writes the response at `path`, trying again a few times within the
    // pauses above; when it still cannot, keeps it (WARNING). Kept at once,
    // without trying, behind an older pending response of the same name, or
    // while `path` holds one the application has not taken (WARNING).
    // When it can be neither, holds it (ERROR) and returns -1.
    int Save(const std::string& path, const std::string& name, std::string_view bytes) override;

    // A response the journal held when the client stopped, under the id of
    // its request.
    void Hold(const std::string& id, const std::string& name, std::string_view bytes);
    // Whether the response of request `id` is held; Holding(): any is.
    bool Holds(const std::string& id) const;
    bool Holding() const { return !held_.empty(); }
    void ForgetLastHeld() {
        if (!held_.empty()) {
            held_.pop_back();
        }
    }
    // The sequence the next kept response gets.
    uint64_t NextSequence();

    // Moves the pending responses into RootPathOut, oldest first, each
    // logged (INFO); those that cannot be moved yet stay, and `loop` is asked
    // to wake within the back-off to try again.
    void Deliver(LoopState& loop, Clock::time_point now = Clock::now());

    // Asks `loop` to wake for the pending responses when any is waiting.
    void ScheduleWake(LoopState& loop) const;

    size_t Count();
    // Responses neither written nor kept (held), since the start.
    uint64_t Lost() const { return lost_; }
    // Responses kept here instead of written, since the start.
    uint64_t Kept() const { return kept_; }

  private:
    std::string directory() const;
    void load();
    bool pendingNamed(const std::string& name) const;
    int writeOrKeep(const std::string& path, const std::string& name, std::string_view bytes);
    int keep(const std::string& name, std::string_view bytes, const char* reason);
    bool deliverOne(const std::string& source, const std::string& target);
    bool deliverHeld();
    void finishInterruptedDeliveries();

    struct Held {
        std::string id;
        std::string name;
        std::string bytes;
    };

    const Settings& settings_;
    bool loaded_ = false;
    std::map<uint64_t, std::string> entries_;  // sequence -> request file name
    uint64_t lost_ = 0;
    RequestLife* life_ = nullptr;
    std::function<void(const std::string& id)> heldDelivered_;
    std::vector<Held> held_;
    uint64_t kept_ = 0;
    Clock::duration backOff_ = kFirstBackOff;
    Clock::time_point nextAttempt_{};
};

// Whether a response to a request was kept in `workingDirectory` under a
// sequence of `floor` or more (RecoveryDirectories::keptSince).
std::function<bool(const std::string&, uint64_t)> Quelmarin_KeptSince(
    const std::string& workingDirectory);

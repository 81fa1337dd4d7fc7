// The life of one request the exchange takes, from its claim to its end: the
// one place that records its steps in the request journal
// (recovery/request_journal.h), in the order the journal's promises need, and
// that refuses a step out of that order. The exchange creates one per request
// and hands it, explicitly, to the contingency code (an own number given and
// queued) and to the response outlet (the response written, kept or held).
//
//   Claim ........ on record before the request file is deleted
//   Sent ......... on record before the first byte goes to the gateway
//   NumberGiven .. the contingency gave an own number: kept until the
//                  response that carries it is ready
//   ResponseReady  the outlet is about to write the response: an own number
//                  given is recorded with it first (own number step)
//   ResponseOut .. the response was written or kept pending
//   or Held ...... it could go nowhere: held (in memory, and on record when
//                  the disk lets it) until the outlet delivers it
//   NumberQueued . the own number's record reached the queue
//   End .......... the exchange is over: a response out settles the request
//                  (or leaves it open while its own number waits for the
//                  queue); a held one is settled when the outlet delivers it;
//                  a request that got no response is listed as interrupted.
//
// Steps out of order (a send after a response, a second response, a number
// queued that was never given) are refused and logged: they would make the
// journal say what did not happen. A life not ended explicitly ends when it
// goes out of scope.
#pragma once

#include <string>
#include <string_view>

#include "recovery/request_journal.h"

class RequestLife {
  public:
    // The request's backup copy is in `backupDirectory`; the list of
    // interrupted requests in `workingDirectory`.
    RequestLife(RequestJournal& journal, std::string workingDirectory, std::string backupDirectory);
    RequestLife(const RequestLife&) = delete;
    RequestLife& operator=(const RequestLife&) = delete;
    ~RequestLife() { End(); }

    // Each returns 0, or -1 (errno set when the journal refused it; EINVAL
    // for a step out of order).
    int Claim(const JournalEntry& request);
    int Sent();
    int NumberGiven(std::string_view number, std::string_view record);
    int ResponseReady(std::string_view bytes);
    int ResponseOut();
    int Held(std::string_view bytes);
    int NumberQueued();
    void End();

    const std::string& Id() const { return entry_.id; }
    const std::string& Name() const { return entry_.name; }
    // Whether the response reaches the pharmacy: written, kept, or held to be
    // delivered later.
    bool ResponseGoes() const { return responseOut_ || held_; }
    // Whether the response was held.
    bool IsHeld() const { return held_; }
    // Whether an own number given is on record with its response.
    bool NumberOnRecord() const { return numberOnRecord_; }

  private:
    enum class Stage { Taken, Claimed, Sent, Ended };
    bool allowed(const char* step, bool condition) const;
    void listInterrupted();

    RequestJournal& journal_;
    const std::string workingDirectory_;
    const std::string backupDirectory_;
    JournalEntry entry_;
    Stage stage_ = Stage::Taken;
    std::string number_;  // an own number given, and its queue record
    std::string record_;
    bool numberOnRecord_ = false;
    bool numberQueued_ = false;
    bool responseOut_ = false;
    bool held_ = false;
};

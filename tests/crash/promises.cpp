/*
 * Keeps the record of what one history did and checks the client's promises against it. The Ledger
 * functions gather the requests, the packets and the repeats that crashes and resubmissions
 * excuse; CheckPromises compares these with the client's directories and returns each breach as a
 * promise number and a text. It goes request by request first, building a map from own numbers to
 * the requests answered with them, which the later number checks rely on. Some checks apply only
 * to a settled client, and the status checks come last, after an early return for unsettled ones.
 */
#include "crash/promises.h"

#include <regex>
#include <sstream>

#include "e2e/reliability.h"

namespace crash {

using e2e::Exists;
using e2e::ReadFile;

namespace {

const std::regex& OwnNumberField() {
    // Group 1 is the number without its field name or closing bar: G52=G00000000001| yields
    // G00000000001. A plain request reference, which starts with a digit, does not match, and
    // CheckPromises uses that to tell the two kinds of packet apart.
    static const std::regex own("G52=([GI][0-9]{11})\\|");
    return own;
}

int CountSubstring(const std::string& text, const std::string& what) {
    int count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

}  // namespace

void Ledger::Received(const std::vector<std::string>& trans, const std::string& gateway) {
    // Only the approve scenario marks packets as accepting; under the others a forwarded number
    // may be sent again without counting against promise 3.
    for (const std::string& tran : trans)
        packets.push_back({tran, gateway == "approve"});
}

void Ledger::Crashed(const std::vector<TraceOp>& ops, size_t count) {
    std::string last;
    for (size_t i = 0; i < count && i < ops.size(); ++i) {
        std::smatch match;
        // Overwritten by each later send, so only the last own number before the crash gains an
        // allowance. If A and then B were sent, B may be repeated and A may not. Call this once
        // per crash, since each call adds one.
        if (IsForwardingSend(ops[i]) && std::regex_search(ops[i].data, match, OwnNumberField()))
            last = match[1];
    }
    if (!last.empty())
        ++resendAllowed[last];
}

void Ledger::Ran(const StepResult& result, const Step& step) {
    requests.insert(result.dropped.begin(), result.dropped.end());
    Received(result.packets, step.gateway);
    // Each time a request is put back, promise 2 allows it one more send.
    for (const std::string& name : result.resubmitted)
        ++resubmissions[name];
}

std::vector<std::pair<int, std::string>> CheckPromises(Bench& bench, const Ledger& ledger,
                                                       const CheckWhen& when) {
    std::vector<std::pair<int, std::string>> found;
    // Collects rather than stops, so one call can report several breaches for the same request.
    auto fail = [&](int promise, const std::string& what) { found.push_back({promise, what}); };
    const e2e::ClientDirs& dirs = bench.dirs();
    const std::regex& own = OwnNumberField();

    // Interrupted: the journal and quelmarin.interrumpidas.
    const std::string journal = ReadFile(dirs.work + "/quelmarin.enproceso");
    std::map<std::string, int> listed;
    std::map<std::string, std::vector<std::string>> backups;
    {
        std::istringstream lines(ReadFile(dirs.work + "/quelmarin.interrumpidas"));
        std::string line;
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            const size_t tab = line.find('\t');
            const std::string name = line.substr(0, tab);
            ++listed[name];
            // A line of name, tab, path, tab, more yields the path between the two tabs; with a
            // single tab the path runs to the end of the line. With no tab an empty path is
            // stored, which the backup check below reports as a missing copy.
            const size_t tab2 = tab == std::string::npos ? tab : line.find('\t', tab + 1);
            backups[name].push_back(
                tab == std::string::npos
                    ? ""
                    : line.substr(tab + 1, tab2 == std::string::npos ? tab2 : tab2 - tab - 1));
        }
    }
    const std::vector<std::string> pending = KeptResponses(dirs.work);

    std::map<std::string, std::string> numberOwner;  // own number -> request
    for (int reference : ledger.requests) {
        const std::string name = RequestName(reference);
        std::vector<std::string> responses;
        if (Exists(dirs.out + "/" + name))
            responses.push_back(dirs.out + "/" + name);
        for (const std::string& file : pending) {
            // The file name must end in a hyphen and the request's name, with at least one
            // character before them. The hyphen keeps a name from matching the tail of a longer
            // one.
            if (file.size() > name.size() + 1 &&
                file.compare(file.size() - name.size() - 1, std::string::npos, "-" + name) == 0) {
                const std::string kept = dirs.work + "/quelmarin-pendientes/" + file;
                // While the last run had no usable output, it could not see
                // that the very response it kept is there already (written
                // before a crash): the next run with the output drops it.
                if (!when.outputUsable && Exists(dirs.out + "/" + name) &&
                    ReadFile(kept) == ReadFile(dirs.out + "/" + name)) {
                    continue;
                }
                responses.push_back(kept);
            }
        }
        // In the journal: perhaps still open (a start that could not settle
        // it leaves it there for the next), to be settled by the next start.
        const bool inJournal = journal.find(name) != std::string::npos;
        const bool isListed = listed.count(name) != 0;
        // 1. answered once, or listed interrupted; never both, never neither.
        if (!responses.empty() && isListed)
            fail(kAnsweredOnce, name + " has a response and is listed as interrupted");
        // Being found in the journal excuses a request only from the "neither" case; the duplicate
        // checks still apply to it.
        if (when.settled && responses.empty() && !isListed && !inJournal) {
            fail(kAnsweredOnce, name + (Exists(dirs.in + "/" + name)
                                            ? " is still waiting in the input directory"
                                            : " has neither a response nor an interrupted report"));
        }
        if (responses.size() > 1)
            fail(kAnsweredOnce, name + " was answered twice (output and kept)");
        if (isListed && listed[name] > 1)
            fail(kAnsweredOnce, name + " is listed as interrupted twice");

        // 6. an interrupted request can be brought back as it was taken.
        if (isListed) {
            for (const std::string& backup : backups[name]) {
                if (backup.empty() || !Exists(backup)) {
                    fail(kBackupCopy, name + " is listed as interrupted without its backup copy" +
                                          (backup.empty() ? "" : " [" + backup + "]"));
                } else if (ReadFile(backup) != e2e::RequestDocument(reference)) {
                    // The expected document is generated again from the reference and compared
                    // byte for byte, so a truncated copy counts as broken.
                    fail(kBackupCopy, name + ": its backup copy [" + backup +
                                          "] does not hold the request taken (" +
                                          std::to_string(ReadFile(backup).size()) + " bytes)");
                }
            }
        }

        // 2. at most once to the gateway, but after a resubmission.
        int sent = 0;
        // The bars at both ends make the match exact: reference 7 finds |G52=7| but not |G52=70|
        // or |G52=17|.
        const std::string field = "|G52=" + std::to_string(reference) + "|";
        for (const Ledger::Packet& packet : ledger.packets) {
            if (packet.tran.find(field) != std::string::npos &&
                !std::regex_search(packet.tran, own)) {
                ++sent;
            }
        }
        // One send is the norm. A request put back twice may reach the gateway three times, and a
        // fourth packet breaks the promise.
        int allowed = 1;
        if (auto it = ledger.resubmissions.find(name); it != ledger.resubmissions.end())
            allowed += it->second;
        if (sent > allowed) {
            fail(kSentOnce, name + " reached the gateway " + std::to_string(sent) + " times (" +
                                std::to_string(allowed - 1) + " resubmission(s))");
        }

        // 4. every response whole, of its own request.
        for (const std::string& path : responses) {
            e2e::Response response = e2e::ReadResponse(path);
            if (!response.parsed || response.reference != std::to_string(reference)) {
                fail(kNoLostResponse,
                     path.substr(path.rfind('/') + 1) + " is not a whole response to " + name);
            } else if (e2e::IsAutomaticNumber(response.answer)) {
                // emplace leaves an existing entry alone, so on a clash the iterator points at the
                // first request given the number and the message can name both.
                auto [it, fresh] = numberOwner.emplace(response.answer, name);
                if (!fresh)
                    fail(kNumbers, response.answer + " given to " + it->second + " and " + name);
            }
        }
    }
    // 4. kept responses delivered once the output takes them.
    if (when.settled && when.outputUsable && !pending.empty()) {
        // Counts every kept file, including those that matched no request in the ledger.
        fail(kNoLostResponse, std::to_string(pending.size()) +
                                  " response(s) still kept with the output directory usable");
    }

    // 3. own numbers: in a response, forwarded, re-sent only across a crash.
    std::map<std::string, int> forwarded, forwardedAccepting;
    for (const Ledger::Packet& packet : ledger.packets) {
        std::smatch match;
        if (std::regex_search(packet.tran, match, own)) {
            ++forwarded[match[1]];
            if (packet.accepting)
                ++forwardedAccepting[match[1]];
        }
    }
    if (when.settled) {
        // This goes from packets to responses, and the loop under allForwarded goes the other way.
        // Together they require the forwarded numbers and the answered ones to be the same set.
        for (const auto& [number, count] : forwarded) {
            if (numberOwner.count(number) == 0) {
                fail(kNumbers,
                     number + " reached the gateway but is in no response the pharmacy has");
            }
        }
    }
    for (const auto& [number, count] : forwardedAccepting) {
        auto extra = ledger.resendAllowed.find(number);
        // With one crash recorded after its send, a number may reach an accepting gateway twice; a
        // third time is a breach. A number with no recorded crash gets exactly one.
        const int allowed = 1 + (extra == ledger.resendAllowed.end() ? 0 : extra->second);
        if (count > allowed) {
            fail(kNumbers, number + " forwarded " + std::to_string(count) +
                               " times to an accepting gateway (" + std::to_string(allowed - 1) +
                               " crash(es) after its send)");
        }
    }
    if (when.settled && when.allForwarded) {
        for (const auto& [number, owner] : numberOwner) {
            if (forwarded.count(number) == 0)
                fail(kNumbers, number + " (" + owner + ") never reached the gateway");
        }
    }
    // What follows asks the client for its status and expects it to be stopped with its files at
    // rest, which does not hold for a state checked right after a crash.
    if (!when.settled)
        return found;

    // 5. every run started and stopped cleanly; --status tells the state.
    for (const std::string& note : ledger.notes)
        fail(kRestarts, note);
    auto [statusExit, status] = bench.Status();
    std::smatch match;
    int records = 0;
    {
        std::istringstream queue(ReadFile(dirs.work + "/trxautoresp.txt"));
        std::string line;
        while (std::getline(queue, line))
            records += line.empty() ? 0 : 1;
    }
    // The client is stopped here: own numbers left in the queue are owed to
    // the gateway, so --status says the client is down (2), and only then.
    const bool down = status.find("\"down\":true") != std::string::npos;
    // From here the tests form one chain, so only the first mismatch is reported. Exit status 2
    // passes only together with a "down" report.
    if (statusExit != 0 && statusExit != 1 && !(statusExit == 2 && down)) {
        fail(kRestarts, "--status exited with " + std::to_string(statusExit));
    } else if ((records > 0) != down) {
        fail(kRestarts, "--status says the client is " + std::string(down ? "" : "not ") +
                            "down with " + std::to_string(records) +
                            " queued record(s) and no client running: " + status.substr(0, 200));
    } else if (!std::regex_search(status, match, std::regex("\"records\":([0-9]+)")) ||
               atoi(match[1].str().c_str()) != records) {
        fail(kRestarts, "--status does not count the " + std::to_string(records) +
                            " queued record(s): " + status.substr(0, 200));
    } else {
        // Counts names only up to the first closing bracket after the key, so that names elsewhere
        // in the output are left out.
        size_t at = status.find("\"interrupted_kept\":[");
        size_t end = status.find(']', at);
        // A missing list gives -1, which differs from any count of lines, even zero; an empty list
        // gives 0 and agrees with an empty file.
        int reported =
            at == std::string::npos ? -1 : CountSubstring(status.substr(at, end - at), "\"name\":");
        int kept = 0;
        // Sums lines rather than distinct names, so a request listed twice counts as two here.
        for (const auto& [name, count] : listed)
            kept += count;
        if (reported != kept) {
            fail(kRestarts, "--status reports " + std::to_string(reported) +
                                " interrupted request(s), the file lists " + std::to_string(kept));
        } else if (kept > 0 && statusExit == 0) {
            fail(kRestarts, "--status exits 0 with interrupted requests listed");
        }
    }
    return found;
}

}  // namespace crash

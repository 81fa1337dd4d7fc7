/*
 * Turns trace files into TraceOp values and compares one run with a recorded one. ReadTrace splits
 * each line into ten tab-separated fields, decodes the bytes from hex, and sets the ready mark and
 * the killed operation apart from the operations done. DroppedFileLines writes lines in that same
 * format, so its field order must change together with ReadTrace's. FirstDifference looks
 * operations up by their number and judges them with SameOperation, which first removes from the
 * paths what changes between runs. Describe gives the wording for its messages.
 */
#include "crash/trace.h"

#include <sys/stat.h>

#include <cctype>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "e2e/reliability.h"

namespace crash {

std::string TraceOp::Describe() const {
    std::string text = "step " + std::to_string(step) + " op " + std::to_string(local) + " " +
                       kind + (ok ? "" : " (failed)");
    // A send has no path, so it returns here with its bytes as text: the first 10 are skipped when
    // there are more, and the rest is cut at 90 characters.
    if (kind == "send") {
        std::string shown = data.size() > 10 ? data.substr(10) : data;
        if (shown.size() > 90)
            shown = shown.substr(0, 90) + "...";
        return text + " to the gateway: " + shown;
    }
    // Keeps the last two parts of a path, so that the directory shows as well: "/w/in/a.xml" gives
    // "in/a.xml". A path with fewer than two slashes, such as "in/a.xml" or "/a.xml", is kept
    // whole.
    auto base = [](const std::string& path) {
        size_t last = path.rfind('/');
        size_t slash =
            last == std::string::npos || last == 0 ? std::string::npos : path.rfind('/', last - 1);
        return slash == std::string::npos ? path : path.substr(slash + 1);
    };
    text += " " + base(path);
    if (!path2.empty())
        text += " -> " + base(path2);
    if (kind == "write")
        text += " " + std::to_string(data.size()) + " bytes at " + std::to_string(offset);
    // The offset field changes meaning with the kind: here it is the new length, for a drop the
    // request's number.
    if (kind == "resize")
        text += " to " + std::to_string(offset);
    if (kind == "drop")
        text += " (request " + std::to_string(offset) + ", by the harness)";
    return text;
}

namespace {

// Reverses Hex: "4a" gives 4 * 16 + 10 = 74, the letter J. Digits must be lower case, as Hex
// writes them; a last digit without its pair is ignored.
std::string Unhex(const std::string& hex) {
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(value(hex[i]) * 16 + value(hex[i + 1]));
    }
    return bytes;
}

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // The bytes are taken as unsigned: a negative char, such as 0xe9 where char is signed, would
    // otherwise index before the start of the digits.
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// The same-directory marker's random part ("quelmarin-marca-<16 hex>"),
// made "*": drawn anew at each run.
std::string WithoutMarkerDraw(const std::string& path) {
    static const std::string kMarker = "quelmarin-marca-";
    const size_t at = path.find(kMarker);
    if (at == std::string::npos)
        return path;
    size_t end = at + kMarker.size();
    while (end < path.size() && isxdigit(static_cast<unsigned char>(path[end])))
        ++end;
    return path.substr(0, at + kMarker.size()) + "*" + path.substr(end);
}

// The path with the process's id, where a name carries it ("<name>.tmp.
// <pid>.<n>"), made "#": it differs from run to run; and without the
// marker's random part.
std::string NormalPath(const std::string& rawPath, long pid) {
    // The marker goes first: its hex digits could contain the process's id by chance, and a "#"
    // put among them would end the run of digits too early.
    const std::string path = WithoutMarkerDraw(rawPath);
    if (pid <= 0)
        return path;
    const std::string id = std::to_string(pid);
    std::string normal;
    for (size_t i = 0; i < path.size();) {
        // The id counts only as a whole number, with no digit on either side: for process 42,
        // "a.tmp.42.1" becomes "a.tmp.#.1" while "a.142" stays as it is.
        const bool bounded = (i == 0 || !isdigit(static_cast<unsigned char>(path[i - 1]))) &&
                             path.compare(i, id.size(), id) == 0 &&
                             (i + id.size() == path.size() ||
                              !isdigit(static_cast<unsigned char>(path[i + id.size()])));
        if (bounded) {
            normal += '#';
            i += id.size();
        } else {
            normal += path[i++];
        }
    }
    return normal;
}

}  // namespace

RunTrace ReadTrace(const std::string& path, int step) {
    RunTrace run;
    // A trace file that does not exist reads as an empty run: no operations, no ready mark, no
    // kill.
    std::istringstream lines(e2e::Exists(path) ? e2e::ReadFile(path) : "");
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> f;
        size_t start = 0;
        // Empty fields are kept, the last one too, so a line with nine tabs always gives ten
        // fields even when the second path and the data are empty.
        for (;;) {
            size_t tab = line.find('\t', start);
            f.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
            if (tab == std::string::npos)
                break;
            start = tab + 1;
        }
        if (f.size() != 10)
            continue;  // a line cut by the kill
        TraceOp op;
        op.step = step;
        op.local = atol(f[0].c_str());
        op.pid = atol(f[1].c_str());
        op.ok = f[2] == "ok";
        op.kind = f[3];
        op.dev = strtoull(f[4].c_str(), nullptr, 10);
        op.ino = strtoull(f[5].c_str(), nullptr, 10);
        op.path = f[6];
        op.path2 = f[7];
        op.offset = atoll(f[8].c_str());
        op.data = Unhex(f[9]);
        if (f[2] == "mark") {
            // Only the first ready mark counts; -1 means none was seen yet.
            if (op.kind == "ready" && run.readyAfter < 0)
                run.readyAfter = op.local;
            continue;
        }
        if (f[2] == "kill") {
            op.ok = true;  // it never happened: shown as it was to be
            run.killedBefore = op;
            continue;
        }
        run.ops.push_back(op);
    }
    return run;
}

// The four lines share device, inode, path and an empty second path; the offset and the hex data
// follow. Number 0 and process 0 mark them as the harness's, so FirstDifference passes over them.
// The file must already be in place, since its identity and content are read from disk, and its
// path must hold no tab or line break.
std::string DroppedFileLines(const std::string& path, int reference) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        throw std::runtime_error("no dropped file " + path);
    const std::string content = e2e::ReadFile(path);
    const std::string file =
        std::to_string(st.st_dev) + "\t" + std::to_string(st.st_ino) + "\t" + path + "\t\t";
    return "0\t0\tok\tcreate\t" + file + "0\t\n" + "0\t0\tok\twrite\t" + file + "0\t" +
           Hex(content) + "\n" + "0\t0\tok\tfsync\t" + file + "0\t\n" + "0\t0\tok\tdrop\t" + file +
           std::to_string(reference) + "\t\n";
}

// Each path is normalized with its own operation's process id, as the two come from different
// processes. Offsets, data and success are not compared.
bool SameOperation(const TraceOp& a, const TraceOp& b) {
    return a.kind == b.kind && NormalPath(a.path, a.pid) == NormalPath(b.path, b.pid) &&
           NormalPath(a.path2, a.pid) == NormalPath(b.path2, b.pid);
}

std::string FirstDifference(const RunTrace& run, const std::vector<TraceOp>& recorded,
                            long killedAt) {
    // One slot more than killedAt lets an operation's number serve as the index; slot 0 stays
    // empty. The pointers refer into `recorded`, which must not change meanwhile.
    std::vector<const TraceOp*> byNumber(static_cast<size_t>(killedAt) + 1, nullptr);
    for (const TraceOp& op : recorded) {
        if (op.local > 0 && op.local <= killedAt)
            byNumber[static_cast<size_t>(op.local)] = &op;
    }
    auto differs = [&](const TraceOp& op) -> std::string {
        const TraceOp* expected = op.local > 0 && op.local <= killedAt
                                      ? byNumber[static_cast<size_t>(op.local)]
                                      : nullptr;
        if (expected == nullptr)
            return "reached " + op.Describe() + ", which the recording never did";
        if (!SameOperation(op, *expected))
            return "reached " + op.Describe() + " where the recording did " + expected->Describe();
        return "";
    };
    for (const TraceOp& op : run.ops) {
        // Operations numbered 0 have no fixed place in the process's order, so there is nothing to
        // compare them with.
        if (op.local == 0)
            continue;
        if (std::string d = differs(op); !d.empty())
            return d;
    }
    // Reached only when every numbered operation matched: what remains is whether the kill came,
    // at the right number, and before the same operation as recorded.
    if (!run.killedBefore)
        return "never reached operation " + std::to_string(killedAt);
    if (run.killedBefore->local != killedAt)
        return "killed before operation " + std::to_string(run.killedBefore->local) + ", not " +
               std::to_string(killedAt);
    return differs(*run.killedBefore);
}

bool IsForwardingSend(const TraceOp& op) {
    static const std::regex own("G52=[GI][0-9]{11}\\|");
    return op.kind == "send" && op.ok && std::regex_search(op.data, own);
}

bool PathEndsWith(const TraceOp& op, const std::string& suffix) {
    for (const std::string* path : {&op.path, &op.path2}) {
        // The length is checked first because the unsigned subtraction would wrap round on a path
        // shorter than the suffix. An empty second path therefore matches no suffix but an empty
        // one.
        if (path->size() >= suffix.size() &&
            path->compare(path->size() - suffix.size(), suffix.size(), suffix) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace crash

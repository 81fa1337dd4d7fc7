// The crash explorer's random walk: long histories of the real client, each
// drawn from a seed. A step drops requests, runs the client with some
// terminals against a gateway that approves, is down, refuses or never
// answers, with or without forwarding, the output directory usable or not,
// and sometimes a full disk, a disk out of inodes or a file that cannot be
// written while it starts or for a moment later; the run ends cleanly, by a
// kill at a random operation, or by a power cut there (the durable state
// rebuilt with the persistence model, one of the states it allows drawn at
// random). Now and then a person puts back the interrupted requests. The
// promises are checked after every step (all of them after a clean run, those
// that hold at every moment after a crash), and a last run with the gateway
// up forwards everything.
//
// A history is replayed from its seed: the same steps are drawn. (Where a
// crash falls is drawn as an operation number; timing can still change
// which operation a run reaches there.)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace crash {

struct WalkFigures {
    int histories = 0;
    int runs = 0;  // client runs, the last of each history included
    int kills = 0;
    int powerCuts = 0;
    int requests = 0;
    int diskFaults = 0;  // runs with a full disk, no inodes or a file not writable
    int resubmissions = 0;
    int broken = 0;                     // histories with a promise broken
    std::vector<std::string> failures;  // each with its seed and its steps
    void Add(const WalkFigures& other);
};

// One history of `steps` steps drawn from `seed`.
WalkFigures WalkOnce(uint64_t seed, int steps, bool verbose);

}  // namespace crash

// The crash explorer's persistence model: what a power cut leaves on disk.
//
//  - File data: as of the file's last fsync or fdatasync before the cut; a
//    file never synced is empty. A write or truncation after it is lost whole.
//  - Directory entries (create, mkdir, rename, link, unlink, rmdir): durable
//    once the file system journals them, that is once any fsync, fdatasync or
//    directory fsync on the SAME file system (device) completes after them:
//    a journaled file system (ext4, xfs) commits metadata in order, and every
//    sync commits what came before. A change not yet committed may or may
//    not survive: the explorer builds a state for each prefix of the
//    uncommitted changes (in order, none to all), and, where they span two
//    file systems, one with every change of each file system lost and the
//    rest kept, and the converse. A directory on another file system (the
//    tmpfs scenario) is therefore a durability domain of its own.
//  - What the model does not cover is listed in docs/reliability.md.
//
// A model starts from a snapshot of the directories (taken when everything
// in them was durable) and takes the operations since, of any number of runs
// (a kill changes nothing on disk: the page cache outlives the process).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "crash/trace.h"

namespace crash {

class Model {
  public:
    // `snapshotRoot`: a snapshot as Bench::Snapshot writes it; `liveRoot`:
    // the directory its relative paths are under.
    Model(const std::vector<std::string>& roots, const std::string& snapshotRoot,
          const std::string& liveRoot);

    void Apply(const TraceOp& op);
    void Apply(const std::vector<TraceOp>& ops, size_t count);

    // The choices of surviving uncommitted changes to build, each a set of
    // change indexes.
    std::vector<std::set<int>> Choices() const;
    // Path -> durable content (none for a directory) with the chosen
    // uncommitted changes.
    std::map<std::string, std::optional<std::string>> Tree(const std::set<int>& surviving) const;
    // Writes that tree into the live directories (emptied first).
    void Build(const std::set<int>& surviving) const;
    std::string Describe(const std::set<int>& surviving) const;

  private:
    struct Node {
        bool dir = false;
        std::string current;  // what a reader sees now
        std::string durable;  // as of the last sync
    };
    using NodePtr = std::shared_ptr<Node>;
    struct DirChange {
        TraceOp op;
        NodePtr node;
        bool committed = false;
    };
    using Key = std::pair<unsigned long long, unsigned long long>;

    std::vector<int> uncommitted() const;
    NodePtr node(const Key& key);

    std::vector<std::string> roots_;
    std::map<Key, NodePtr> nodes_;
    std::map<std::string, NodePtr> base_;
    std::vector<DirChange> changes_;
};

}  // namespace crash

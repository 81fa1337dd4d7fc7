/*
 * Replays recorded file operations over a snapshot and works out the directory trees a power cut
 * could leave. The constructor loads the snapshot as fully durable, Apply folds in operations in
 * trace order, Choices proposes which uncommitted changes survive, and Tree and Build turn one
 * choice into contents and then into real files. Nodes are shared between the inode index, the
 * base tree and the change list, so a sync that reaches a file by inode shows under its paths too.
 * Choices hold positions in the change list, which only grows.
 */
#include "crash/model.h"

#include <filesystem>
#include <sstream>

#include "e2e/reliability.h"

namespace crash {

namespace fs = std::filesystem;

Model::Model(const std::vector<std::string>& roots, const std::string& snapshotRoot,
             const std::string& liveRoot)
    : roots_(roots) {
    // The snapshot holds the live tree as it was; inodes are the live ones
    // (read when the snapshot was taken), recorded in the snapshot's index.
    std::istringstream index(e2e::ReadFile(snapshotRoot + "/index"));
    std::string line;
    while (std::getline(index, line)) {
        std::istringstream fields(line);
        std::string kind, relative;
        unsigned long long dev = 0, ino = 0;
        fields >> kind >> dev >> ino;
        std::getline(fields, relative);
        // Extraction with >> stops at the blank before the path, and getline then takes the rest
        // of the line so that a path with spaces stays whole. This drops the one separating blank.
        relative.erase(0, 1);
        auto node = std::make_shared<Node>();
        node->dir = kind == "d";
        if (!node->dir) {
            node->current = node->durable = e2e::ReadFile(snapshotRoot + "/tree/" + relative);
        }
        nodes_[{dev, ino}] = node;
        base_[liveRoot + "/" + relative] = node;
    }
}

void Model::Apply(const std::vector<TraceOp>& ops, size_t count) {
    for (size_t i = 0; i < count && i < ops.size(); ++i)
        Apply(ops[i]);
}

void Model::Apply(const TraceOp& op) {
    // A failed operation changed nothing, and the send and drop kinds leave no mark on the
    // modelled disk.
    if (!op.ok || op.kind == "send" || op.kind == "drop")
        return;
    Key key{op.dev, op.ino};
    if (op.kind == "create" || op.kind == "mkdir") {
        auto node = std::make_shared<Node>();
        node->dir = op.kind == "mkdir";
        // Replaces any node already under this key: an inode number can be reused after a
        // deletion, and the new file must not inherit old contents. Earlier changes keep the old
        // node alive through their own pointers.
        nodes_[key] = node;
        changes_.push_back({op, node});
    } else if (op.kind == "rename" || op.kind == "link" || op.kind == "unlink" ||
               op.kind == "rmdir") {
        changes_.push_back({op, node(key)});
    } else if (op.kind == "trunc") {
        node(key)->current.clear();
    } else if (op.kind == "write") {
        std::string& data = node(key)->current;
        // Writing 3 bytes at offset 5 of a 2-byte file first grows it to 8, with zeros at 2 to 4,
        // as a gap in a file reads back. Without the resize, replace would throw for an offset
        // past the end.
        size_t end = static_cast<size_t>(op.offset) + op.data.size();
        if (data.size() < end)
            data.resize(end, '\0');
        data.replace(static_cast<size_t>(op.offset), op.data.size(), op.data);
    } else if (op.kind == "resize") {
        node(key)->current.resize(static_cast<size_t>(op.offset), '\0');
    } else if (op.kind == "fsync" || op.kind == "dsync" || op.kind == "dirsync") {
        // A directory sync makes no file data durable, yet it commits directory changes like the
        // other two.
        if (op.kind != "dirsync") {
            NodePtr n = node(key);
            n->durable = n->current;
        }
        for (DirChange& change : changes_) {
            if (change.op.dev == op.dev)
                change.committed = true;
        }
    }
}

std::vector<int> Model::uncommitted() const {
    std::vector<int> open;
    for (size_t i = 0; i < changes_.size(); ++i) {
        if (!changes_[i].committed)
            open.push_back(static_cast<int>(i));
    }
    return open;
}

std::vector<std::set<int>> Model::Choices() const {
    std::vector<int> open = uncommitted();
    std::vector<std::set<int>> choices;
    // Three open changes give four sets: none, the first, the first two, all three. With nothing
    // open the result is one empty set, so callers can count on at least one choice.
    for (size_t j = 0; j <= open.size(); ++j) {
        choices.emplace_back(open.begin(), open.begin() + static_cast<long>(j));
    }
    std::set<unsigned long long> devices;
    for (int i : open)
        devices.insert(changes_[static_cast<size_t>(i)].op.dev);
    // With changes 0 and 2 on one device and 1 on another, this adds {0, 2} and {1}, which no
    // prefix covers. The same set may appear more than once.
    if (devices.size() > 1) {
        for (unsigned long long dev : devices) {
            std::set<int> only, without;
            for (int i : open) {
                (changes_[static_cast<size_t>(i)].op.dev == dev ? only : without).insert(i);
            }
            choices.push_back(only);
            choices.push_back(without);
        }
    }
    return choices;
}

std::map<std::string, std::optional<std::string>> Model::Tree(
    const std::set<int>& surviving) const {
    std::map<std::string, NodePtr> tree = base_;
    // The replay keeps the recorded order because later changes look up paths that earlier ones
    // made.
    for (size_t i = 0; i < changes_.size(); ++i) {
        const DirChange& change = changes_[i];
        if (!change.committed && surviving.count(static_cast<int>(i)) == 0)
            continue;
        const TraceOp& op = change.op;
        if (op.kind == "create" || op.kind == "mkdir") {
            tree[op.path] = change.node;
        } else if (op.kind == "rename") {
            auto from = tree.find(op.path);
            if (from == tree.end())
                continue;  // its creation did not survive
            NodePtr moved = from->second;
            tree.erase(from);
            // Assignment drops whatever the target path named before, as a rename over an existing
            // file does.
            tree[op.path2] = moved;
        } else if (op.kind == "link") {
            auto from = tree.find(op.path);
            if (from != tree.end())
                tree[op.path2] = from->second;
        } else if (op.kind == "unlink" || op.kind == "rmdir") {
            tree.erase(op.path);
        }
    }
    std::map<std::string, std::optional<std::string>> contents;
    for (const auto& [path, node] : tree) {
        // Takes the synced contents, not the current ones, so a name can survive while its file
        // comes back empty or old.
        contents[path] = node->dir ? std::nullopt : std::optional<std::string>(node->durable);
    }
    // A directory's entries go with it.
    for (auto it = contents.begin(); it != contents.end();) {
        // A parent sorts before its children in the map, so once it is erased its children find no
        // parent either, and a whole subtree goes in one pass. An entry whose parent is a file
        // goes as well.
        const std::string parent = fs::path(it->first).parent_path().string();
        bool inRoot = false;
        for (const std::string& root : roots_)
            inRoot = inRoot || parent == root;
        auto up = contents.find(parent);
        if (!inRoot && (up == contents.end() || up->second.has_value())) {
            it = contents.erase(it);
        } else {
            ++it;
        }
    }
    return contents;
}

void Model::Build(const std::set<int>& surviving) const {
    std::map<std::string, std::optional<std::string>> tree = Tree(surviving);
    for (const std::string& root : roots_) {
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(root, ignored)) {
            fs::remove_all(entry.path(), ignored);
        }
    }
    for (const auto& [path, content] : tree) {  // parents sort before children
        bool inRoot = false;
        for (const std::string& root : roots_) {
            // The slash is part of the comparison so that a root /a/in does not claim /a/input/x.
            inRoot = inRoot || (path.compare(0, root.size() + 1, root + "/") == 0);
        }
        if (!inRoot)
            continue;
        if (!content) {
            fs::create_directory(path);
        } else {
            e2e::WriteFile(path, *content);
        }
    }
}

std::string Model::Describe(const std::set<int>& surviving) const {
    std::vector<int> open = uncommitted();
    if (open.empty())
        return "no uncommitted directory change";
    std::string text;
    for (int i : open) {
        const TraceOp& op = changes_[static_cast<size_t>(i)].op;
        text += (text.empty() ? "" : ", ") + op.kind + " " + fs::path(op.path).filename().string() +
                (surviving.count(i) ? " kept" : " lost");
    }
    return text;
}

Model::NodePtr Model::node(const Key& key) {
    // An unknown key inserts a null pointer, which is replaced by an empty file node, so
    // operations on a file that was neither in the snapshot nor created in the trace still have a
    // node to act on.
    NodePtr& n = nodes_[key];
    if (!n)
        n = std::make_shared<Node>();
    return n;
}

}  // namespace crash

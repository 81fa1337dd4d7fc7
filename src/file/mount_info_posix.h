// What the mount table (/proc/self/mountinfo) tells of a file system's
// durability on Linux.
#pragma once

#include <string_view>

// Whether the file system of device `major`:`minor`, as `mountinfo` (the text
// of /proc/self/mountinfo) lists it, is known to make every directory change
// made before a sync of any of its files durable with that sync: ext4 in its
// journaled data modes (not data=writeback) and XFS, whose metadata journal
// commits in order. Anything else (btrfs, tmpfs, network and FUSE file
// systems, ext2, an unlisted device) is not known to.
bool FILE_MountOrdersDirectoryChanges(std::string_view mountinfo, unsigned major, unsigned minor);

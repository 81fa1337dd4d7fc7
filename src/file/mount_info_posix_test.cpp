#include "file/mount_info_posix.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "file/unique_files.h"
#include "scratch_dir.h"

namespace {

// Only ext4 in its journaled data modes and XFS are known to make earlier
// directory changes durable with a later sync of another file.
TEST(MountInfo, OnlyExt4AndXfsOrderDirectoryChanges) {
    struct Case {
        const char* line;
        bool ordered;
    };
    const Case cases[] = {
        {"27 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard", true},
        {"27 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw,data=ordered", true},
        {"27 1 254:0 / /srv rw - ext4 /dev/vda rw,data=journal", true},
        {"27 1 254:0 / /srv rw - ext4 /dev/vda rw,data=writeback", false},
        {"27 1 254:0 / /srv rw,data=writeback - ext4 /dev/vda rw", false},
        {"27 1 254:0 / /srv rw master:3 - xfs /dev/vda rw,attr2,inode64", true},
        {"27 1 254:0 / /srv rw - btrfs /dev/vda rw,ssd,subvol=/", false},
        {"27 1 254:0 / /srv rw - ext2 /dev/vda rw", false},
        {"27 1 254:0 / /srv rw - tmpfs tmpfs rw,size=64k", false},
        {"27 1 254:0 / /srv rw - nfs4 server:/x rw,vers=4.2", false},
        {"27 1 254:1 / /srv rw - ext4 /dev/vdb rw", false},  // another device
        {"27 1 254:0 / /srv rw", false},                     // no type
    };
    for (const Case& c : cases) {
        const std::string mountinfo =
            std::string("21 27 0:20 / /proc rw - proc proc rw\n") + c.line + "\n";
        EXPECT_EQ(FILE_MountOrdersDirectoryChanges(mountinfo, 254, 0), c.ordered) << c.line;
    }
}

// A directory on a file system not known to order its directory changes
// (here a tmpfs) is synced itself, even beside the working directory.
TEST(MountInfo, ATmpfsIsSyncedDirectoryByDirectory) {
    ScratchDir dir;
    if (mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << strerror(errno);
    }
    const std::string a = dir / "a";
    const std::string b = dir / "b";
    mkdir(a.c_str(), 0755);
    mkdir(b.c_str(), 0755);
    EXPECT_FALSE(FILE_SyncCarriesDirectoryChanges(a, b));
    umount2(dir.path().c_str(), MNT_DETACH);
}

}  // namespace

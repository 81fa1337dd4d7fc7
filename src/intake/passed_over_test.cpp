#include "intake/passed_over.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "scratch_dir.h"

namespace {

// A passed-over file keeps the time of its first failure while unchanged, so
// that it is set aside on time; a change starts the count again.
TEST(PassedOverFiles, MarkTimeLastsWhileTheFileIsUnchanged) {
    ScratchDir dir;
    using std::chrono::seconds;
    const auto t0 = std::chrono::steady_clock::now();
    PassedOverFiles passedOver;
    WriteTextFile(dir / "a.xml", "<a");
    ASSERT_TRUE(passedOver.Mark(dir.path(), "a.xml", t0));
    ASSERT_TRUE(passedOver.Mark(dir.path(), "a.xml", t0 + seconds(30)));
    EXPECT_EQ(passedOver.MarkedBefore(t0), std::vector<std::string>{"a.xml"});

    WriteTextFile(dir / "a.xml", "<a>still");
    ASSERT_TRUE(passedOver.Mark(dir.path(), "a.xml", t0 + seconds(40)));
    EXPECT_TRUE(passedOver.MarkedBefore(t0 + seconds(39)).empty());
    EXPECT_EQ(passedOver.MarkedBefore(t0 + seconds(40)).size(), 1u);
    EXPECT_FALSE(passedOver.Mark(dir.path(), "missing.xml", t0));
}

}  // namespace

#include "log/log.h"

#include <gtest/gtest.h>

TEST(LogLevelName, NamesByExactValue) {
    EXPECT_STREQ(LOG_LevelName(0), "PANIC");
    EXPECT_STREQ(LOG_LevelName(17), "ERROR");
    EXPECT_STREQ(LOG_LevelName(3), "");
}

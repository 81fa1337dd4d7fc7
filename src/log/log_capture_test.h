// Test helper: sends the log to a file in a private temporary directory for
// the life of the object and reads back the lines written since the last read
// as "LEVEL\tmessage" (the timestamp dropped).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "log/log.h"

class LogCapture {
  public:
    LogCapture() {
        char pattern[] = "/tmp/trx_test_XXXXXX";
        const char* made = mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        dir_ = made != nullptr ? made : "/tmp";
        path_ = dir_ + "/log";
        LOG_Open(0, 80, (path_ + ",0,80").c_str());
    }
    ~LogCapture() {
        LOG_Close();
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Lines written since the previous call.
    std::vector<std::string> Take() {
        LOG_Flush();
        std::ifstream in(path_);
        std::vector<std::string> lines;
        std::string line;
        size_t index = 0;
        while (std::getline(in, line)) {
            if (index++ < consumed_) {
                continue;
            }
            size_t tab = line.find('\t');
            lines.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
        }
        consumed_ = index;
        return lines;
    }

  private:
    std::string dir_;
    std::string path_;
    size_t consumed_ = 0;
};

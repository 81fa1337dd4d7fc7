// Shared fixture of the configuration store's tests: a temporary directory
// holding the log, the configuration files and the key store root.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "log/log.h"

using Variables = std::vector<std::pair<std::string, std::string>>;

// Gives each test a temporary directory of its own with the log opened inside it, and takes both
// away afterwards. The log helpers build on one another: CountLog and ErrorLines filter what
// LogLines returns, and LogLines reads the file through ReadFile. Live and UsedSlots read a
// store's slot table directly, and both stop at the first slot not marked used.
class ConfigFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the six X's in place, so the template must be a writable array.
        char pattern[] = "/tmp/quelmarin-config-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        logPath_ = dir_ + "/log";
        LOG_Open(0, 80, (logPath_ + ",0,80").c_str());
    }

    void TearDown() override {
        LOG_Close();
        std::filesystem::remove_all(dir_);
    }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    static void WriteFile(const std::string& path, const std::string& content) {
        std::ofstream(path, std::ios::binary) << content;
    }

    // A file that cannot be opened reads as empty, just like one without content.
    static std::string ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        return content.str();
    }

    // "LEVEL\tmessage" for every log line.
    std::vector<std::string> LogLines() const {
        std::vector<std::string> lines;
        LOG_Flush();
        std::istringstream in(ReadFile(logPath_));
        for (std::string line; std::getline(in, line);) {
            // Cuts only up to the first tab, so the one between level and message stays.
            size_t tab = line.find('\t');
            lines.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
        }
        return lines;
    }

    int CountLog(const std::string& levelAndMessage) const {
        int count = 0;
        for (const std::string& line : LogLines()) {
            count += line == levelAndMessage ? 1 : 0;
        }
        return count;
    }

    std::vector<std::string> ErrorLines() const {
        std::vector<std::string> errors;
        for (const std::string& line : LogLines()) {
            if (line.rfind("ERROR\t", 0) == 0) {
                // Skips the five letters of the level and the tab.
                errors.push_back(line.substr(6));
            }
        }
        return errors;
    }

    // The variables of the table that are not deleted, in slot order.
    static Variables Live(const ConfigStore& store) {
        Variables live;
        for (size_t i = 0; i < kConfigSlots && store.Slot(i).used; ++i) {
            if (store.Slot(i).deleted == 0) {
                live.emplace_back(store.Slot(i).VarName, store.Slot(i).VarValue);
            }
        }
        return live;
    }

    // Deleted slots count too: two live variables and one deleted give 3 here, while Live returns
    // two.
    static size_t UsedSlots(const ConfigStore& store) {
        size_t used = 0;
        while (used < kConfigSlots && store.Slot(used).used) {
            ++used;
        }
        return used;
    }

    std::string dir_;
    std::string logPath_;
};

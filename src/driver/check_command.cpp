// The --check command: each file read as the exchange reads it, judged by the
// request check, reported on standard output (text or one JSON object).
#include "driver/check_command.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "driver/exchange.h"
#include "driver/json.h"
#include "file/unique_files.h"
#include "file/whole_file.h"
#include "log/console.h"
#include "xml/request_check.h"

namespace {

// Stands for the client name when -n is not given.
constexpr const char* kTagPlaceholder = "name";

TroquelVerdict judgeTroqueles(const std::vector<std::string>& codes, int32_t maxTroqueles) {
    switch (Quelmarin_CheckTroquelCodes(codes, maxTroqueles)) {
        case TroquelCheck::Passed:
            return TroquelVerdict::Passed;
        case TroquelCheck::TooMany:
            return TroquelVerdict::TooMany;
        case TroquelCheck::BadFormat:
            return TroquelVerdict::BadFormat;
    }
    return TroquelVerdict::Passed;
}

}  // namespace

int Quelmarin_RunCheck(const Settings& settings) {
    const std::string tag = settings.Name.empty() ? kTagPlaceholder : settings.Name;
    int status = kCheckClean;
    std::string json = "{\"files\":[";
    bool first = true;
    for (const std::string& file : settings.CheckFiles) {
        std::string bytes;
        if (FILE_ReadWhole(file, bytes, kMaxRequestFileSize) != 0) {
            const std::string why =
                errno == EFBIG ? "larger than the client reads" : strerror(errno);
            if (settings.StatusJson) {
                json += std::string(first ? "" : ",") + "{\"file\":" + Quelmarin_JsonString(file) +
                        ",\"outcome\":\"unreadable\",\"error\":" + Quelmarin_JsonString(why) + "}";
            } else {
                LOG_ConsolePrintf(stdout, "%s: cannot be read: %s\n", file.c_str(), why.c_str());
            }
            LOG_ConsolePrintf(stderr, "quelmarin: --check %s: %s\n", file.c_str(), why.c_str());
            status = kCheckUnreadable;
            first = false;
            continue;
        }
        RequestCheck check =
            Quelmarin_CheckRequest(bytes, tag, settings.MaxTroqueles, judgeTroqueles);
        if (Quelmarin_CheckFailed(check, settings.CheckStrict) && status == kCheckClean) {
            status = kCheckFindings;
        }
        if (settings.StatusJson) {
            json += std::string(first ? "" : ",") + Quelmarin_CheckJson(file, check);
        } else {
            LOG_ConsoleWrite(stdout, Quelmarin_CheckText(file, check));
        }
        first = false;
    }
    if (settings.StatusJson) {
        LOG_ConsoleWrite(stdout, json + "]}\n");
    }
    fflush(stdout);
    return status;
}

// The --check command: each file read as the exchange reads it, judged by the
// request check, reported on standard output (text or one JSON object). The
// report is written as --status writes its own (driver/status_output.h): on
// Windows in UTF-8, the encoding of the values the parser gives, with the
// file names converted from the ANSI code page; messages on standard error
// stay in the client's own encoding, as the log.
#include "driver/check_command.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "driver/exchange.h"
#include "driver/json.h"
#include "driver/status_output.h"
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
        const std::string shown = Quelmarin_StatusEncoding(file);
        std::string bytes;
        if (FILE_ReadWhole(file, bytes, kMaxRequestFileSize) != 0) {
            const std::string why =
                errno == EFBIG ? "larger than the client reads" : strerror(errno);
            if (settings.StatusJson) {
                json += std::string(first ? "" : ",") + "{\"file\":" + Quelmarin_JsonString(shown) +
                        ",\"outcome\":\"unreadable\",\"error\":" +
                        Quelmarin_JsonString(Quelmarin_StatusEncoding(why)) + "}";
            } else {
                Quelmarin_WriteStatus(shown + ": cannot be read: " + Quelmarin_StatusEncoding(why) +
                                      "\n");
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
            json += std::string(first ? "" : ",") + Quelmarin_CheckJson(shown, check);
        } else {
            Quelmarin_WriteStatus(Quelmarin_CheckText(shown, check));
        }
        first = false;
    }
    if (settings.StatusJson) {
        Quelmarin_WriteStatus(json + "]}\n");
    }
    fflush(stdout);
    return status;
}

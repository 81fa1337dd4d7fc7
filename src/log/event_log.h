// Entries for the operating system's event log: what an administrator of
// many unattended machines must see without opening the client's own log
// (start, stop, a failed start-up and why, and the conditions that leave
// requests unanswered or set aside). The log module writes the details; an
// entry says what happened in one line.
//
// Entries go to one sink for the process. None is set by default, and then
// EVENT_Report does nothing: the console client reports on its console. The
// Windows service sets the system's event log (EVENT_OpenSystemSink); tests
// set a sink that records. The numbers are those of the message table built
// into the Windows program, so they never change meaning.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "log/printf_format.h"

enum class EventId : uint32_t {
    Started = 1,
    Stopped = 2,
    StartFailed = 3,
    LogUnavailable = 4,
    GatewayUnreachable = 5,
    ResponsesPending = 6,
    FileSetAside = 7,
    DirectoryLocked = 8,
    // Requests cannot be taken, or a response cannot be written nor kept:
    // the working or output directory needs a person (full, read-only).
    RequestsBlocked = 9,
    // The service could not be installed or configured: the installer's or
    // the install command's reason.
    InstallFailed = 10,
};

enum class EventType { Information, Warning, Error };

// The type an entry of `id` is reported with.
EventType EVENT_TypeOf(EventId id);

class EventSink {
  public:
    virtual ~EventSink() = default;
    // `text` in the client's own encoding (the ANSI code page on Windows).
    virtual void Report(EventId id, EventType type, const std::string& text) = 0;
    // `text` in UTF-8: it names a file whose name the ANSI code page cannot
    // carry. A sink that keeps bytes keeps them as they are.
    virtual void ReportUtf8(EventId id, EventType type, const std::string& text) {
        Report(id, type, text);
    }
};

// The sink entries go to from now on; null for none. The caller keeps it
// alive until it sets another.
void EVENT_SetSink(EventSink* sink);

// Reports one entry to the current sink, its text formatted printf-style
// and cut at a length the event log takes.
void EVENT_Report(EventId id, const char* format, ...)
    __attribute__((format(LOG_PRINTF_FORMAT, 2, 3)));

// The same for a text in UTF-8 (every part of it, names and all): one built
// around a file name the ANSI code page cannot carry.
void EVENT_ReportUtf8(EventId id, const char* format, ...)
    __attribute__((format(LOG_PRINTF_FORMAT, 2, 3)));

#ifdef _WIN32
// The text an entry carries into the event log, as UTF-16: from the ANSI
// code page, or from UTF-8 for EVENT_ReportUtf8's.
std::wstring EVENT_WideText(const std::string& text, bool utf8);
#endif

// The system's event log under the source `source`; null where there is
// none (POSIX, where the service manager's journal already holds standard
// error) or when it cannot be opened.
std::unique_ptr<EventSink> EVENT_OpenSystemSink(const std::string& source);

// The longest text an entry carries, in bytes.
inline constexpr size_t kEventTextMax = 4000;

// The process's one event sink and the formatting of entries. The sink is
// set before the client's threads start and cleared after they end; the
// mutex covers a service's control thread reporting meanwhile.
#include "log/event_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

std::mutex guard;
EventSink* current = nullptr;

}  // namespace

EventType EVENT_TypeOf(EventId id) {
    switch (id) {
        case EventId::Started:
        case EventId::Stopped:
            return EventType::Information;
        case EventId::StartFailed:
        case EventId::LogUnavailable:
        case EventId::DirectoryLocked:
        case EventId::RequestsBlocked:
        case EventId::InstallFailed:
            return EventType::Error;
        case EventId::GatewayUnreachable:
        case EventId::ResponsesPending:
        case EventId::FileSetAside:
            return EventType::Warning;
    }
    return EventType::Error;
}

void EVENT_SetSink(EventSink* sink) {
    const std::lock_guard lock(guard);
    current = sink;
}

namespace {

void report(EventId id, bool utf8, const char* format, va_list args) {
    const std::lock_guard lock(guard);
    if (current == nullptr || format == nullptr) {
        return;
    }
    char text[kEventTextMax + 1];
    int length = vsnprintf(text, sizeof text, format, args);
    if (length < 0) {
        text[0] = '\0';
    }
    if (utf8) {
        current->ReportUtf8(id, EVENT_TypeOf(id), text);
    } else {
        current->Report(id, EVENT_TypeOf(id), text);
    }
}

}  // namespace

void EVENT_Report(EventId id, const char* format, ...) {
    va_list args;
    va_start(args, format);
    report(id, false, format, args);
    va_end(args);
}

void EVENT_ReportUtf8(EventId id, const char* format, ...) {
    va_list args;
    va_start(args, format);
    report(id, true, format, args);
    va_end(args);
}

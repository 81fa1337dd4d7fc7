// No system event log here: systemd's journal keeps the service's standard
// error and the client's own log keeps the rest.
#include "log/event_log.h"

std::unique_ptr<EventSink> EVENT_OpenSystemSink(const std::string&) {
    return nullptr;
}

// Test double of the event log: records every entry, and is the process's
// sink for its own lifetime.
#pragma once

#include <string>
#include <vector>

#include "log/event_log.h"

class RecordedEvents : public EventSink {
  public:
    struct Entry {
        EventId id;
        EventType type;
        std::string text;
        bool utf8 = false;  // reported as UTF-8 rather than the client's own encoding
    };

    RecordedEvents() { EVENT_SetSink(this); }
    ~RecordedEvents() override { EVENT_SetSink(nullptr); }
    RecordedEvents(const RecordedEvents&) = delete;
    RecordedEvents& operator=(const RecordedEvents&) = delete;

    void Report(EventId id, EventType type, const std::string& text) override {
        entries.push_back({id, type, text, false});
    }
    void ReportUtf8(EventId id, EventType type, const std::string& text) override {
        entries.push_back({id, type, text, true});
    }

    std::vector<const Entry*> Of(EventId id) const {
        std::vector<const Entry*> found;
        for (const Entry& entry : entries) {
            if (entry.id == id) {
                found.push_back(&entry);
            }
        }
        return found;
    }

    std::vector<Entry> entries;
};

// The Windows event log (Application), through RegisterEventSourceW and
// ReportEventW. Each entry's number is a message of the table built into the
// program, whose one insert (%1) is the entry's text; the source's registry
// key names the program as its message file (done when the service is
// installed). The text is the client's own, in the ANSI code page, or, for an
// entry that names a file the code page cannot carry, UTF-8 throughout; it
// goes in as UTF-16, converted from the encoding it was built in.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "log/event_log.h"

namespace {

std::wstring widen(const std::string& text, UINT codePage = CP_ACP) {
    if (text.empty()) {
        return {};
    }
    int length =
        MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(length > 0 ? length : 0), L'\0');
    if (length > 0) {
        MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                            length);
    }
    return wide;
}

class SystemEventLog : public EventSink {
  public:
    explicit SystemEventLog(HANDLE source) : source_(source) {}
    ~SystemEventLog() override { DeregisterEventSource(source_); }
    SystemEventLog(const SystemEventLog&) = delete;
    SystemEventLog& operator=(const SystemEventLog&) = delete;

    void Report(EventId id, EventType type, const std::string& text) override {
        write(id, type, EVENT_WideText(text, false));
    }

    void ReportUtf8(EventId id, EventType type, const std::string& text) override {
        write(id, type, EVENT_WideText(text, true));
    }

  private:
    void write(EventId id, EventType type, const std::wstring& wide) {
        const wchar_t* strings[] = {wide.c_str()};
        WORD kind = EVENTLOG_ERROR_TYPE;
        if (type == EventType::Information) {
            kind = EVENTLOG_INFORMATION_TYPE;
        } else if (type == EventType::Warning) {
            kind = EVENTLOG_WARNING_TYPE;
        }
        // Nowhere to say that the event log failed: the client's log has
        // the same news in detail.
        ReportEventW(source_, kind, 0, static_cast<DWORD>(id), nullptr, 1, 0, strings, nullptr);
    }

    HANDLE source_;
};

}  // namespace

std::wstring EVENT_WideText(const std::string& text, bool utf8) {
    return widen(text, utf8 ? CP_UTF8 : CP_ACP);
}

std::unique_ptr<EventSink> EVENT_OpenSystemSink(const std::string& source) {
    HANDLE handle = RegisterEventSourceW(nullptr, widen(source).c_str());
    if (handle == nullptr) {
        return nullptr;
    }
    return std::make_unique<SystemEventLog>(handle);
}

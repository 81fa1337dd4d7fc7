#include "log/event_log.h"

#include <gtest/gtest.h>

#include <string>

#include "log/event_log_test_support.h"
#include "log/log.h"
#include "scratch_dir.h"

namespace {

TEST(EventLog, EntriesReachTheSinkFormattedWithTheirTypeAndNothingWithoutOne) {
    EVENT_Report(EventId::Started, "no sink: %d", 1);  // must not crash or go anywhere
    RecordedEvents events;
    EVENT_Report(EventId::Started, "client [%s]", "CLI1");
    EVENT_Report(EventId::FileSetAside, "[%s]", "a.xml");
    EVENT_Report(EventId::StartFailed, "%s", std::string(kEventTextMax + 100, 'x').c_str());
    ASSERT_EQ(events.entries.size(), 3u);
    EXPECT_EQ(events.entries[0].text, "client [CLI1]");
    EXPECT_EQ(events.entries[0].type, EventType::Information);
    EXPECT_EQ(events.entries[1].type, EventType::Warning);
    EXPECT_EQ(events.entries[2].type, EventType::Error);
    EXPECT_EQ(events.entries[2].text.size(), kEventTextMax);
}

// A text built around a name the ANSI code page cannot carry is reported as
// UTF-8, for the sink to convert from that; every other in the client's own.
TEST(EventLog, Utf8TextsReachTheSinkMarkedAsSuch) {
    RecordedEvents events;
    EVENT_ReportUtf8(EventId::FileSetAside, "[%s]", "r2_\xd0\x96.xml");
    EVENT_Report(EventId::FileSetAside, "[%s]", "a.xml");
    ASSERT_EQ(events.entries.size(), 2u);
    EXPECT_TRUE(events.entries[0].utf8);
    EXPECT_EQ(events.entries[0].text, "[r2_\xd0\x96.xml]");
    EXPECT_EQ(events.entries[0].type, EventType::Warning);
    EXPECT_FALSE(events.entries[1].utf8);
}

TEST(EventLog, TypesOfEveryEntry) {
    const struct {
        EventId id;
        EventType type;
    } cases[] = {
        {EventId::Started, EventType::Information},
        {EventId::Stopped, EventType::Information},
        {EventId::StartFailed, EventType::Error},
        {EventId::LogUnavailable, EventType::Error},
        {EventId::GatewayUnreachable, EventType::Warning},
        {EventId::ResponsesPending, EventType::Warning},
        {EventId::FileSetAside, EventType::Warning},
        {EventId::DirectoryLocked, EventType::Error},
        {EventId::InstallFailed, EventType::Error},
        {EventId::RequestsBlocked, EventType::Error},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EVENT_TypeOf(c.id), c.type) << static_cast<int>(c.id);
    }
}

// A log that falls back to standard output is reported, naming the file;
// one that opens is not.
TEST(EventLog, ALogFileThatCannotBeOpenedIsReported) {
    ScratchDir dir;
    RecordedEvents events;
    const std::string missing = dir / "no-such-dir/client.log";
    LOG_Open(1, 1, (missing + ",0,80").c_str());
    LOG_Close();
    LOG_Open(1, 1, ((dir / "client.log") + ",0,80").c_str());
    LOG_Close();
    ASSERT_EQ(events.Of(EventId::LogUnavailable).size(), 1u);
    const std::string& text = events.Of(EventId::LogUnavailable)[0]->text;
    EXPECT_NE(text.find("[" + missing + "]"), std::string::npos) << text;
    EXPECT_NE(text.find("standard output"), std::string::npos) << text;
}

}  // namespace

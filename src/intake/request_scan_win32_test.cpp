// The event log entry of a request file set aside for its name is built in
// UTF-8 throughout, the encoding the name can be written in, and says so.
#define WIN32_LEAN_AND_MEAN
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "intake/passed_over.h"
#include "intake/request_scan.h"
#include "log/event_log_test_support.h"
#include "scratch_dir.h"

namespace {

TEST(RequestScanWindows, ANameOutsideTheCodePageIsReportedInUtf8) {
    ScratchDir dir;
    std::wstring wide(dir.path().size() + 1, L'\0');
    wide.resize(
        static_cast<size_t>(MultiByteToWideChar(CP_ACP, 0, dir.path().c_str(), -1, wide.data(),
                                                static_cast<int>(wide.size())) -
                            1));
    HANDLE file = CreateFileW((wide + L"\\r2_\u0416.xml").c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_ARCHIVE, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(file);

    RecordedEvents events;
    PassedOverFiles passedOver;
    EXPECT_TRUE(Quelmarin_ReadRequestFiles(dir.path(), passedOver, nullptr).empty());
    ASSERT_EQ(events.Of(EventId::FileSetAside).size(), 1u);
    const RecordedEvents::Entry& entry = *events.Of(EventId::FileSetAside)[0];
    EXPECT_TRUE(entry.utf8);
    EXPECT_EQ(entry.text.rfind("[r2_\xd0\x96.xml]: a name outside the code page, moved to [", 0),
              0u)
        << entry.text;
}

}  // namespace

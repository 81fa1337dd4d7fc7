// The client program's resources, read from the built .exe as Windows reads
// them: the event log's messages (the Event Viewer formats each entry from
// the program named as the source's message file) and the version
// information Explorer and inventory tools show.
#define WIN32_LEAN_AND_MEAN
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "e2e/harness.h"
#include "log/event_log.h"

namespace {

// Looks up each id in the program's message table, passing "the text" as its one insert, and
// compares the whole line. An id with no message, a changed wording or a lost insert each fails
// its own case.
TEST(ClientResources, EveryEventEntryHasItsMessageWithTheTextInserted) {
    // Mapped as data, the program does not run and its imports are not resolved; the handle serves
    // for reading resources only.
    HMODULE program = LoadLibraryExA(e2e::ClientBin(), nullptr,
                                     LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(program, nullptr) << GetLastError();
    const struct {
        EventId id;
        const char* text;
    } cases[] = {
        {EventId::Started, "Quelmarin started: the text"},
        {EventId::Stopped, "Quelmarin stopped: the text"},
        {EventId::StartFailed, "Quelmarin could not start: the text"},
        {EventId::LogUnavailable, "Quelmarin cannot write its log file: the text"},
        {EventId::GatewayUnreachable, "Quelmarin cannot reach the validation gateway: the text"},
        {EventId::ResponsesPending, "Quelmarin keeps a response pending: the text"},
        {EventId::FileSetAside, "Quelmarin set a request file aside: the text"},
        {EventId::DirectoryLocked,
         "Quelmarin found its directory in use by another client: the text"},
        {EventId::RequestsBlocked, "Quelmarin needs a person: the text"},
        {EventId::InstallFailed, "Quelmarin could not be installed: the text"},
    };
    for (const auto& c : cases) {
        char insert[] = "the text";
        // FORMAT_MESSAGE_ARGUMENT_ARRAY makes the last parameter a pointer to this array instead
        // of a real va_list, hence the cast in the call; %1 in a message takes inserts[0].
        DWORD_PTR inserts[] = {reinterpret_cast<DWORD_PTR>(insert)};
        char message[512] = "";
        DWORD length =
            FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, program,
                           static_cast<DWORD>(c.id), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           message, sizeof message, reinterpret_cast<va_list*>(inserts));
        // A failed call returns length 0, so the text is empty and the comparison below reports
        // it.
        std::string text(message, length);
        // Line ends closing the message are not part of the expected text: "...the text\r\n" loses
        // its \n, then its \r.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        EXPECT_EQ(text, c.text) << static_cast<int>(c.id) << ": error " << GetLastError();
    }
    FreeLibrary(program);
}

// Reads only the 040904B0 string block; a name absent there gives "<missing>", which keeps it
// distinct from a value that is present but empty, as CompanyName must be.
std::string VersionString(const std::vector<char>& info, const std::string& name) {
    void* value = nullptr;
    UINT length = 0;
    const std::string path = "\\StringFileInfo\\040904B0\\" + name;
    if (!VerQueryValueA(info.data(), path.c_str(), &value, &length) || value == nullptr) {
        return "<missing>";
    }
    // The length counts the terminating null: "Quelmarin" comes back as 10 and keeps 9 characters.
    // A length of 0 is tested first because 0 - 1 would wrap around in an unsigned type.
    return std::string(static_cast<const char*>(value), length > 0 ? length - 1 : 0);
}

TEST(ClientResources, VersionInformationNamesTheProductAndLeavesTheCompanyEmpty) {
    DWORD size = GetFileVersionInfoSizeA(e2e::ClientBin(), nullptr);
    ASSERT_GT(size, 0u) << GetLastError();
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoA(e2e::ClientBin(), 0, size, info.data()));
    EXPECT_EQ(VersionString(info, "ProductName"), "Quelmarin");
    EXPECT_EQ(VersionString(info, "FileVersion"), QUELMARIN_VERSION);
    EXPECT_EQ(VersionString(info, "ProductVersion"), QUELMARIN_VERSION);
    EXPECT_EQ(VersionString(info, "CompanyName"), "");
    EXPECT_EQ(VersionString(info, "OriginalFilename"), "quelmarin.exe");

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // The root block holds the binary version, stored apart from the strings above, so the two can
    // disagree. `fixed` points into `info`, which must outlive it.
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
    // Each DWORD packs two parts, high word first: 0x00020005 and 0x00010000 give "2.5.1". The
    // fourth part, the low word of dwFileVersionLS, is not compared.
    const std::string version = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                                std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                                std::to_string(HIWORD(fixed->dwFileVersionLS));
    EXPECT_EQ(version, QUELMARIN_VERSION);
}

}  // namespace

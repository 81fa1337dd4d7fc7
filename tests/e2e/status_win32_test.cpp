// --status on Windows sees every file and prints every name, whatever the
// ANSI code page can carry: a working directory whose name has a letter of
// the code page (C:\...\Peña\work), set-aside files named with one and with
// a letter outside it (Ж under code page 1252). The report is UTF-8 in a
// file, in the text and the JSON alike.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#undef ReadConsole  // the harness's, not the console API's

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/harness.h"
#include "scratch_dir.h"

namespace e2e {
namespace {

std::wstring Wide(const std::string& text, UINT codePage) {
    std::wstring result(text.size() + 1, L'\0');
    int length = MultiByteToWideChar(codePage, 0, text.c_str(), -1, result.data(),
                                     static_cast<int>(result.size()));
    result.resize(length > 0 ? static_cast<size_t>(length - 1) : 0);
    return result;
}

// `text` in the ANSI code page, or "" when it cannot carry it.
std::string Ansi(const std::wstring& text) {
    BOOL lossy = FALSE;
    std::string result(text.size() * 4 + 1, '\0');
    int length = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, result.data(),
                                     static_cast<int>(result.size()), nullptr, &lossy);
    if (length <= 0 || lossy) {
        return "";
    }
    result.resize(static_cast<size_t>(length - 1));
    return result;
}

void MakeFile(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD written = 0;
    ::WriteFile(file, "<x/>", 4, &written, nullptr);
    CloseHandle(file);
}

// Bytes beyond ASCII as \xNN, so that a failure shows them as they are.
std::string Escaped(const std::string& text) {
    std::string shown;
    for (unsigned char c : text) {
        if (c < 0x80) {
            shown += static_cast<char>(c);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            shown += hex;
        }
    }
    return shown;
}

TEST(StatusWindows, ListsEveryNameAndPrintsPathsInUtf8) {
    ScratchDir scratch;
    const std::wstring base = Wide(scratch.path(), CP_ACP);
    const std::wstring pena = base + L"\\Pe\u00f1a";
    const std::string penaAnsi = Ansi(pena);
    if (penaAnsi.empty()) {
        GTEST_SKIP() << "the ANSI code page has no \u00f1";
    }
    ASSERT_TRUE(CreateDirectoryW(pena.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((pena + L"\\work").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((pena + L"\\in").c_str(), nullptr));
    const std::wstring aside = pena + L"\\in\\quelmarin-rechazados";
    ASSERT_TRUE(CreateDirectoryW(aside.c_str(), nullptr));
    ASSERT_NO_FATAL_FAILURE(MakeFile(aside + L"\\r2_\u0416.xml"));
    ASSERT_NO_FATAL_FAILURE(MakeFile(aside + L"\\malo_\u00f1.xml"));

    const std::string out = scratch / "status.out";
    auto run = [&](bool json) {
        std::vector<std::string> args = {ClientBin(),         "--status", "--workdir",
                                         penaAnsi + "\\work", "-r",       penaAnsi + "\\in"};
        if (json) {
            args.push_back("--json");
        }
        Process status(args, "", out);
        return status.Wait(20s);
    };
    const std::string penaUtf8 =
        "Pe\xc3\xb1"
        "a";

    EXPECT_EQ(run(false), 1);  // set-aside files need a person
    const std::string text = ReadConsole(out);
    EXPECT_NE(text.find(penaUtf8 + "\\work\n"), std::string::npos) << Escaped(text);
    EXPECT_NE(text.find("2 files"), std::string::npos) << text;
    EXPECT_NE(text.find("r2_\xd0\x96.xml"), std::string::npos) << text;
    EXPECT_NE(text.find("malo_\xc3\xb1.xml"), std::string::npos) << text;

    EXPECT_EQ(run(true), 1);
    const std::string json = ReadConsole(out);
    EXPECT_NE(json.find("Pe\\u00f1a\\\\work\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"count\":2"), std::string::npos) << json;
    EXPECT_NE(json.find("\"r2_\\u0416.xml\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"malo_\\u00f1.xml\""), std::string::npos) << json;
}

TEST(CheckWindows, ReportsInUtf8AsStatusDoes) {
    ScratchDir scratch;
    const std::wstring base = Wide(scratch.path(), CP_ACP);
    const std::string requestAnsi = Ansi(base + L"\\receta_\u00f1.xml");
    if (requestAnsi.empty()) {
        GTEST_SKIP() << "the ANSI code page has no \u00f1";
    }
    std::string request = ReadFile(std::string(QUELMARIN_SOURCE_DIR) + "/examples/request.xml");
    const size_t at = request.find("<Apellido>Gomez</Apellido>");
    ASSERT_NE(at, std::string::npos);
    request.replace(at, 26, "<Apellido>Mu\xc3\xb1oz</Apellido>");  // Muñoz, in UTF-8
    WriteFile(requestAnsi, request);
    const std::string missingAnsi = Ansi(base + L"\\falta_\u00f1.xml");

    // Standard error apart: its message stays in the ANSI code page, as the log.
    std::string out;
    std::string err;
    auto run = [&](bool json) {
        out = scratch / (json ? "check-json.out" : "check.out");
        err = scratch / (json ? "check-json.err" : "check.err");
        std::vector<std::string> args = {ClientBin(), "--check", requestAnsi, missingAnsi};
        if (json) {
            args.push_back("--json");
        }
        Process check(args, "", out, err);
        return check.Wait(20s);
    };

    const int unreadable = run(false);
    EXPECT_NE(unreadable, 0);
    const std::string text = ReadConsole(out);
    EXPECT_NE(text.find("receta_\xc3\xb1.xml: "), std::string::npos) << Escaped(text);
    EXPECT_NE(text.find("Mu\xc3\xb1oz"), std::string::npos) << Escaped(text);
    EXPECT_NE(text.find("falta_\xc3\xb1.xml: cannot be read"), std::string::npos) << Escaped(text);
    EXPECT_EQ(text.find("_\xf1.xml: "), std::string::npos) << Escaped(text);
    EXPECT_NE(ReadConsole(err).find("falta_\xf1.xml: "), std::string::npos)
        << Escaped(ReadConsole(err));

    EXPECT_EQ(run(true), unreadable);
    const std::string json = ReadConsole(out);
    EXPECT_NE(json.find("receta_\xc3\xb1.xml\""), std::string::npos) << Escaped(json);
    EXPECT_NE(json.find("falta_\\u00f1.xml\""), std::string::npos) << Escaped(json);
    EXPECT_NE(json.find("Mu\xc3\xb1oz"), std::string::npos) << Escaped(json);
}

}  // namespace
}  // namespace e2e

// The installer's custom action: runs quelmarin.exe with the command line the
// installer hands it (CustomActionData: the program's quoted path, then its
// arguments) and writes what the program says into the installation's log.
// Windows Installer keeps nothing of a program it runs itself (an EXE custom
// action's output goes nowhere), so a refused install would say only "1603";
// through this action the client's own message is in the verbose log, one
// line per line it wrote, and, when the program fails, it is the
// installation's error (shown by a full UI, logged by a silent install) and
// the action fails, which rolls the install back. During a rollback the
// message is logged only.
//
// RemoveMetricsFile deletes the metrics file (CustomActionData: its path) at
// an uninstall: left in windows_exporter's textfile directory, its last
// figures would be shown, and its age alerted on, for as long as the
// exporter runs.
//
// The program's output is read from one pipe for standard output and
// standard error; the client writes to a pipe in the ANSI code page, which
// is converted here for the log.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// clang-format off: msiquery.h needs msi.h first
#include <msi.h>
#include <msiquery.h>
// clang-format on

#include <string>

namespace {

class Handle {
  public:
    explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
    ~Handle() { Reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return handle_; }
    HANDLE* out() { return &handle_; }
    void Reset() {
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
        handle_ = nullptr;
    }

  private:
    HANDLE handle_;
};

class Record {
  public:
    explicit Record(unsigned fields) : record_(MsiCreateRecord(fields)) {}
    ~Record() { MsiCloseHandle(record_); }
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    MSIHANDLE get() const { return record_; }

  private:
    MSIHANDLE record_;
};

std::wstring property(MSIHANDLE session, const wchar_t* name) {
    DWORD size = 0;
    wchar_t none[1] = L"";
    if (MsiGetPropertyW(session, name, none, &size) != ERROR_MORE_DATA) {
        return {};
    }
    std::wstring value(size + 1, L'\0');
    size = static_cast<DWORD>(value.size());
    if (MsiGetPropertyW(session, name, value.data(), &size) != ERROR_SUCCESS) {
        return {};
    }
    value.resize(size);
    return value;
}

// One message into the installation. Its text is formatted as installer
// text is, so the brackets and braces of the client's messages ("[C:\in]")
// are escaped ("[\[]") rather than read as property names.
int post(MSIHANDLE session, INSTALLMESSAGE kind, const std::wstring& text) {
    std::wstring escaped;
    for (wchar_t c : text) {
        if (c == L'[' || c == L']' || c == L'{' || c == L'}') {
            escaped += L"[\\";
            escaped += c;
            escaped += L']';
        } else {
            escaped += c;
        }
    }
    Record record(0);
    MsiRecordSetStringW(record.get(), 0, escaped.c_str());
    return MsiProcessMessage(session, kind, record.get());
}

std::wstring fromAnsi(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<size_t>(length > 0 ? length : 0), L'\0');
    if (length > 0) {
        MultiByteToWideChar(CP_ACP, 0, text.data(), size, wide.data(), length);
    }
    return wide;
}

// Runs the command line; its exit status, or -1 when it could not be
// started (`output` says why then).
long run(std::wstring commandLine, std::string& output) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    Handle readEnd;
    Handle writeEnd;
    if (!CreatePipe(readEnd.out(), writeEnd.out(), &inherit, 0) ||
        !SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0)) {
        output = "cannot make a pipe, error " + std::to_string(GetLastError());
        return -1;
    }
    Handle nothing(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nothing.get();
    startup.hStdOutput = writeEnd.get();
    startup.hStdError = writeEnd.get();
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &process)) {
        output = "cannot run the program, error " + std::to_string(GetLastError());
        return -1;
    }
    Handle child(process.hProcess);
    Handle thread(process.hThread);
    // The child holds the only writer left: the pipe ends when it does.
    writeEnd.Reset();
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(readEnd.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
        output.append(buffer, got);
    }
    WaitForSingleObject(child.get(), INFINITE);
    DWORD status = 1;
    GetExitCodeProcess(child.get(), &status);
    return static_cast<long>(status);
}

}  // namespace

extern "C" __declspec(dllexport) UINT __stdcall RunClient(MSIHANDLE session) {
    const std::wstring commandLine = property(session, L"CustomActionData");
    const bool rollingBack = MsiGetMode(session, MSIRUNMODE_ROLLBACK) != FALSE;
    if (commandLine.empty()) {
        post(session, INSTALLMESSAGE_INFO, L"Quelmarin: no command line for the action");
        return rollingBack ? ERROR_SUCCESS : ERROR_INSTALL_FAILURE;
    }
    std::string output;
    const long status = run(commandLine, output);
    std::wstring said = fromAnsi(output);
    while (!said.empty() && (said.back() == L'\n' || said.back() == L'\r')) {
        said.pop_back();
    }
    size_t at = 0;
    while (at <= said.size() && !said.empty()) {
        size_t end = said.find(L'\n', at);
        std::wstring line =
            said.substr(at, end == std::wstring::npos ? std::wstring::npos : end - at);
        if (!line.empty() && line.back() == L'\r') {
            line.pop_back();
        }
        post(session, INSTALLMESSAGE_INFO, L"Quelmarin: " + line);
        if (end == std::wstring::npos) {
            break;
        }
        at = end + 1;
    }
    if (status == 0) {
        return ERROR_SUCCESS;
    }
    std::wstring reason = L"Quelmarin: ";
    reason +=
        said.empty() ? L"the program ended with exit status " + std::to_wstring(status) : said;
    if (rollingBack) {
        post(session, INSTALLMESSAGE_INFO, reason);
        return ERROR_SUCCESS;
    }
    post(session, static_cast<INSTALLMESSAGE>(INSTALLMESSAGE_ERROR | MB_OK | MB_ICONERROR), reason);
    return ERROR_INSTALL_FAILURE;
}

extern "C" __declspec(dllexport) UINT __stdcall RemoveMetricsFile(MSIHANDLE session) {
    const std::wstring path = property(session, L"CustomActionData");
    if (path.empty()) {
        return ERROR_SUCCESS;
    }
    // A directory of that name is not the client's file: DeleteFileW leaves
    // it, and so does this action.
    if (DeleteFileW(path.c_str())) {
        post(session, INSTALLMESSAGE_INFO, L"Quelmarin: metrics file " + path + L" removed");
    } else if (const DWORD error = GetLastError();
               error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
        post(session, INSTALLMESSAGE_INFO,
             L"Quelmarin: metrics file " + path + L" not removed, error " + std::to_wstring(error));
    }
    // The uninstall goes on whatever became of the file.
    return ERROR_SUCCESS;
}

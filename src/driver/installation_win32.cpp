// The Windows clients --status looks after: the services of the Service
// Control Manager that run this program with "--service". Each is an
// instance named after its service, its working directory and input
// directory read from its command line (--workdir, -r), and wanted when it
// starts automatically. Only looked at, never changed.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// clang-format off: shellapi.h needs windows.h first
#include <shellapi.h>
// clang-format on

#include <cwctype>
#include <memory>
#include <string>
#include <vector>

#include "driver/installation.h"
#include "driver/service.h"

namespace {

std::string ansi(const std::wstring& text) {
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    int length = WideCharToMultiByte(CP_ACP, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<size_t>(length > 0 ? length : 0), '\0');
    if (length > 0) {
        WideCharToMultiByte(CP_ACP, 0, text.data(), size, result.data(), length, nullptr, nullptr);
    }
    return result;
}

class ScHandle {
  public:
    explicit ScHandle(SC_HANDLE handle) : handle_(handle) {}
    ~ScHandle() {
        if (handle_ != nullptr) {
            CloseServiceHandle(handle_);
        }
    }
    ScHandle(const ScHandle&) = delete;
    ScHandle& operator=(const ScHandle&) = delete;
    SC_HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

  private:
    SC_HANDLE handle_;
};

// The value of an option in a split command line: "-r value", "-rvalue",
// "--workdir value" or "--workdir=value"; the last one given wins, as in the
// client's own parse.
std::wstring optionValue(const std::vector<std::wstring>& argv, const std::wstring& name) {
    std::wstring value;
    const bool longOption = name.size() > 2;
    for (size_t i = 1; i < argv.size(); ++i) {
        const std::wstring& arg = argv[i];
        if (arg == L"--") {
            break;
        }
        if (arg == name && i + 1 < argv.size()) {
            value = argv[++i];
        } else if (longOption && arg.rfind(name + L"=", 0) == 0) {
            value = arg.substr(name.size() + 1);
        } else if (!longOption && arg.size() > 2 && arg.rfind(name, 0) == 0) {
            value = arg.substr(2);
        }
    }
    return value;
}

bool runsThisClient(const std::vector<std::wstring>& argv) {
    if (argv.size() < 2) {
        return false;
    }
    std::wstring program = argv[0];
    const size_t slash = program.find_last_of(L"\\/");
    program = program.substr(slash == std::wstring::npos ? 0 : slash + 1);
    if (_wcsicmp(program.c_str(), L"quelmarin.exe") != 0 &&
        _wcsicmp(program.c_str(), L"quelmarin") != 0) {
        return false;
    }
    for (size_t i = 1; i < argv.size(); ++i) {
        if (argv[i] == L"--") {
            return false;
        }
        if (argv[i] == L"--service") {
            return true;
        }
    }
    return false;
}

// The service's command line as the C runtime would split it. A program
// path with a blank but no quotes (as some installers write it, Windows
// trying "C:\Program", then "C:\Program Files\...") is taken up to ".exe".
std::vector<std::wstring> splitCommandLine(const std::wstring& line) {
    std::wstring quoted = line;
    if (!line.empty() && line[0] != L'"') {
        std::wstring lower = line;
        for (wchar_t& c : lower) {
            c = static_cast<wchar_t>(towlower(c));
        }
        const size_t exe = lower.find(L".exe");
        if (exe != std::wstring::npos && line.find(L' ') < exe) {
            quoted = L"\"" + line.substr(0, exe + 4) + L"\"" + line.substr(exe + 4);
        }
    }
    std::vector<std::wstring> args;
    int argc = 0;
    std::unique_ptr<wchar_t*, decltype(&LocalFree)> argv(CommandLineToArgvW(quoted.c_str(), &argc),
                                                         &LocalFree);
    for (int i = 0; argv && i < argc; ++i) {
        args.emplace_back(argv.get()[i]);
    }
    return args;
}

std::wstring systemDirectory() {
    wchar_t path[MAX_PATH] = L"";
    const UINT length = GetSystemDirectoryW(path, MAX_PATH);
    return length > 0 && length < MAX_PATH ? std::wstring(path, length) : L"C:\\Windows\\System32";
}

}  // namespace

Installation Quelmarin_FindServices() {
    Installation installation;
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE));
    if (!manager) {
        return installation;
    }
    std::vector<BYTE> buffer;
    DWORD needed = 0;
    DWORD count = 0;
    DWORD resume = 0;
    std::vector<std::wstring> names;
    for (;;) {
        const BOOL done = EnumServicesStatusExW(
            manager.get(), SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL, buffer.data(),
            static_cast<DWORD>(buffer.size()), &needed, &count, &resume, nullptr);
        if (!done && GetLastError() != ERROR_MORE_DATA) {
            return installation;
        }
        const auto* services = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
        for (DWORD i = 0; i < count; ++i) {
            names.emplace_back(services[i].lpServiceName);
        }
        if (done) {
            break;
        }
        buffer.resize(buffer.size() + needed);
    }
    for (const std::wstring& name : names) {
        ScHandle service(OpenServiceW(manager.get(), name.c_str(), SERVICE_QUERY_CONFIG));
        if (!service) {
            continue;
        }
        needed = 0;
        QueryServiceConfigW(service.get(), nullptr, 0, &needed);
        std::vector<BYTE> config(needed > 0 ? needed : 1);
        auto* info = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(config.data());
        if (!QueryServiceConfigW(service.get(), info, needed, &needed) ||
            info->lpBinaryPathName == nullptr) {
            continue;
        }
        const std::vector<std::wstring> argv = splitCommandLine(info->lpBinaryPathName);
        if (!runsThisClient(argv)) {
            continue;
        }
        InstalledInstance instance;
        instance.name = ansi(name);
        instance.unit = instance.name;
        instance.settingsFile = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + instance.name;
        std::wstring workDir = optionValue(argv, L"--workdir");
        // A service starts in the system directory.
        instance.workDir = ansi(workDir.empty() ? systemDirectory() : workDir);
        instance.inputDir = ansi(optionValue(argv, L"-r"));
        instance.configured = true;
        instance.enabled = info->dwStartType == SERVICE_AUTO_START;
        installation.instances.push_back(std::move(instance));
    }
    installation.present = !installation.instances.empty();
    return installation;
}

std::string Quelmarin_WantedReason(const std::string& unit) {
    return "its service " + unit + " starts automatically";
}

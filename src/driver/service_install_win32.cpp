// Service registration through the Service Control Manager and the
// registry. Every name goes in as UTF-16, converted from the ANSI code page
// the command line came in. An install undoes what it made when a later step
// fails (MadeByInstall), so a refused start leaves no service pointing at a
// program an installer is about to remove.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "driver/service_install.h"
#include "log/console.h"

namespace {

// Converts in two passes: the first asks for the length, the second fills the string. Empty text
// returns early because the Windows call treats a length of zero as an error. A failed conversion
// also gives an empty string.
std::wstring widen(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    int length = MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<size_t>(length > 0 ? length : 0), L'\0');
    if (length > 0) {
        MultiByteToWideChar(CP_ACP, 0, text.data(), size, wide.data(), length);
    }
    return wide;
}

// Owns one service manager or service handle and closes it at the end of its scope. It may hold
// null, which is how a failed open shows in a test of the object. It cannot be copied, since two
// owners would close the same handle twice.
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

// Prints the failed step with the system's text for the error code, and returns 255 so that a
// caller can report and leave in one statement. The text stays empty if Windows has none; the
// number is printed either way.
int fail(const char* program, const char* what, const std::string& name, DWORD error) {
    char text[512] = "";
    // No insert values are passed, so placeholders in the system's message must be left as they
    // are.
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, text, sizeof text, nullptr);
    // System messages end in a line break, which would push the error number onto a line of its
    // own.
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) {
        text[--length] = '\0';
    }
    LOG_ConsolePrintf(stderr, "%s: %s [%s]: %s (error %lu)\n", program, what, name.c_str(), text,
                      error);
    return 255;
}

// The name is the last part of the key's path, so a backslash in it would name a deeper key.
// Quelmarin_ReadServiceSetup refuses such names.
std::wstring eventSourceKey(const std::string& name) {
    return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + widen(name);
}

// Creates the key or opens the one already there, so a repeated install just rewrites both values.
// On false, error holds the code of the step that failed; registry calls return it rather than
// setting the last error.
bool registerEventSource(const std::string& name, const std::wstring& program, DWORD& error) {
    HKEY key = nullptr;
    error = RegCreateKeyExW(HKEY_LOCAL_MACHINE, eventSourceKey(name).c_str(), 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr);
    if (error != ERROR_SUCCESS) {
        return false;
    }
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    // The size is in bytes and includes the terminating null: a path of 10 characters gives (10 +
    // 1) * 2 = 22.
    error = RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                           reinterpret_cast<const BYTE*>(program.c_str()),
                           static_cast<DWORD>((program.size() + 1) * sizeof(wchar_t)));
    // The second value is written only after the first succeeded, so error keeps the first
    // failure; the key is closed in both cases.
    if (error == ERROR_SUCCESS) {
        error = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD,
                               reinterpret_cast<const BYTE*>(&types), sizeof types);
    }
    RegCloseKey(key);
    return error == ERROR_SUCCESS;
}

// One optional setting. A service manager that does not know the setting
// (an older Windows, or Wine) is told on standard error and the install
// goes on: the service runs without it.
bool setConfig(const char* program, SC_HANDLE service, DWORD level, void* info, const char* what,
               const char*& failed) {
    if (ChangeServiceConfig2W(service, level, info)) {
        return true;
    }
    if (GetLastError() == ERROR_INVALID_LEVEL) {
        LOG_ConsolePrintf(stderr,
                          "%s: warning: this service manager cannot set the %s; set it by hand\n",
                          program, what);
        return true;
    }
    // Points at the caller's string literal, so nothing has to be freed.
    failed = what;
    return false;
}

// The settings an administrator would otherwise make one by one with sc
// description, sc config start= delayed-auto, sc failure, sc failureflag
// and the pre-shutdown time-out.
bool configure(const char* program, SC_HANDLE service, uint32_t stopTimeMs, const char*& failed) {
    // A named copy, because the structure wants a writable pointer; it has to live until the calls
    // below return.
    std::wstring description = widen(kServiceDescription);
    SERVICE_DESCRIPTIONW describe{description.data()};
    SERVICE_DELAYED_AUTO_START_INFO delayed{TRUE};
    // These delays are in milliseconds, while the reset period below is in seconds: 60000 is one
    // minute, 300000 five minutes, and 86400 a day. Windows repeats the last action for further
    // failures, so every one after the second waits five minutes.
    SC_ACTION actions[] = {
        {SC_ACTION_RESTART, 60000}, {SC_ACTION_RESTART, 60000}, {SC_ACTION_RESTART, 300000}};
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = 86400;
    // Must match the number of entries in actions.
    failure.cActions = 3;
    failure.lpsaActions = actions;
    // Without this flag Windows acts only when the process ends without reporting that it stopped;
    // with it, a stop reported with an error code counts too.
    SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
    // Windows otherwise gives a service only a few seconds at shutdown,
    // whatever its wait hint says.
    SERVICE_PRESHUTDOWN_INFO preshutdown{stopTimeMs};
    // The chain ends at the first setting refused, so failed names that one. Settings made before
    // it stay as they are.
    return setConfig(program, service, SERVICE_CONFIG_DESCRIPTION, &describe, "description",
                     failed) &&
           setConfig(program, service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed,
                     "delayed automatic start", failed) &&
           setConfig(program, service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure, "failure actions",
                     failed) &&
           setConfig(program, service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag,
                     "failure actions flag", failed) &&
           setConfig(program, service, SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown,
                     "pre-shutdown time-out", failed);
}

// The buffer leaves room for paths far longer than MAX_PATH. The returned length does not count
// the terminator, so the resize leaves exactly the path; a failure returns 0 and gives an empty
// string.
std::wstring thisProgram() {
    std::wstring path(32768, L'\0');
    DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(length);
    return path;
}

// The way back from widen, in the same two passes, for the command-line builder and the console
// output, which take char strings.
std::string narrow(const std::wstring& text) {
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

// The service in hand, stopped: asked to stop, then waited for as long as
// it takes to finish the request in hand (it says how long, a check point at
// a time), at most ten minutes.
void stopAndWait(SC_HANDLE service) {
    SERVICE_STATUS status{};
    // A service already stopping refuses the control with this error but still has to be waited
    // for. Other errors, such as that of a service not running, end the call at once.
    if (ControlService(service, SERVICE_CONTROL_STOP, &status) ||
        GetLastError() == ERROR_SERVICE_CANNOT_ACCEPT_CTRL) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        // The state is read before each sleep, so a service that has already stopped costs no
        // delay.
        while (QueryServiceStatus(service, &status) && status.dwCurrentState != SERVICE_STOPPED &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
}

// Starts the service and waits until it runs; false, with the reason on
// standard error, when it cannot start or stops while starting (a start-up
// the options check did not foresee: a directory the service's account
// cannot write, another client on the directory).
bool startAndWait(const char* program, SC_HANDLE service, const std::string& name) {
    // Windows returns from this call before the service has finished starting, hence the wait
    // below. A service already running counts as success and is not restarted.
    if (!StartServiceW(service, 0, nullptr)) {
        const DWORD error = GetLastError();
        if (error == ERROR_SERVICE_ALREADY_RUNNING) {
            return true;
        }
        fail(program, "cannot start the service", name, error);
        return false;
    }
    // Start-up reads the command line, opens the log and rolls the working
    // directory forward: its wait hint is 30 seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    SERVICE_STATUS status{};
    // Leaves the loop as soon as the state is no longer start-pending, whether the service runs or
    // has stopped. The 90 seconds are three times the start-up wait hint.
    while (QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_START_PENDING &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (status.dwCurrentState == SERVICE_RUNNING) {
        return true;
    }
    if (status.dwCurrentState == SERVICE_STOPPED) {
        // Both codes are shown because a service reporting its own code puts it in the second
        // field, and the first then only says that it is service-specific.
        LOG_ConsolePrintf(stderr,
                          "%s: the service [%s] stopped as it started (exit code %lu, the "
                          "client's %lu); the event log entry \"Quelmarin could not start\" and "
                          "the client's log say why\n",
                          program, name.c_str(), status.dwWin32ExitCode,
                          status.dwServiceSpecificExitCode);
    } else {
        LOG_ConsolePrintf(stderr, "%s: the service [%s] did not start within 90 seconds\n", program,
                          name.c_str());
    }
    return false;
}

// What an install made, undone when it fails: a service and an event log
// source that were not there before.
class MadeByInstall {
  public:
    MadeByInstall(const char* program, SC_HANDLE manager, std::string name)
        : program_(program), manager_(manager), name_(std::move(name)) {}
    ~MadeByInstall() {
        if (done_) {
            return;
        }
        if (service_) {
            // Opened anew by name, because install's own handle is declared after this object and
            // is closed by now. Windows removes a deleted service only once it has stopped and its
            // last handle is closed, so it is stopped first.
            ScHandle made(OpenServiceW(manager_, widen(name_).c_str(),
                                       SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
            if (made) {
                stopAndWait(made.get());
                DeleteService(made.get());
            }
        }
        if (source_) {
            RegDeleteKeyW(HKEY_LOCAL_MACHINE, eventSourceKey(name_).c_str());
        }
        // Says nothing when there was nothing to undo, as when only an existing service was
        // updated.
        if (service_ || source_) {
            LOG_ConsolePrintf(stderr, "%s: removed again what this install made: %s\n", program_,
                              service_ && source_ ? "the service and its event log source"
                              : service_          ? "the service"
                                                  : "the event log source");
        }
    }
    MadeByInstall(const MadeByInstall&) = delete;
    MadeByInstall& operator=(const MadeByInstall&) = delete;
    void Service() { service_ = true; }
    void Source() { source_ = true; }
    void Keep() { done_ = true; }

  private:
    const char* program_;
    SC_HANDLE manager_;
    std::string name_;
    bool service_ = false;
    bool source_ = false;
    bool done_ = false;
};

// Opens without creating, unlike registerEventSource, so asking does not change the answer.
bool eventSourceExists(const std::string& name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, eventSourceKey(name).c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(key);
    return true;
}

// Checks the options before touching the system, then creates or updates the service, applies the
// further settings, registers the event log source and, if asked, starts the service. The result
// is 0 or 255.
int install(const char* program, const ServiceSetupRequest& request) {
    uint32_t stopTimeMs = 0;
    if (!Quelmarin_CheckServiceOptions(program, request, stopTimeMs)) {
        return 255;
    }
    // The wide form goes into the event log source as it is; the command line is built from the
    // narrow one, quoted and then widened as a whole.
    const std::wstring exe = thisProgram();
    const std::wstring commandLine =
        widen(Quelmarin_ServiceCommandLine(narrow(exe), request.clientArgs));
    const std::wstring name = widen(request.name);
    const std::wstring display = widen(Quelmarin_ServiceDisplayName(request.name));
    const std::wstring account = widen(request.account);
    ScHandle manager(
        OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
    if (!manager) {
        return fail(program, "cannot open the Service Control Manager for", request.name,
                    GetLastError());
    }
    // Declared after manager and before service: locals go in reverse order, so the service
    // handles close first, then this undoes its work, and the manager closes last.
    MadeByInstall made(program, manager.get(), request.name);
    ScHandle service(CreateServiceW(manager.get(), name.c_str(), display.c_str(),
                                    SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                    SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, commandLine.c_str(),
                                    nullptr, nullptr, nullptr, account.c_str(), nullptr));
    // Taken at once, since later Windows calls may overwrite it. An existing service is the one
    // failure that leads on, to the update below.
    const DWORD createError = service ? ERROR_SUCCESS : GetLastError();
    if (!service && createError != ERROR_SERVICE_EXISTS) {
        return fail(program, "cannot create the service", request.name, createError);
    }
    // Installed before: this run's options and account replace the old.
    ScHandle existing(service ? nullptr
                              : OpenServiceW(manager.get(), name.c_str(), SERVICE_ALL_ACCESS));
    bool updated = false;
    SC_HANDLE target = service.get();
    if (!service) {
        // The change is tried only when the open succeeded, so the error reported belongs to
        // whichever of the two failed. Null arguments leave those settings unchanged.
        if (!existing ||
            !ChangeServiceConfigW(existing.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                  SERVICE_ERROR_NORMAL, commandLine.c_str(), nullptr, nullptr,
                                  nullptr, account.c_str(), nullptr, display.c_str())) {
            return fail(program, "cannot update the service", request.name, GetLastError());
        }
        // Not recorded in made: a service that was there before must survive a failure of this
        // run.
        updated = true;
        target = existing.get();
    } else {
        made.Service();
    }
    const char* what = "";
    if (!configure(program, target, stopTimeMs, what)) {
        return fail(program, (std::string("cannot set the ") + what + " of").c_str(), request.name,
                    GetLastError());
    }
    // Has to be asked before registering, which creates the key. Asked afterwards, the answer
    // would be yes each time and a new source would never be undone.
    const bool sourceBefore = eventSourceExists(request.name);
    DWORD error = 0;
    if (!registerEventSource(request.name, exe, error)) {
        return fail(program, "cannot register the event log source", request.name, error);
    }
    if (!sourceBefore) {
        made.Source();
    }
    LOG_ConsolePrintf(stdout, "%s: service [%s] %s: %s\n", program, request.name.c_str(),
                      updated ? "updated" : "installed", narrow(commandLine).c_str());
    // A failed start returns without Keep, so a service created by this run is removed again.
    if (request.start && !startAndWait(program, target, request.name)) {
        return 255;
    }
    // The last step, once nothing can fail any more.
    made.Keep();
    return 0;
}

// Applies the further settings to a service that must already exist. The client options are only
// checked and used for the stop time; the stored command line and account are left alone. It
// creates nothing, so it needs no MadeByInstall.
int configureInstalled(const char* program, const ServiceSetupRequest& request) {
    uint32_t stopTimeMs = 0;
    if (!Quelmarin_CheckServiceOptions(program, request, stopTimeMs)) {
        return 255;
    }
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) {
        return fail(program, "cannot open the Service Control Manager for", request.name,
                    GetLastError());
    }
    // The start right is needed even without --start, because Windows demands it for setting a
    // restart as a failure action.
    ScHandle service(OpenServiceW(manager.get(), widen(request.name).c_str(),
                                  SERVICE_CHANGE_CONFIG | SERVICE_START | SERVICE_QUERY_STATUS));
    if (!service) {
        return fail(program, "cannot open the service", request.name, GetLastError());
    }
    const char* what = "";
    if (!configure(program, service.get(), stopTimeMs, what)) {
        return fail(program, (std::string("cannot set the ") + what + " of").c_str(), request.name,
                    GetLastError());
    }
    LOG_ConsolePrintf(stdout, "%s: service [%s] configured\n", program, request.name.c_str());
    if (request.start) {
        if (!startAndWait(program, service.get(), request.name)) {
            return 255;
        }
        LOG_ConsolePrintf(stdout, "%s: service [%s] running\n", program, request.name.c_str());
    }
    return 0;
}

// A service that does not exist counts as success, so a rollback can call this however far the
// installer got. Uninstall, in contrast, reports it as an error.
int stop(const char* program, const ServiceSetupRequest& request) {
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) {
        return fail(program, "cannot open the Service Control Manager for", request.name,
                    GetLastError());
    }
    ScHandle service(OpenServiceW(manager.get(), widen(request.name).c_str(),
                                  SERVICE_STOP | SERVICE_QUERY_STATUS));
    if (!service) {
        const DWORD error = GetLastError();
        if (error == ERROR_SERVICE_DOES_NOT_EXIST) {
            return 0;  // nothing to stop
        }
        return fail(program, "cannot open the service", request.name, error);
    }
    stopAndWait(service.get());
    LOG_ConsolePrintf(stdout, "%s: service [%s] stopped\n", program, request.name.c_str());
    return 0;
}

int uninstall(const char* program, const ServiceSetupRequest& request) {
    const std::wstring name = widen(request.name);
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) {
        return fail(program, "cannot open the Service Control Manager for", request.name,
                    GetLastError());
    }
    // One right for each step: stop it, watch its state, delete it.
    ScHandle service(
        OpenServiceW(manager.get(), name.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
    if (!service) {
        return fail(program, "cannot open the service", request.name, GetLastError());
    }
    stopAndWait(service.get());
    // A service already marked for deletion is as good as removed: it goes when its last handle
    // closes.
    if (!DeleteService(service.get()) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) {
        return fail(program, "cannot remove the service", request.name, GetLastError());
    }
    // The result is not looked at, so a source that was never registered does not fail the
    // uninstall.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, eventSourceKey(request.name).c_str());
    LOG_ConsolePrintf(stdout, "%s: service [%s] removed; its working directory is kept\n", program,
                      request.name.c_str());
    return 0;
}

}  // namespace

// Each branch returns the process's exit status. An install has undone its work before it returns
// here, so the message about that is also in the copy of standard error that
// Quelmarin_ServiceSetup puts in the event log.
int Quelmarin_ServiceSetupOnSystem(const char* program, const ServiceSetupRequest& request) {
    switch (request.command) {
        case ServiceSetupRequest::Command::Install:
            return install(program, request);
        case ServiceSetupRequest::Command::Configure:
            return configureInstalled(program, request);
        case ServiceSetupRequest::Command::Stop:
            return stop(program, request);
        case ServiceSetupRequest::Command::Uninstall:
        case ServiceSetupRequest::Command::None:
            break;
    }
    return uninstall(program, request);
}

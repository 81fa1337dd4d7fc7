// The client under the Service Control Manager. The process's main thread
// hands itself to StartServiceCtrlDispatcherA, which runs the control
// handler on it; the client itself runs on the thread Windows starts for
// ServiceMain. Start-up is reported as start pending, the processing loop as
// running; a stop, pre-shutdown or shutdown control reports stop pending with
// the time the loop may need to finish the request in hand, and asks the loop
// to stop the way Ctrl+C does. Pre-shutdown comes first at a shutdown, with
// the service's own pre-shutdown time-out (set when it is installed) instead
// of the few seconds Windows allows at the shutdown itself. Event log entries
// go to the source named after the service. The end is reported as stopped, with exit code 0, or
// with the client's own status (ERROR_SERVICE_SPECIFIC_ERROR) when start-up failed.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/service.h"
#include "driver/signals.h"
#include "driver/start_report.h"
#include "log/console.h"
#include "log/event_log.h"
#include "log/log.h"

namespace {

// Start-up reads the command line, opens the log and looks at the working
// directory's files: seconds at most.
constexpr DWORD kStartWaitHintMs = 30000;

class Service {
  public:
    Service(int argc, char** argv, ProgramMain program)
        : argc_(argc), argv_(argv), program_(program) {}

    // ServiceMain: the client's run, from start pending to stopped.
    void Run(DWORD startArgc, char** startArgv) {
        handle_ = RegisterServiceCtrlHandlerExA(startArgc > 0 ? startArgv[0] : "", onControl, this);
        if (handle_ == nullptr) {
            return;  // the dispatcher ends the process; result_ stays -1
        }
        report(SERVICE_START_PENDING, kStartWaitHintMs);
        name_ = startArgc > 0 ? startArgv[0] : "";
        std::unique_ptr<EventSink> events = EVENT_OpenSystemSink(name_);
        EVENT_SetSink(events.get());
        std::vector<std::string> args =
            Quelmarin_ServiceArguments(argc_, argv_, static_cast<int>(startArgc), startArgv);
        std::vector<char*> pointers;
        for (std::string& arg : args) {
            pointers.push_back(arg.data());
        }
        pointers.push_back(nullptr);
        result_ = Quelmarin_MainReportingStartFailure(static_cast<int>(args.size()),
                                                      pointers.data(), program_);
        EVENT_SetSink(nullptr);
        if (result_ == 0) {
            report(SERVICE_STOPPED, 0);
        } else {
            report(SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR,
                   static_cast<DWORD>(result_) & 0xff);
        }
    }

    void Started(const Settings& settings) {
        stopWaitHintMs_ = Quelmarin_StopWaitHintMs(settings);
        report(SERVICE_RUNNING, 0);
    }

    int result() const { return result_; }

  private:
    static DWORD WINAPI onControl(DWORD control, DWORD, void*, void* context) {
        Service& service = *static_cast<Service*>(context);
        switch (control) {
            case SERVICE_CONTROL_STOP:
            case SERVICE_CONTROL_PRESHUTDOWN:
            case SERVICE_CONTROL_SHUTDOWN:
                service.stopRequested();
                return NO_ERROR;
            case SERVICE_CONTROL_INTERROGATE:
                return NO_ERROR;
            default:
                return ERROR_CALL_NOT_IMPLEMENTED;
        }
    }

    void stopRequested() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (status_.dwCurrentState != SERVICE_RUNNING) {
                return;  // already stopping, or stopped by the stop file meanwhile
            }
            setLocked(SERVICE_STOP_PENDING, stopWaitHintMs_, NO_ERROR, 0);
        }
        Quelmarin_RequestStop(SIGTERM);
    }

    void report(DWORD state, DWORD waitHintMs, DWORD exitCode = NO_ERROR, DWORD specific = 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        setLocked(state, waitHintMs, exitCode, specific);
    }

    void setLocked(DWORD state, DWORD waitHintMs, DWORD exitCode, DWORD specific) {
        status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        status_.dwCurrentState = state;
        status_.dwControlsAccepted =
            state == SERVICE_RUNNING
                ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PRESHUTDOWN | SERVICE_ACCEPT_SHUTDOWN
                : 0;
        status_.dwWin32ExitCode = exitCode;
        status_.dwServiceSpecificExitCode = specific;
        status_.dwWaitHint = waitHintMs;
        const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
        status_.dwCheckPoint = pending ? status_.dwCheckPoint + 1 : 0;
        SetServiceStatus(handle_, &status_);
    }

    std::string name_;
    const int argc_;
    char** const argv_;
    const ProgramMain program_;
    std::atomic<int> result_{-1};
    SERVICE_STATUS_HANDLE handle_ = nullptr;
    std::mutex mutex_;  // the control handler's thread and the client's both report
    SERVICE_STATUS status_{};
    DWORD stopWaitHintMs_ = 0;
};

// ServiceMain carries no context of its own: the one service of the process.
Service* current = nullptr;

void WINAPI serviceMain(DWORD startArgc, char** startArgv) {
    current->Run(startArgc, startArgv);
}

}  // namespace

int Quelmarin_RunService(int argc, char** argv, ProgramMain program) {
    Service service(argc, argv, program);
    current = &service;
    // The name is not looked at for a service in a process of its own.
    char name[] = "";
    SERVICE_TABLE_ENTRYA table[] = {{name, serviceMain}, {nullptr, nullptr}};
    const BOOL dispatched = StartServiceCtrlDispatcherA(table);
    const DWORD error = GetLastError();
    current = nullptr;
    if (!dispatched) {
        const char* program = argc > 0 ? argv[0] : "quelmarin";
        if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
            LOG_ConsolePrintf(
                stderr,
                "%s: %s: not started by the Service Control Manager; start the service "
                "with sc start, or run the client without %s\n",
                program, kServiceOption, kServiceOption);
        } else {
            LOG_ConsolePrintf(stderr, "%s: %s: StartServiceCtrlDispatcher failed, error %lu\n",
                              program, kServiceOption, error);
        }
        return -1;
    }
    return service.result();
}

void Quelmarin_ServiceStarted(const Settings& settings) {
    if (current == nullptr) {
        return;
    }
    LOG_Write(LOG_INFO, "Quelmarin_Main corriendo como servicio de Windows");
    current->Started(settings);
}

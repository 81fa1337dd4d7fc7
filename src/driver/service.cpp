// The parts of the service that do not talk to the Service Control Manager.
#include "driver/service.h"

#include <algorithm>
#include <cstring>

bool Quelmarin_ServiceRequested(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--") == 0) {
            return false;
        }
        if (strcmp(argv[i], kServiceOption) == 0) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> Quelmarin_ServiceArguments(int argc, char** argv, int startArgc,
                                                    char** startArgv) {
    std::vector<std::string> args;
    args.emplace_back(argc > 0 ? argv[0] : "quelmarin");
    bool optionsEnded = false;
    auto add = [&](const char* arg) {
        if (!optionsEnded && strcmp(arg, kServiceOption) == 0) {
            return;
        }
        optionsEnded = optionsEnded || strcmp(arg, "--") == 0;
        args.emplace_back(arg);
    };
    for (int i = 1; i < argc; ++i) {
        add(argv[i]);
    }
    for (int i = 1; i < startArgc; ++i) {
        add(startArgv[i]);
    }
    return args;
}

uint32_t Quelmarin_StopWaitHintMs(const Settings& settings) {
    const int64_t connect = settings.ConnectTimeout;
    // A stop ends the loop after what is in hand: a keep-alive message and
    // the forwarded record in flight (one connect, then one exchange), or
    // one request (three gateways and three connectivity hosts to try, one
    // answer to wait for), whichever is longer. Ten seconds more for the
    // files.
    const int64_t queueStep = 2 * connect + settings.AnswerTimeout;
    const int64_t request = 6 * connect + settings.AnswerTimeout;
    const int64_t seconds = std::max(queueStep, request) + 10;
    return static_cast<uint32_t>(std::min<int64_t>(seconds * 1000, UINT32_MAX));
}

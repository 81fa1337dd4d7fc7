// The crash soak: a few hundred requests, the gateway simulator going up and
// down, and the client killed with SIGKILL at random moments and started
// again until the input directory is empty. Afterwards nothing may be lost
// or damaged:
//  - every request has a response file under its name that parses, or it was
//    interrupted between the deletion of its file and its response: then its
//    backup copy holds it and a later start reported it as interrupted;
//  - "anio.txt" and "nroaut.txt" read as numbers, every queue line is whole;
//  - no authorization number was given to two requests.
//
// Bounded for the test suite. QUELMARIN_SOAK_SECONDS (default 12) sets how
// long the kills go on, QUELMARIN_SOAK_REQUESTS (default 300) the requests,
// QUELMARIN_SOAK_SEED the random seed (printed, to replay a run).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "e2e/reliability.h"

namespace e2e {
namespace {

int Setting(const char* name, int fallback) {
    const char* value = getenv(name);
    return value != nullptr && atoi(value) > 0 ? atoi(value) : fallback;
}

std::string RequestName(int reference) {
    char name[32];
    snprintf(name, sizeof name, "r%04d.xml", reference);
    return name;
}

struct Figures {
    int kills = 0;
    int gatewayToggles = 0;
    int byGateway = 0;
    int automatic = 0;
    int interrupted = 0;
    int lost = 0;
};

TEST(CrashSoak, NothingIsLostWhereverTheClientIsKilled) {
    const int seconds = Setting("QUELMARIN_SOAK_SECONDS", 12);
    const int requests = Setting("QUELMARIN_SOAK_REQUESTS", 300);
    const unsigned seed = static_cast<unsigned>(
        Setting("QUELMARIN_SOAK_SEED", static_cast<int>(time(nullptr) & 0x7fffffff)));
    std::mt19937 random(seed);
    printf("crash soak: %d requests, %d s of kills, seed %u\n", requests, seconds, seed);

    TempDir dir;
    ClientDirs dirs(dir);
    LoopbackListener internet;
    const int port = UnusedPort();
    ClientOptions options;
    options.gateway = "127.0.0.1:" + std::to_string(port);
    options.connectivity = internet.address();
    options.terminals = "T1,T2,T3";
    options.keepAlive = 0;      // a keep-alive message at every pass while queued
    options.forwardPeriod = 1;  // and the queue forwarded every second
    // Requests arrive in small batches, one before each start, so that the
    // kills fall on a client at work until the end.
    int dropped = 0;
    std::uniform_int_distribution<int> batch(1, 8);
    auto dropBatch = [&](int count) {
        for (; count > 0 && dropped < requests; --count) {
            ++dropped;
            DropFile(dirs.in + "/" + RequestName(dropped), RequestDocument(dropped));
        }
    };

    Figures figures;
    std::unique_ptr<Gateway> gateway;
    auto toggleGateway = [&] {
        ++figures.gatewayToggles;
        if (gateway) {
            gateway->Stop();
            gateway.reset();
        } else {
            gateway = std::make_unique<Gateway>(
                dir, "approve", std::vector<std::string>{"--port", std::to_string(port)});
        }
    };
    int runs = 0;
    auto startClient = [&] {
        std::string log = dir.sub("client-" + std::to_string(++runs) + ".log");
        return std::make_unique<Process>(ClientArgs(dirs, options, log), dirs.work,
                                         dir.sub("client.out"));
    };

    const auto killsEnd = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::uniform_int_distribution<int> lifetimeMs(5, 400);
    while (std::chrono::steady_clock::now() < killsEnd &&
           (dropped < requests || !RequestFiles(dirs.in).empty())) {
        dropBatch(batch(random));
        if (random() % 2 == 0) {
            toggleGateway();
        }
        auto client = startClient();
        std::this_thread::sleep_for(std::chrono::milliseconds(lifetimeMs(random)));
        client->Signal(SIGKILL);
        ASSERT_EQ(client->Wait(5s), -SIGKILL);
        ++figures.kills;
    }
    // The last run goes to the end of the input, then stops through the stop
    // file; it also reports a request the last kill interrupted.
    dropBatch(requests);
    auto client = startClient();
    EXPECT_TRUE(WaitFor([&] { return RequestFiles(dirs.in).empty(); }, 120s));
    EXPECT_EQ(StopClient(*client, dirs), 0);
    gateway.reset();

    // Requests reported as interrupted, from every run's log.
    std::set<std::string> interrupted;
    const std::regex report("la receta \\[([^\\]]*)\\] quedo interrumpida");
    for (int run = 1; run <= runs; ++run) {
        std::string log = ReadFile(dir.sub("client-" + std::to_string(run) + ".log"));
        for (std::sregex_iterator it(log.begin(), log.end(), report), end; it != end; ++it) {
            interrupted.insert((*it)[1]);
        }
    }
    const std::vector<std::string> backups = ListDir(dirs.backup);

    // Authorization number -> the reference of the request it was given to.
    std::map<std::string, std::string> numbers;
    auto claim = [&](const std::string& number, const std::string& reference,
                     const std::string& where) {
        auto [it, fresh] = numbers.emplace(number, reference);
        EXPECT_TRUE(fresh || it->second == reference)
            << number << " given to requests " << it->second << " and " << reference << " ("
            << where << ")";
    };

    for (int reference = 1; reference <= requests; ++reference) {
        const std::string name = RequestName(reference);
        const std::string path = dirs.out + "/" + name;
        if (Exists(path)) {
            Response response = ReadResponse(path);
            EXPECT_TRUE(response.parsed) << name;
            EXPECT_EQ(response.reference, std::to_string(reference)) << name;
            if (IsAutomaticNumber(response.answer)) {
                ++figures.automatic;
                claim(response.answer, std::to_string(reference), name);
            } else {
                ++figures.byGateway;
                EXPECT_EQ(response.answer.substr(0, 2), "GW") << name;
            }
            continue;
        }
        // No response: only a request interrupted in its exchange, whose
        // backup copy holds it.
        bool copied = false;
        for (const std::string& backup : backups) {
            if ((backup == name || backup.rfind(name + ".", 0) == 0) &&
                ReadFile(dirs.backup + "/" + backup) == RequestDocument(reference)) {
                copied = true;
            }
        }
        if (interrupted.count(name) != 0 && copied) {
            ++figures.interrupted;
        } else {
            ++figures.lost;
            ADD_FAILURE() << name << " has no response"
                          << (interrupted.count(name) ? "" : ", was not reported interrupted")
                          << (copied ? "" : ", has no backup copy");
        }
    }

    const std::string year = ReadFile(dirs.work + "/anio.txt");
    const std::string last = ReadFile(dirs.work + "/nroaut.txt");
    if (figures.automatic > 0) {
        EXPECT_TRUE(std::regex_match(year, std::regex("[0-9]{4}\n"))) << year;
        EXPECT_TRUE(std::regex_match(last, std::regex("[0-9]+\n"))) << last;
    }
    std::istringstream queue(ReadFile(dirs.work + "/trxautoresp.txt"));
    // A whole record: the request Tran, then the number as the last G52.
    const std::regex record("\\|.*\\|G52=([GI][0-9]{11})\\|");
    const std::regex requestReference("\\|G52=([0-9]+)\\|");
    std::string line;
    int queued = 0;
    while (std::getline(queue, line)) {
        std::smatch whole;
        std::smatch reference;
        if (!std::regex_match(line, whole, record) ||
            !std::regex_search(line, reference, requestReference)) {
            ADD_FAILURE() << "queue line not whole: " << line;
            continue;
        }
        ++queued;
        claim(whole[1], reference[1], "queue");
    }

    printf(
        "crash soak: %d kills, %d gateway ups and downs, %d requests: %d answered by the "
        "gateway, %d automatic, %d interrupted (backup copy, reported), %d lost; %d queued at "
        "the end\n",
        figures.kills, figures.gatewayToggles, requests, figures.byGateway, figures.automatic,
        figures.interrupted, figures.lost, queued);
    EXPECT_EQ(figures.lost, 0);
    EXPECT_GT(figures.kills, 0);
}

}  // namespace
}  // namespace e2e

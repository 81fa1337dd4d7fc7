#include "driver/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "driver/guards.h"
#include "driver/lease.h"
#include "driver/signals.h"
#include "file/durable.h"
#include "file/file.h"
#include "log/log.h"
#include "scratch_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using Strings = std::vector<std::string>;

struct Call {
    int slot;
    std::string name;
    std::string currentName;  // the client's current request file name during the call
    uint64_t waitsBefore;     // waits the loop had begun before this call
};

// A client in temporary directories whose callees record what the loop
// asks of them.
class ProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directory(in);
        std::filesystem::create_directory(work);
        LOG_Open(1, 1, (logDir / "client.log,0,80").c_str());
        Settings& s = client.settings;
        s.Name = "QM01";
        s.RootPathIn = in;
        s.RootPathOut = root / "out";
        s.WorkingDirectory = work;
        s.WaitTimeout = 100;
        client.callees.Now = [this] { return now; };
        client.callees.ProcessRequest = [this](Client& c, int slot, const std::string& name,
                                               ProcessClock::time_point, int64_t&) {
            calls.push_back({slot, name, c.request.FileName, c.loop.Waits});
            if (exchangeDeletes) {
                std::filesystem::remove(in + "/" + name);
            }
            if (calls.size() == stopAfter) {
                Stop();
            }
        };
    }
    void TearDown() override {
        FILE_DirClose();
        LOG_Close();
    }

    void Stop() { WriteTextFile(in + "/" + kStopFileName, ""); }
    void Request(const std::string& name) { WriteTextFile(in + "/" + name, "<MensajeADESFA/>"); }
    std::string Log() const {
        LOG_Flush();
        return ReadTextFile(logDir / "client.log");
    }
    Strings Names() const {
        Strings names;
        for (const Call& call : calls) {
            names.push_back(call.name);
        }
        return names;
    }

    ScratchDir root;
    ScratchDir logDir;
    std::string in = root / "in";
    std::string work = root / "work";
    Client client;
    std::vector<Call> calls;
    bool exchangeDeletes = true;
    size_t stopAfter = 0;
    int64_t now = 1000;
};

TEST_F(ProcessTest, StopFilePresentAtStartEndsTheFirstPassBeforeAnyRequest) {
    client.settings.Terminals = {"T1"};
    Request("a.xml");
    Stop();
    EXPECT_EQ(Quelmarin_Process(client), 0);
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(std::filesystem::exists(in + "/" + kStopFileName));
    EXPECT_TRUE(std::filesystem::exists(in + "/a.xml"));
    std::string log = Log();
    EXPECT_NE(log.find("\tINFO\tQuelmarin_Process Entry\n"), std::string::npos);
    EXPECT_NE(log.find("\tWARNING\tQuelmarin_Process encontro archivo de stop. Saliendo...\n"),
              std::string::npos);
    EXPECT_NE(log.find("\tDEBUG\tQuelmarin_Process Exit\n"), std::string::npos);
    EXPECT_EQ(log.find("DirWait"), std::string::npos);  // stopped before the watch began
    EXPECT_EQ(client.loop.Waits, 0u);
}

// Three slots, five files: the first pass takes three in name order and, as
// it took one for every slot, the next pass starts at once for the other two.
TEST_F(ProcessTest, SlotsTakeTheFirstFilesInNameOrderAndAFullPassDoesNotWait) {
    client.settings.Terminals = {"T1", "T2", "T3"};
    const std::string longName = std::string(80, 'd') + ".xml";
    for (const std::string& name : {std::string("e.xml"), std::string("c.xml"),
                                    std::string("b.XML"), std::string("a.xml"), longName}) {
        Request(name);
    }
    Request("notes.txt");
    std::filesystem::create_directory(in + "/0-directory.xml");  // not a regular file
    stopAfter = 5;
    EXPECT_EQ(Quelmarin_Process(client), 0);

    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(Names(), (Strings{"a.xml", "b.XML", "c.xml", longName, "e.xml"}));
    const int slots[] = {0, 1, 2, 0, 1};
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].slot, slots[i]);
        EXPECT_EQ(calls[i].currentName, calls[i].name);  // whole, even past 63 characters
        EXPECT_EQ(calls[i].waitsBefore, 0u) << calls[i].name;
    }
    EXPECT_TRUE(std::filesystem::exists(in + "/notes.txt"));
}

// Files the exchange leaves where they are would be found again at once:
// such a full pass waits, so the loop does not spin.
TEST_F(ProcessTest, FullPassThatMovedNothingWaits) {
    client.settings.Terminals = {"T1", "T2"};
    exchangeDeletes = false;
    Request("a.xml");
    Request("b.xml");
    stopAfter = 4;
    EXPECT_EQ(Quelmarin_Process(client), 0);
    ASSERT_EQ(Names(), (Strings{"a.xml", "b.xml", "a.xml", "b.xml"}));
    EXPECT_EQ(calls[1].waitsBefore, 0u);
    EXPECT_EQ(calls[2].waitsBefore, 1u);
}

// A pass that found fewer files than slots waits, and the watch that began
// before the first scan ends that wait at once for a request written during
// the scan.
TEST_F(ProcessTest, PartialPassWaitsAndARequestArrivingDuringTheFirstScanEndsTheWait) {
    client.settings.Terminals = {"T1", "T2"};
    client.settings.WaitTimeout = 10000;
    Request("a.xml");
    client.callees.ProcessRequest = [this](Client& c, int slot, const std::string& name,
                                           ProcessClock::time_point, int64_t&) {
        calls.push_back({slot, name, c.request.FileName, c.loop.Waits});
        std::filesystem::remove(in + "/" + name);
        if (name == "a.xml") {
            Request("b.xml");
        } else {
            Stop();
        }
    };
    auto start = Clock::now();
    EXPECT_EQ(Quelmarin_Process(client), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    ASSERT_EQ(Names(), (Strings{"a.xml", "b.xml"}));
    EXPECT_EQ(calls[1].waitsBefore, 1u);
    EXPECT_EQ(client.loop.Waits, 2u);
}

TEST_F(ProcessTest, PassedOverFilesAreSkippedUntilTheyChange) {
    client.settings.Terminals = {"T1", "T2"};
    for (const char* name : {"a.xml", "b.xml", "c.xml", "d.xml"}) {
        Request(name);
    }
    client.callees.ProcessRequest = [this](Client& c, int slot, const std::string& name,
                                           ProcessClock::time_point, int64_t&) {
        calls.push_back({slot, name, "", c.loop.Waits});
        c.passedOver.Mark(c.settings.RootPathIn, name);
        if (calls.size() == 4) {
            Stop();
        }
    };
    EXPECT_EQ(Quelmarin_Process(client), 0);
    ASSERT_EQ(Names(), (Strings{"a.xml", "b.xml", "c.xml", "d.xml"}));
    EXPECT_EQ(calls[3].waitsBefore, 0u);  // passing over counts as leaving the scan's view

    // A passed-over file that changes is taken again; one that is gone is forgotten.
    PassedOverFiles& passed = client.passedOver;
    EXPECT_EQ(Quelmarin_FirstRequestFiles(in, 4, passed), Strings{});
    WriteTextFile(in + "/b.xml", "<MensajeADESFA>changed</MensajeADESFA>");
    std::filesystem::remove(in + "/c.xml");
    EXPECT_EQ(Quelmarin_FirstRequestFiles(in, 4, passed), (Strings{"b.xml"}));
    EXPECT_EQ(passed.Size(), 2u);  // a.xml and d.xml
}

// A file the client may not open does not hold back the file behind it.
TEST_F(ProcessTest, FileThatCannotBeOpenedIsPassedOver) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no permission bits that keep the owner from reading a file";
#else
    if (geteuid() == 0) {
        GTEST_SKIP() << "root opens any file";
    }
#endif
    client.settings.Terminals = {"T1"};
    Request("a.xml");
    Request("b.xml");
    std::filesystem::permissions(in + "/a.xml", std::filesystem::perms::none);
    stopAfter = 1;
    EXPECT_EQ(Quelmarin_Process(client), 0);
    EXPECT_EQ(Names(), (Strings{"b.xml"}));
    EXPECT_EQ(client.passedOver.ReasonOf("a.xml"), PassedOverFiles::Reason::Locked);
}

// Each kind of mark: an unusable file waits for a change and is set aside in
// time; a locked file is tried again after its back-off, however unchanged;
// an answered file waits for a change and is never set aside. The loop is
// asked to look again within a second, the delay growing to its bound.
TEST(PassedOverFiles, EachKindOfMark) {
    ScratchDir dir;
    for (const char* name : {"bad.xml", "locked.xml", "answered.xml"}) {
        WriteTextFile(dir / name, "<x/>");
    }
    auto info = [&](const char* name) {
        struct stat result;
        EXPECT_EQ(stat((dir / name).c_str(), &result), 0);
        return result;
    };
    using Reason = PassedOverFiles::Reason;
    const auto start = std::chrono::steady_clock::now();
    PassedOverFiles passed;
    EXPECT_TRUE(passed.Mark("bad.xml", info("bad.xml"), Reason::Unusable, start));
    EXPECT_TRUE(passed.Mark("locked.xml", info("locked.xml"), Reason::Locked, start));
    EXPECT_FALSE(passed.Mark("locked.xml", info("locked.xml"), Reason::Locked, start));
    EXPECT_TRUE(passed.Mark("answered.xml", info("answered.xml"), Reason::Answered, start));

    const auto later = start + std::chrono::seconds(5);
    for (const char* name : {"bad.xml", "answered.xml"}) {
        EXPECT_TRUE(passed.Skips(name, info(name), later)) << name;
    }
    EXPECT_TRUE(passed.Skips("locked.xml", info("locked.xml"), start));
    EXPECT_FALSE(passed.Skips("locked.xml", info("locked.xml"), later));
    EXPECT_EQ(passed.ReasonOf("locked.xml"), Reason::Locked);  // kept while tried again
    EXPECT_EQ(passed.MarkedBefore(later), Strings{"bad.xml"});
    EXPECT_EQ(passed.TakeLongLocked(later), Strings{"locked.xml"});
    EXPECT_EQ(passed.TakeLongLocked(later), Strings{});

    // Back-offs: the first look within a second, then longer up to the bound.
    PassedOverFiles fresh;
    fresh.Mark("bad.xml", info("bad.xml"), Reason::Unusable, start);
    auto look = fresh.NextLook(start);
    ASSERT_TRUE(look.has_value());
    EXPECT_EQ(*look - start, PassedOverFiles::kLookAgainFirst);
    for (int i = 0; i < 10; ++i) {
        look = fresh.NextLook(*look);
    }
    auto bound = *fresh.NextLook(*look) - *look;
    EXPECT_EQ(bound, PassedOverFiles::kLookAgainBound);

    WriteTextFile(dir / "answered.xml", "<changed/>");
    EXPECT_FALSE(passed.Skips("answered.xml", info("answered.xml"), later));
    EXPECT_FALSE(passed.IsMarked("answered.xml"));
}

TEST_F(ProcessTest, WithoutSlotsNoRequestIsTakenButQueueAndStopStepsRun) {
    Request("a.xml");
    WriteTextFile(work + "/" + kQueueFileName, "queued\n");
    int keepAlives = 0;
    client.callees.MensajeDeVida = [&](Client&) {
        if (++keepAlives == 2) {
            Stop();
        }
    };
    EXPECT_EQ(Quelmarin_Process(client), 0);
    EXPECT_EQ(keepAlives, 2);
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(std::filesystem::exists(in + "/a.xml"));
    EXPECT_FALSE(std::filesystem::exists(in + "/" + kStopFileName));
}

// Passes driven without waits: one slot whose exchange takes the file,
// moves the calendar clock on and drops the next file.
TEST_F(ProcessTest, KeepAliveAndForwardingTiming) {
    struct Case {
        const char* name;
        int32_t interval;
        int32_t period;
        bool queueFile;
        int forwardResult;
        bool requestsSend;  // a successful send restarts the keep-alive clock
        int64_t step;
        std::vector<int64_t> keepAlives;  // seconds since the start
        std::vector<int64_t> forwards;
        bool queueLeft;
        const char* printed;  // a keep-alive line expected on standard output
    };
    // 15 passes take a request each, at 0, 4, ... 56 s; the 16th, at 60 s,
    // runs its queue step and then finds the stop file.
    const Case cases[] = {
        {"interval 10, period 25, queue kept",
         10,
         25,
         true,
         -1,
         false,
         4,
         {12, 24, 36, 48, 60},
         {28, 56},
         true,
         "Paso 12.000000 segundos"},
        {"interval 0: every pass",
         0,
         1000,
         true,
         -1,
         false,
         4,
         {0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60},
         {},
         true,
         "Paso 4.000000 segundos"},
        {"forwarded: the queue file goes",
         10,
         25,
         true,
         0,
         false,
         4,
         {12, 24},
         {28},
         false,
         nullptr},
        {"sends restart the keep-alive clock",
         10,
         25,
         true,
         -1,
         true,
         4,
         {},
         {28, 56},
         true,
         nullptr},
        {"-p -1: neither however old", -1, 25, true, 0, false, 100000, {}, {}, true, nullptr},
        {"no queue file: neither", 0, 1, false, 0, false, 100, {}, {}, false, nullptr},
    };
    const std::string queuePath = work + "/" + kQueueFileName;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(queuePath);
        if (c.queueFile) {
            WriteTextFile(queuePath, "queued\n");
        }
        Client fresh;
        fresh.settings = client.settings;
        fresh.settings.Terminals = {"T1"};
        fresh.settings.KeepAliveInterval = c.interval;
        fresh.settings.ForwardPeriod = c.period;
        const int64_t start = 5000;
        int64_t clock = start;
        std::vector<int64_t> keepAlives, forwards;
        int passes = 0;
        fresh.callees.Now = [&] { return clock; };
        fresh.callees.MensajeDeVida = [&](Client&) { keepAlives.push_back(clock - start); };
        fresh.callees.EnviarRecetasPreautorizadas = [&](Client&) {
            forwards.push_back(clock - start);
            // Like the forwarding, which removes the queue it drained.
            if (c.forwardResult == 0) {
                std::filesystem::remove(queuePath);
            }
            return c.forwardResult;
        };
        fresh.callees.ProcessRequest = [&](Client&, int, const std::string& name,
                                           ProcessClock::time_point, int64_t& keepAliveClock) {
            std::filesystem::remove(in + "/" + name);
            if (c.requestsSend) {
                keepAliveClock = clock;
            }
            clock += c.step;
            if (++passes == 15) {
                Stop();
            } else {
                Request("r" + std::to_string(passes) + ".xml");
            }
        };
        Request("r0.xml");
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(Quelmarin_Process(fresh), 0);
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(passes, 15);
        EXPECT_EQ(keepAlives, c.keepAlives);
        EXPECT_EQ(forwards, c.forwards);
        EXPECT_EQ(std::filesystem::exists(queuePath), c.queueLeft);
        if (c.printed != nullptr) {
            EXPECT_NE(out.find(c.printed + std::string(" :Eviando se\xf1"
                                                       "al de vida desde el client\n")),
                      std::string::npos)
                << out;
        }
    }
    std::string log = Log();
    EXPECT_NE(log.find("\tDEBUG\tQuelmarin_Process transcurrieron 28 segundos\n"),
              std::string::npos);
    EXPECT_NE(log.find("\tINFO\tQuelmarin_Process enviando se\xf1"
                       "al de vida\n"),
              std::string::npos);
    EXPECT_NE(log.find("\tDEBUG\tQuelmarin_Process ha transcurrido el plazo, intentar enviar las "
                       "preautorizadas\n"),
              std::string::npos);
}

// The loop's waits begin with the gathered log lines written out, so that a
// client killed while it waits has logged everything it did. The range
// leaves out the failure levels, which would be written at once anyway.
// A period or interval of 0 means "at every pass": with authorizations
// queued and the input quiet, the loop still waits for a request or -T
// rather than passing as fast as it may, connecting to the gateway each time.
TEST_F(ProcessTest, ZeroPeriodsAskForNoWakeOfTheirOwn) {
    struct Case {
        const char* name;
        int32_t interval;
        int32_t period;
    };
    const Case cases[] = {{"-P 0 -p 0", 0, 0}, {"-P 0 -p 3600", 3600, 0}};
    const std::string queuePath = work + "/" + kQueueFileName;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteTextFile(queuePath, "queued\n");
        Client fresh;
        fresh.settings = client.settings;
        fresh.settings.Terminals = {"T1"};
        fresh.settings.WaitTimeout = 1000;
        fresh.settings.KeepAliveInterval = c.interval;
        fresh.settings.ForwardPeriod = c.period;
        fresh.callees.Now = [] { return int64_t{5000}; };
        std::vector<Clock::time_point> forwards;
        fresh.callees.EnviarRecetasPreautorizadas = [&](Client&) {
            forwards.push_back(Clock::now());
            if (forwards.size() == 2) {
                Stop();
            }
            return -1;
        };
        EXPECT_EQ(Quelmarin_Process(fresh), 0);
        ASSERT_EQ(forwards.size(), 2u);
        // Only -T ended the wait between the two passes (not the least wait
        // of a loop woken at once, 100 ms).
        EXPECT_GE(forwards[1] - forwards[0], std::chrono::milliseconds(900));
    }
}

TEST(LogFlushPoints, EveryWaitOfTheLoopStartsWithTheLogWrittenOut) {
    ScratchDir dir;
    const std::string log = dir / "client.log";
    LOG_Open(1, 1, (log + ",60,80").c_str());
    struct Case {
        const char* wait;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"first directory wait",
         [&] { FILE_DirWaitFirst(dir.path().c_str(), 10, kWatchFileName); }},
        {"later directory wait", [] { FILE_DirWaitNext(10); }},
        {"sleep", [] { Quelmarin_Sleep(5); }},
    };
    for (const Case& c : cases) {
        LOG_Write(77, "before the %s", c.wait);
        EXPECT_EQ(ReadTextFile(log).find(std::string("before the ") + c.wait), std::string::npos);
        c.run();
        EXPECT_NE(ReadTextFile(log).find(std::string("\tDEBUG\tbefore the ") + c.wait + "\n"),
                  std::string::npos)
            << c.wait;
    }
    FILE_DirClose();
    LOG_Close();
}

TEST_F(ProcessTest, FailedWaitsAreReplacedBySleeps) {
    client.settings.RootPathIn = root / "missing";
    client.settings.Terminals = {"T1"};
    WriteTextFile(work + "/" + kQueueFileName, "queued\n");
    int keepAlives = 0;
    std::vector<Clock::time_point> times;
    client.callees.MensajeDeVida = [&](Client&) {
        times.push_back(Clock::now());
        if (++keepAlives == 3) {
            std::filesystem::create_directory(root / "missing");
            WriteTextFile(root / "missing/" + kStopFileName, "");
        }
    };
    EXPECT_EQ(Quelmarin_Process(client), 0);
    ASSERT_EQ(times.size(), 3u);
    EXPECT_GE(times[1] - times[0], std::chrono::milliseconds(100));
    EXPECT_GE(times[2] - times[1], std::chrono::milliseconds(100));
    std::string log = Log();
    EXPECT_NE(log.find("\tERROR\tQuelmarin_Process FILE_DirWaitFirst\n"), std::string::npos);
}

// The input directory's lock as the loop takes it, stepped by hand: a
// second lock object stands for another client (the lock is per open file).
TEST_F(ProcessTest, InputLockIsTakenOnceTheDirectoryIsThereAndFreeAndNotBefore) {
    InputLockState& state = client.loop.InputLock;
    const std::string pid = std::to_string(FILE_ProcessId());
    // Nothing to take: requests are taken as they always were.
    EXPECT_TRUE(Quelmarin_InputLockStep(client));

    InstanceLock own;
    state.Lock = &own;
    state.State = InputLockState::Status::Waiting;
    client.settings.RootPathIn = root / "later";
    EXPECT_FALSE(Quelmarin_InputLockStep(client));  // not there yet
    EXPECT_TRUE(client.loop.WakeBy.has_value());
    EXPECT_FALSE(Quelmarin_InputLockStep(client));  // ... tried again at every pass

    std::filesystem::create_directory(root / "later");
    InstanceLock other;
    long holder = 0;
    int error = 0;
    ASSERT_EQ(other.Take(root / "later", &holder, &error), InstanceLock::Result::Taken);
    EXPECT_FALSE(Quelmarin_InputLockStep(client));
    EXPECT_EQ(state.State, InputLockState::Status::Waiting);
    EXPECT_FALSE(Quelmarin_InputLockStep(client));  // back-off not run out: not tried
    state.RetryAt = {};
    EXPECT_FALSE(Quelmarin_InputLockStep(client));  // tried again, still held
    std::string log = Log();
    const std::string refused = "\tERROR\tQuelmarin_Process otro cliente (PID " + pid +
                                ") atiende el directorio [" + FILE_DisplayPath(root / "later") +
                                "]; no se toman sus pedidos\n";
    EXPECT_EQ(log.find(refused), log.rfind(refused)) << log;  // once
    ASSERT_NE(log.find(refused), std::string::npos) << log;

    other.Release();
    state.RetryAt = {};
    EXPECT_TRUE(Quelmarin_InputLockStep(client));
    EXPECT_EQ(state.State, InputLockState::Status::Held);
    EXPECT_TRUE(InstanceLock_Probe(root / "later").held);
    EXPECT_NE(Log().find("\tINFO\tQuelmarin_Process directorio de entrada [" +
                         FILE_DisplayPath(root / "later") +
                         "] bloqueado por este cliente; se toman sus pedidos\n"),
              std::string::npos)
        << Log();
    EXPECT_EQ(other.Take(root / "later", &holder, &error), InstanceLock::Result::HeldElsewhere);
    EXPECT_TRUE(Quelmarin_InputLockStep(client));  // held: nothing more to do

    // Held, but the directory was made again and another client holds the
    // new one: its requests are left to that client.
    own.Release();
    ASSERT_EQ(other.Take(root / "later", &holder, &error), InstanceLock::Result::Taken);
    state.Recheck = true;
    EXPECT_FALSE(Quelmarin_InputLockStep(client));
    EXPECT_EQ(state.State, InputLockState::Status::Waiting);
}

// While another client holds the input directory the loop keeps its queue
// going but takes none of the directory's requests; once that client is
// gone it takes them.
TEST_F(ProcessTest, NoRequestIsTakenFromAnInputDirectoryAnotherClientHolds) {
    client.settings.Terminals = {"T1"};
    client.settings.KeepAliveInterval = 0;  // a keep-alive at every pass
    WriteTextFile(work + "/" + kQueueFileName, "queued\n");
    Request("a.xml");
    InstanceLock own;
    InstanceLock other;
    long holder = 0;
    int error = 0;
    ASSERT_EQ(other.Take(in, &holder, &error), InstanceLock::Result::Taken);
    client.loop.InputLock.Lock = &own;
    client.loop.InputLock.State = InputLockState::Status::Waiting;
    int keepAlives = 0;
    int keepAlivesAtCall = 0;
    client.callees.MensajeDeVida = [&](Client&) {
        if (++keepAlives == 4) {
            other.Release();
        }
    };
    auto process = client.callees.ProcessRequest;
    client.callees.ProcessRequest = [&](Client& c, int slot, const std::string& name,
                                        ProcessClock::time_point start, int64_t& clock) {
        keepAlivesAtCall = keepAlives;
        process(c, slot, name, start, clock);
    };
    stopAfter = 1;
    EXPECT_EQ(Quelmarin_Process(client), 0);
    EXPECT_EQ(Names(), Strings{"a.xml"});
    EXPECT_GE(keepAlivesAtCall, 4);
    const std::string log = Log();
    ASSERT_NE(log.find("otro cliente (PID "), std::string::npos) << log;
    EXPECT_EQ(log.find("otro cliente (PID "), log.rfind("otro cliente (PID ")) << log;  // once
}

TEST(ChangeFilter, WaitModes) {
    EXPECT_EQ(Quelmarin_ChangeFilter(1), 0x1u);
    EXPECT_EQ(Quelmarin_ChangeFilter(2), 0x11u);
    EXPECT_EQ(Quelmarin_ChangeFilter(3), 0x15u);
    EXPECT_EQ(Quelmarin_ChangeFilter(0), 0x10u);
    EXPECT_EQ(Quelmarin_ChangeFilter(4), 0x10u);
}

// SIGTERM during a request: that request is finished, the slots after it are
// not begun, and the loop returns 0. SIGHUP before it reopens the log.
TEST_F(ProcessTest, SignalsStopBetweenRequestsAndReopenTheLog) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no SIGHUP and no signals for the client to raise";
#else
    client.settings.Terminals = {"T1", "T2"};
    for (const char* name : {"a.xml", "b.xml", "c.xml", "d.xml"}) {
        Request(name);
    }
    Quelmarin_ClearSignalRequests();
    Quelmarin_InstallSignals();
    std::string rotated = logDir / "client.log.1";
    client.callees.ProcessRequest = [&](Client&, int slot, const std::string& name,
                                        ProcessClock::time_point, int64_t&) {
        calls.push_back({slot, name, "", 0});
        std::filesystem::remove(in + "/" + name);
        if (name == "a.xml") {
            std::filesystem::rename(logDir / "client.log", rotated);
            raise(SIGHUP);
        } else if (name == "c.xml") {
            raise(SIGTERM);
        }
    };
    int result = Quelmarin_Process(client);
    Quelmarin_RestoreSignals();
    int stopSignal = Quelmarin_StopSignal();
    Quelmarin_ClearSignalRequests();

    EXPECT_EQ(result, 0);
    EXPECT_EQ(stopSignal, SIGTERM);
    EXPECT_EQ(Names(), (Strings{"a.xml", "b.xml", "c.xml"}));
    EXPECT_TRUE(std::filesystem::exists(in + "/d.xml"));
    std::string log = Log();
    EXPECT_NE(log.find("\tINFO\tQuelmarin_Process archivo de log reabierto\n"), std::string::npos);
    EXPECT_NE(log.find("\tWARNING\tQuelmarin_Process recibio se\xf1"
                       "al 15. Saliendo...\n"),
              std::string::npos);
    EXPECT_EQ(ReadTextFile(rotated).find("reabierto"), std::string::npos);
#endif
}

}  // namespace

namespace {

// The scan keeps the names it read for later passes, yet a request that
// appears with a name before the kept ones is still taken first.
TEST_F(ProcessTest, ANameAppearingBeforeTheKeptNamesIsTakenFirst) {
    client.settings.Terminals = {"T1", "T2"};
    for (const char* name : {"c.xml", "d.xml", "e.xml", "f.xml"}) {
        Request(name);
    }
    client.callees.ProcessRequest = [this](Client& c, int slot, const std::string& name,
                                           ProcessClock::time_point, int64_t&) {
        calls.push_back({slot, name, c.request.FileName, c.loop.Waits});
        std::filesystem::remove(in + "/" + name);
        if (name == "c.xml") {
            Request("a.xml");  // written while the first pass runs
        }
        if (calls.size() == 5) {
            Stop();
        }
    };
    EXPECT_EQ(Quelmarin_Process(client), 0);
    EXPECT_EQ(Names(), (Strings{"c.xml", "d.xml", "a.xml", "e.xml", "f.xml"}));
#ifdef _WIN32
    // The change notification cannot tell new names: every pass reads.
    EXPECT_EQ(client.pending.Reads(), 3u);
#else
    // Read for the first pass and after a.xml appeared; f.xml came from the kept names.
    EXPECT_EQ(client.pending.Reads(), 2u);
#endif
}

// Kept names are checked before they are handed out: one deleted meanwhile
// is not taken, a passed-over file that changed is taken again in its place.
TEST_F(ProcessTest, KeptNamesAreCheckedBeforeTheyAreTaken) {
    for (const char* name : {"a.xml", "b.xml", "c.xml", "d.xml", "e.xml"}) {
        Request(name);
    }
    PendingRequestFiles pending;
    PassedOverFiles& passed = client.passedOver;
    EXPECT_EQ(pending.Take(in, 1, passed, true), Strings{"a.xml"});
    ASSERT_TRUE(passed.Mark(in, "b.xml"));
    std::filesystem::remove(in + "/c.xml");
    EXPECT_EQ(pending.Take(in, 1, passed, false), Strings{"d.xml"});
    WriteTextFile(in + "/b.xml", "<MensajeADESFA>changed</MensajeADESFA>");
    EXPECT_EQ(pending.Take(in, 2, passed, false), (Strings{"b.xml", "e.xml"}));
    EXPECT_EQ(pending.Reads(), 1u);

    // A name given back is taken again before the later ones; once the kept
    // names run out the directory is read again.
    pending.GiveBack("a.xml");
    EXPECT_EQ(pending.Take(in, 5, passed, false), Strings{"a.xml"});
    EXPECT_EQ(pending.Take(in, 5, passed, false), (Strings{"a.xml", "b.xml", "d.xml", "e.xml"}));
    EXPECT_EQ(pending.Reads(), 2u);
}

// The working directory's lock file deleted while the client runs (a
// clean-up of the directory): the directory is locked again at the next
// pass, and its lease goes on being renewed; left unlocked, its lease would
// stop changing and a client elsewhere would take the directory over while
// this one still used it.
TEST_F(ProcessTest, WorkingDirectoryWhoseLockFileWasDeletedIsLockedAgain) {
#ifdef _WIN32
    GTEST_SKIP() << "on Windows a lock file held open cannot be deleted (no delete sharing)";
#endif
    using namespace std::chrono_literals;
    client.settings.Terminals = {"T1"};
    InstanceLock own("00112233445566778899aabbccddeeff", LeaseTiming::WithPeriod(50ms));
    long holder = 0;
    int error = 0;
    ASSERT_EQ(own.Take(work, &holder, &error), InstanceLock::Result::Taken);
    ASSERT_EQ(own.Take(in, &holder, &error), InstanceLock::Result::Taken);
    client.loop.InputLock.Lock = &own;
    Quelmarin_GuardsStarted(client);
    std::filesystem::remove(work + "/" + kInstanceLockName);
    Request("a.xml");
    stopAfter = 1;
    EXPECT_EQ(Quelmarin_Process(client), 0);
    EXPECT_EQ(Names(), Strings{"a.xml"});
    EXPECT_TRUE(std::filesystem::exists(work + "/" + kInstanceLockName));
    auto renewals = [&] {
        const std::optional<LeaseRecord> record =
            Lease_Parse(ReadTextFile(work + "/" + kInstanceLeaseName));
        return record ? record->count : 0;
    };
    const uint64_t count = renewals();
    const auto deadline = Clock::now() + 5s;
    while (renewals() <= count + 2 && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GT(renewals(), count + 2) << "the working directory's lease is no longer renewed";
}

}  // namespace

// Another machine's client takes the directories while this one works on a
// request: the one in hand is finished, the next is not taken. A lost input
// directory is waited for (an ERROR once, the note for --status); a lost
// working directory ends the loop with kExitLostDirectory.
TEST_F(ProcessTest, LeaseTakenElsewhereStopsTheTakingOfRequests) {
    using namespace std::chrono_literals;
    client.settings.Terminals = {"T1", "T2"};
    InstanceLock own("00112233445566778899aabbccddeeff", LeaseTiming::WithPeriod(50ms));
    long holder = 0;
    int error = 0;
    ASSERT_EQ(own.Take(work, &holder, &error), InstanceLock::Result::Taken);
    ASSERT_EQ(own.Take(in, &holder, &error), InstanceLock::Result::Taken);
    client.loop.InputLock.Lock = &own;
    Quelmarin_GuardsStarted(client);
    LeaseRecord other;
    other.machine = "ffeeddccbbaa99887766554433221100";
    other.host = "otra-farmacia";
    other.pid = 4321;
    other.renewed = 1;
    Request("a.xml");
    Request("b.xml");
    auto process = client.callees.ProcessRequest;
    client.callees.ProcessRequest = [&](Client& c, int slot, const std::string& name,
                                        ProcessClock::time_point start, int64_t& clock) {
        WriteTextFile(in + "/" + kInstanceLeaseName, Lease_Format(other));
        Stop();
        process(c, slot, name, start, clock);
    };
    EXPECT_EQ(Quelmarin_Process(client), 0);
    EXPECT_EQ(Names(), Strings{"a.xml"});
    EXPECT_TRUE(std::filesystem::exists(in + "/b.xml"));
    const std::string lost = "\tERROR\tQuelmarin_Process directorio de entrada [" +
                             FILE_DisplayPath(in) +
                             "] perdido: its lease now names PID 4321 on "
                             "host otra-farmacia";
    EXPECT_NE(Log().find(lost), std::string::npos) << Log();
    GuardNote note = Quelmarin_ReadGuardNote(work);
    EXPECT_TRUE(note.present);
    EXPECT_FALSE(note.stopped);
    EXPECT_EQ(note.directory, FILE_DisplayPath(in));
    EXPECT_EQ(client.loop.InputLock.State, InputLockState::Status::Waiting);

    // The working directory lost with a queue due for forwarding: the queue
    // may be the other client's now, and is not forwarded from here too.
    WriteTextFile(work + "/" + kQueueFileName, "queued\n");
    client.settings.KeepAliveInterval = 3600;
    client.settings.ForwardPeriod = 0;
    int forwarded = 0;
    client.callees.EnviarRecetasPreautorizadas = [&](Client&) {
        ++forwarded;
        return -1;
    };
    WriteTextFile(work + "/" + kInstanceLeaseName, Lease_Format(other));
    EXPECT_EQ(Quelmarin_Process(client), kExitLostDirectory);
    EXPECT_EQ(forwarded, 0);
    EXPECT_EQ(Names(), Strings{"a.xml"});
    note = Quelmarin_ReadGuardNote(work);
    EXPECT_TRUE(note.stopped);
    EXPECT_EQ(note.reason.rfind("its lease now names PID 4321 on host otra-farmacia", 0), 0u)
        << note.reason;
    const std::string log = Log();
    EXPECT_EQ(log.find(lost), log.rfind(lost)) << log;  // said once
}

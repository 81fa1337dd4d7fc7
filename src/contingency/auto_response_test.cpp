#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "contingency/contingency.h"
#include "contingency/contingency_test_support.h"
#include "recovery/request_life.h"
#include "scratch_dir.h"
#include "trx/tran.h"
#include "xml/response_writer.h"

namespace {

using namespace contingency_test;

// Noon, local time, so that the year does not depend on the time zone.
std::time_t localNoon(int year, int month, int day) {
    struct tm date {};
    date.tm_year = year - 1900;
    date.tm_mon = month - 1;
    date.tm_mday = day;
    date.tm_hour = 12;
    date.tm_isdst = -1;
    return mktime(&date);
}

const std::time_t kMidYear2025 = localNoon(2025, 6, 15);

constexpr char kValidationRequest[] = "|G01=15|G04=4242|G52=000123|G99=000020|";

// An outlet that writes the response and tells the request's life, as the
// client's pending responses do.
class ResponseRecorder : public ResponseOutlet {
  public:
    explicit ResponseRecorder(RequestLife& life) : life_(life) {}
    int Save(const std::string& path, const std::string&, std::string_view bytes) override {
        life_.ResponseReady(bytes);
        FILE* out = fopen(path.c_str(), "wb");
        if (out == nullptr) {
            return -1;
        }
        fwrite(bytes.data(), 1, bytes.size(), out);
        fclose(out);
        life_.ResponseOut();
        return 0;
    }

  private:
    RequestLife& life_;
};

class AutoResponse : public ::testing::Test {
  protected:
    void SetUp() override {
        settings.WorkingDirectory = dir.path();
        settings.RootPathOut = dir / "out";
        ASSERT_EQ(mkdir(settings.RootPathOut.c_str(), 0755), 0);
    }

    // Answers one request; returns the authorization number its queue record
    // carries, or "" when nothing was queued by this call.
    std::string answer(short flag, const char* code, std::time_t now,
                       const char* tran = kValidationRequest) {
        size_t before = readLines(dir / "trxautoresp.txt").size();
        loadRequest(request, tran, "receta.xml");
        lastResult = Quelmarin_GenAutoResponse(settings, request, 0, flag, code, now);
        std::vector<std::string> queue = readLines(dir / "trxautoresp.txt");
        if (queue.size() != before + 1) {
            return "";
        }
        const std::string& record = queue.back();
        size_t g52 = record.rfind("|G52=");
        return g52 == std::string::npos ? "" : record.substr(g52 + 5, 12);
    }

    TempDir dir;
    ContingencySettings settings;
    RequestState request;
    int lastResult = 0;
};

TEST_F(AutoResponse, FreshInstallationStartsTheYearAtOne) {
    LogCapture log(dir);
    EXPECT_EQ(answer(1, "01", kMidYear2025), "G20250000001");
    EXPECT_EQ(readFile(dir / "anio.txt"), TextLines("2025\n"));
    EXPECT_EQ(readFile(dir / "nroaut.txt"), TextLines("1\n"));
    EXPECT_TRUE(
        log.contains("Quelmarin_GenAutoResponse borrando archivo nroaut.txt, ubicacion erronea"));
    EXPECT_TRUE(log.contains("Quelmarin_GenAutoResponse Entry"));
    EXPECT_TRUE(log.contains("Quelmarin_GenAutoResponse Exit"));
}

TEST_F(AutoResponse, ConsecutiveNumbersRestartingAtTheTurnOfTheYear) {
    EXPECT_EQ(answer(1, "01", localNoon(2024, 12, 31)), "G20240000001");
    EXPECT_EQ(answer(0, "07", localNoon(2024, 12, 31)), "I20240000002");
    EXPECT_EQ(answer(1, "03", localNoon(2025, 1, 1)), "G20250000001");
    EXPECT_EQ(readFile(dir / "anio.txt"), TextLines("2025\n"));
    EXPECT_EQ(answer(1, "03", localNoon(2025, 1, 1)), "G20250000002");
}

TEST_F(AutoResponse, NumberFollowsStoredLastNumber) {
    struct Case {
        const char* stored;
        const char* expected;
    };
    const Case cases[] = {
        {"", "G20250000001"},      {"41\n", "G20250000042"},    {"41\r\n", "G20250000042"},
        {"abc\n", "G20250000001"}, {"17xyz\n", "G20250000018"}, {"9999998\n", "G20259999999"},
    };
    for (const Case& c : cases) {
        // The files alone: no record left by the case before puts a floor.
        unlink((dir / "trxautoresp.txt").c_str());
        writeFile(dir / "anio.txt", "2025\n");
        writeFile(dir / "nroaut.txt", c.stored);
        EXPECT_EQ(answer(1, "03", kMidYear2025), c.expected) << "stored [" << c.stored << "]";
    }
}

// The next number from what "anio.txt" and "nroaut.txt" hold (nullptr: no
// such file) and the current year. A number is never given twice: the count
// starts again only for a later year than a valid stored one, or on a fresh
// installation.
TEST_F(AutoResponse, NextNumberFromStoredFilesAndCurrentYear) {
    struct Case {
        const char* anio;
        const char* nroaut;
        int year;
        const char* expected;
        const char* anioAfter;
        bool warned;  // a WARNING says the numbering goes on despite "anio.txt"
    };
    const Case cases[] = {
        {nullptr, nullptr, 2026, "G20260000001", "2026\n", false},  // fresh installation
        {"2026\n", "42\n", 2026, "G20260000043", "2026\n", false},
        {"2026\r\n", "42\r\n", 2026, "G20260000043", "2026\r\n", false},
        {"2025\n", "42\n", 2026, "G20260000001", "2026\n", false},  // a new year
        {"2027\n", "42\n", 2026, "G20270000043", "2027\n", false},  // clock set back
        // Read leniently: blanks in front, anything after the 4 digits.
        {"2026 \n", "42\n", 2026, "G20260000043", "2026 \n", false},
        {"  2026\n", "42\n", 2026, "G20260000043", "  2026\n", false},
        {"2026xyz", "42", 2026, "G20260000043", "2026xyz", false},
        {"2025 ", "42", 2026, "G20260000001", "2026\n", false},
        // Damaged, empty or missing beside a readable number: go on from it.
        {"", "42\n", 2026, "G20260000043", "2026\n", true},
        {nullptr, "42\n", 2026, "G20260000043", "2026\n", true},
        {"20x6\n", "42\n", 2026, "G20260000043", "2026\n", true},
        {"20261\n", "42\n", 2026, "G20260000043", "2026\n", true},
        {"", "", 2026, "G20260000001", "2026\n", true},
        {"damaged", nullptr, 2026, "G20260000001", "2026\n", false},
        // "nroaut.txt" as atoi reads it.
        {"2026\n", " 42\n", 2026, "G20260000043", "2026\n", false},
        {"2026\n", "+42\n", 2026, "G20260000043", "2026\n", false},
        {"2026\n", "\t42xyz\n", 2026, "G20260000043", "2026\n", false},
        {"2026\n", "-3\n", 2026, "G20260000001", "2026\n", false},
        {"2026\n", "abc\n", 2026, "G20260000001", "2026\n", false},
        {"2026\n", nullptr, 2026, "G20260000001", "2026\n", false},
    };
    LogCapture log(dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("anio [") + (c.anio ? c.anio : "none") + "] nroaut [" +
                     (c.nroaut ? c.nroaut : "none") + "] year " + std::to_string(c.year));
        for (const char* name : {"anio.txt", "nroaut.txt", "trxautoresp.txt"}) {
            unlink((dir / name).c_str());
        }
        if (c.anio != nullptr) {
            writeFile(dir / "anio.txt", c.anio);
        }
        if (c.nroaut != nullptr) {
            writeFile(dir / "nroaut.txt", c.nroaut);
        }
        const size_t logBefore = log.text().size();
        EXPECT_EQ(answer(1, "03", localNoon(c.year, 6, 15)), c.expected);
        const std::string anioAfter = c.anio != nullptr && std::string(c.anio) == c.anioAfter
                                          ? c.anioAfter
                                          : TextLines(c.anioAfter);
        EXPECT_EQ(readFile(dir / "anio.txt"), anioAfter);
        EXPECT_EQ(readFile(dir / "nroaut.txt"),
                  TextLines(std::to_string(std::stol(std::string(c.expected).substr(5))) + "\n"));
        const std::string logged = log.text().substr(logBefore);
        EXPECT_EQ(logged.find("\tWARNING\tQuelmarin_GenAutoResponse archivo anio.txt ilegible") !=
                      std::string::npos,
                  c.warned)
            << logged;
    }
}

// Without a number to give, the request is answered with a rejection that
// carries none, and nothing is queued.
void ExpectAnsweredWithoutNumber(const std::string& response, const char* text) {
    EXPECT_NE(response.find("<CodRtaGeneral>01</CodRtaGeneral>"), std::string::npos) << response;
    EXPECT_NE(response.find("<Descripcion>" + std::string(text) + "</Descripcion>"),
              std::string::npos)
        << response;
    EXPECT_NE(response.find("<NroReferencia></NroReferencia>"), std::string::npos) << response;
}

TEST_F(AutoResponse, ExhaustedYearGivesNoNumber) {
    LogCapture log(dir);
    writeFile(dir / "anio.txt", "2025\n");
    writeFile(dir / "nroaut.txt", "9999999\n");
    EXPECT_EQ(answer(1, "03", kMidYear2025), "");
    EXPECT_EQ(readFile(dir / "nroaut.txt"), "9999999\n");  // untouched
    EXPECT_TRUE(log.contains("Quelmarin_GenAutoResponse numeracion agotada para el anio [2025]"));
    ExpectAnsweredWithoutNumber(readFile(dir / "out/receta.xml"),
                                "NO SE DISPONE SISTEMA VALIDACION");
}

// A damaged or lost "nroaut.txt" never gives a number again that a queued
// or set-aside record carries: the numbering goes on above the highest, and
// says so. Without such records it starts again, and says why.
TEST_F(AutoResponse, RecordsPutAFloorUnderTheNumbering) {
    struct Case {
        const char* what;
        std::optional<std::string> nroaut;  // nullopt: missing
        bool records;
        const char* expected;
        const char* logged;
    };
    const Case cases[] = {
        {"missing", std::nullopt, true, "G20250000006", "por debajo del numero mas alto"},
        {"empty", "", true, "G20250000006", "por debajo del numero mas alto"},
        {"zero bytes", std::string(3, '\0'), true, "G20250000006",
         "por debajo del numero mas alto"},
        {"garbage", "xyz\n", true, "G20250000006", "por debajo del numero mas alto"},
        {"blank line", "\n", true, "G20250000006", "por debajo del numero mas alto"},
        {"behind the records", "3\n", true, "G20250000006", "por debajo del numero mas alto"},
        {"ahead of the records", "9\n", true, "G20250000010", nullptr},
        {"garbage, no records", "xyz\n", false, "G20250000001", "la numeracion empieza de nuevo"},
        {"missing, no records", std::nullopt, false, "G20250000001",
         "la numeracion empieza de nuevo"},
    };
    LogCapture log(dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink((dir / "nroaut.txt").c_str());
        unlink((dir / "trxautoresp.txt").c_str());
        unlink((dir / "trxautorespinvalid.txt").c_str());
        writeFile(dir / "anio.txt", "2025\n");
        if (c.nroaut) {
            writeFile(dir / "nroaut.txt", *c.nroaut);
        }
        if (c.records) {
            // Numbers 1 to 4 queued, 5 set aside, one of last year higher still.
            std::string queued;
            for (int n = 1; n <= 4; ++n) {
                queued += "|G99=000020|G52=I2025000000" + std::to_string(n) + "|\n";
            }
            queued += "|G99=000020|G52=I20240000099|\n";
            writeFile(dir / "trxautoresp.txt", queued);
            writeFile(dir / "trxautorespinvalid.txt", "|G99=999999|G52=I20250000005|\n");
        }
        const size_t logBefore = log.text().size();
        EXPECT_EQ(answer(1, "03", kMidYear2025), c.expected);
        const std::string logged = log.text().substr(logBefore);
        if (c.logged != nullptr) {
            EXPECT_NE(logged.find(std::string("\tWARNING\tQuelmarin_GenAutoResponse ")),
                      std::string::npos);
            EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
        } else {
            EXPECT_EQ(logged.find("\tWARNING\t"), std::string::npos) << logged;
        }
    }
}

TEST_F(AutoResponse, UnwritableResponseIsQueuedAndItsNumberNotReused) {
    LogCapture log(dir);
    settings.RootPathOut = dir / "missing";
    EXPECT_EQ(answer(1, "01", kMidYear2025), "G20250000001");
    // Queued, but not answered: the caller must not report a response.
    EXPECT_EQ(lastResult, -1);
    EXPECT_TRUE(log.contains("Quelmarin_GenAutoResponse WriteFileOutput"));
    EXPECT_EQ(readFile(dir / "nroaut.txt"), TextLines("1\n"));
    EXPECT_EQ(answer(1, "01", kMidYear2025), "G20250000002");
}

TEST_F(AutoResponse, UnsavableNumberIsNotGivenOut) {
    LogCapture log(dir);
    writeFile(dir / "anio.txt", "2025\n");
    // A directory in its place: nroaut.txt can be neither read nor replaced.
    // The last number given could be any: counting from 0 would repeat it.
    ASSERT_EQ(mkdir((dir / "nroaut.txt").c_str(), 0755), 0);
    EXPECT_EQ(answer(1, "01", kMidYear2025), "");
    ExpectAnsweredWithoutNumber(readFile(dir / "out/receta.xml"),
                                "ERROR AL TRANSMITIR ARCHIVO DE VALIDACION");
    EXPECT_NE(log.text().find("Quelmarin_GenAutoResponse leyendo archivo nroaut.txt"),
              std::string::npos);
    EXPECT_TRUE(log.contains(
        "Quelmarin_GenAutoResponse receta [receta.xml] respondida sin numero de autorizacion"));
}

// A response that cannot be built gives no number out: none is saved, none
// queued (the gateway would hear of a number the pharmacy never got), and
// the request is answered without one.
TEST_F(AutoResponse, AResponseThatCannotBeBuiltGivesNoNumber) {
    LogCapture log(dir);
    writeFile(dir / "anio.txt", "2025\n");
    writeFile(dir / "nroaut.txt", "7\n");
    const std::string code(kResponseTranSize, '9');  // no room for it in F00
    EXPECT_EQ(answer(1, code.c_str(), kMidYear2025), "");
    EXPECT_EQ(readFile(dir / "nroaut.txt"), "7\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "trxautoresp.txt"));
    EXPECT_TRUE(log.contains(
        "Quelmarin_GenAutoResponse receta [receta.xml] respondida sin numero de autorizacion"));
}

// With the request's life in the journal: the number is on record with the
// response that carries it before the response is written, queued once the
// response went out, and never queued when the response reaches the pharmacy
// neither now nor later (here the document it goes into is gone).
TEST_F(AutoResponse, TheRequestsLifeHearsOfItsNumber) {
    ScratchDir work;
    RequestJournal journal;
    ASSERT_EQ(journal.Open(work.path()), 0);
    struct Case {
        const char* what;
        bool document;
        bool queued;
    };
    for (const Case& c : {Case{"written", true, true}, Case{"no document", false, false}}) {
        SCOPED_TRACE(c.what);
        RequestLife life(journal, work.path(), work.path());
        JournalEntry entry;
        entry.id = std::string("id-") + c.what;
        entry.name = "receta.xml";
        ASSERT_EQ(life.Claim(entry), 0);
        ASSERT_EQ(life.Sent(), 0);
        ResponseRecorder outlet(life);
        loadRequest(request, kValidationRequest, "receta.xml");
        request.Outlet = &outlet;
        if (!c.document) {
            request.CurrentDocument.reset();
        }
        const size_t before = readLines(dir / "trxautoresp.txt").size();
        Quelmarin_GenAutoResponse(settings, request, 0, 1, "01", kMidYear2025, &life);
        EXPECT_EQ(readLines(dir / "trxautoresp.txt").size(), before + (c.queued ? 1 : 0));
        EXPECT_EQ(life.NumberOnRecord(), c.document);
        EXPECT_EQ(life.ResponseGoes(), c.document);
        life.End();
    }
    journal.Checkpoint();
    // The written one is settled; the other is listed (no backup copy: the
    // journal keeps it for the next start).
    ASSERT_EQ(journal.OpenRequests(), 1);
    EXPECT_EQ(journal.Unfinished()[0].id, "id-no document");
}

TEST_F(AutoResponse, UnwritableYearFileKeepsCountingInsteadOfRestarting) {
    ASSERT_EQ(mkdir((dir / "anio.txt").c_str(), 0755), 0);
    writeFile(dir / "nroaut.txt", "5\n");
    EXPECT_EQ(answer(1, "03", kMidYear2025), "G20250000006");
    EXPECT_EQ(answer(1, "03", kMidYear2025), "G20250000007");
}

TEST_F(AutoResponse, QueueRecordBytes) {
    struct Case {
        const char* requestTran;
        const char* record;
    };
    const Case cases[] = {
        // The request's own G52 first, the authorization number last.
        {"|G01=15|G52=000123|G99=000020|", "|G01=15|G52=000123|G99=000020|G52=G20250000001|\n"},
        // Line ends inside values become blanks: the record stays one whole
        // line with every field; line ends at the end are dropped.
        {"|G01=15|G16=PE\nREZ|G17=A\r\nB|G99=000010|\r\n",
         "|G01=15|G16=PE REZ|G17=A  B|G99=000010|G52=G20250000002|\n"},
        // An unclosed Tran gets its separator.
        {"|G01=15|G99=000010", "|G01=15|G99=000010|G52=G20250000003|\n"},
        {"", "|G52=G20250000004|\n"},
    };
    std::string expected;
    for (const Case& c : cases) {
        answer(1, "03", kMidYear2025, c.requestTran);
        expected += TextLines(c.record);
        EXPECT_EQ(readFile(dir / "trxautoresp.txt"), expected);
    }
}

TEST_F(AutoResponse, AppendAfterTornLineStartsANewLine) {
    writeFile(dir / "trxautoresp.txt", "|G01=15|G99=000020|G52=G2025000");
    answer(1, "03", kMidYear2025, "|G01=16|G99=000020|");
    EXPECT_EQ(readLines(dir / "trxautoresp.txt").back(), "|G01=16|G99=000020|G52=G20250000001|");
}

TEST_F(AutoResponse, WritesTheResponseFileUnderTheRequestName) {
    settings.FixedWidthResponses = true;
    EXPECT_EQ(answer(1, "03", kMidYear2025), "G20250000001");
    std::string response = readFile(dir / "out/receta.xml");
    EXPECT_NE(response.find("G20250000001"), std::string::npos);
    EXPECT_NE(response.find("NO SE DISPONE SISTEMA VALIDACION"), std::string::npos);
}

// The content of the first Numero inside the first `block` of a response.
std::string numberIn(const std::string& response, const std::string& block) {
    const size_t at = response.find("<" + block + ">");
    const size_t open = response.find("<Numero>", at);
    const size_t close = response.find("</Numero>", open);
    if (at == std::string::npos || open == std::string::npos || close == std::string::npos) {
        return "(none)";
    }
    return response.substr(open + 8, close - open - 8);
}

// The application matches an answer by the prescription and beneficiary
// numbers: the client's own authorization gives them back as the request
// sent them (G04, G08), as the gateway's answer and the error response do,
// whether the response is normalised to fixed widths or not.
TEST_F(AutoResponse, ResponseKeepsThePrescriptionAndBeneficiaryNumbers) {
    struct Case {
        bool fixedWidth;
        const char* form;
        const char* credential;
    };
    const Case cases[] = {{false, "4242", "0000000077"},
                          {true, "00000000000000004242", "0000000077"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixedWidth ? "fixed width" : "as sent");
        settings.FixedWidthResponses = c.fixedWidth;
        ASSERT_NE(answer(1, "01", kMidYear2025, "|G01=15|G08=0000000077|G04=4242|G99=000020|"), "");
        const std::string response = readFile(dir / "out/receta.xml");
        EXPECT_EQ(numberIn(response, "Credencial"), c.credential) << response;
        EXPECT_EQ(numberIn(response, "Formulario"), c.form) << response;
        std::filesystem::remove(dir / "out/receta.xml");
    }
}

TEST(AutoResponseText, TextsAndLettersByCodeAndFlag) {
    struct Case {
        const char* code;
        short flag;
        const char* text;
        const char* number;
    };
    const Case cases[] = {
        {"01", 1, "ERROR AL TRANSMITIR ARCHIVO DE VALIDACION", "G20250000001"},
        {"01", 0, "ERROR NO SE DISPONE DE SERVICIO WEB", "I20250000001"},
        {"03", 1, "NO SE DISPONE SISTEMA VALIDACION", "G20250000001"},
        {"03", 0, "NO SE DISPONE SISTEMA VALIDACION", "I20250000001"},
        {"04", 1, "ERROR EN DATOS CABECERA", "G20250000001"},
        {"05", 1, "ERROR DE USUARIO O PASSWORD", "G20250000001"},
        {"06", 0, "ERROR EN EL FORMATO DE ARCHIVO (XML)", "I20250000001"},
        {"07", 1, "ERROR TIEMPO DE ESPERA AL RECIBIR ARCHIVO DE VALIDACION", "G20250000001"},
        {"07", 0, "ERROR NO SE DISPONE DE SERVICIO WEB", "I20250000001"},
    };
    for (const Case& c : cases) {
        char out[kResponseTranSize] = {};
        ASSERT_EQ(Quelmarin_BuildAutoResponseTran(c.number, c.code, c.flag, kValidationRequest,
                                                  false, out, sizeof out),
                  0);
        EXPECT_EQ(std::string(out), std::string("|F52=") + c.number + "|F51=" + c.text +
                                        "|F50=ND|F00=" + c.code + "|F04=4242|F08=|F99=000021|")
            << c.code << "/" << c.flag;
    }
}

TEST_F(AutoResponse, LetterFollowsTheFlag) {
    EXPECT_EQ(answer(0, "07", kMidYear2025), "I20250000001");
    EXPECT_EQ(answer(1, "07", kMidYear2025), "G20250000002");
}

TEST(AutoResponseTran, F99ByTheRequestsG99) {
    const std::pair<const char*, const char*> cases[] = {
        {"|G99=000020|", "000021"}, {"|G99=000010|", "000031"}, {"|G01=15|", "000031"}};
    for (const auto& [requestTran, f99] : cases) {
        for (bool fixedWidth : {false, true}) {
            char out[kResponseTranSize] = {};
            ASSERT_EQ(Quelmarin_BuildAutoResponseTran("G20250000001", "03", 1, requestTran,
                                                      fixedWidth, out, sizeof out),
                      0);
            char value[16] = {};
            TRX_TranGetField(out, "F99", value, sizeof value);
            EXPECT_STREQ(value, f99) << requestTran << (fixedWidth ? " fixed" : "");
        }
    }
}

// A process that numbers and queues in a loop, killed at random moments,
// leaves readable numbering files, whole queue lines and no number twice.
TEST(AutoResponseCrash, KilledWhileNumberingNeverRepeatsANumber) {
#ifdef _WIN32
    GTEST_SKIP() << "needs fork and SIGKILL to stop a process mid-write";
#else
    TempDir dir;
    ContingencySettings settings;
    settings.WorkingDirectory = dir.path();
    settings.RootPathOut = dir / "missing";  // no response files: numbering and queue only
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delayMs(5, 60);
    // Every call syncs several times: on a slow disk the first rounds may all
    // be killed before a record is queued, so go on until one is.
    for (int round = 0; round < 8 || (readLines(dir / "trxautoresp.txt").empty() && round < 64);
         ++round) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            RequestState request;
            snprintf(request.Tran, sizeof request.Tran, "|G01=%d|G04=4242|G99=000020|", round);
            request.FileName = "receta.xml";
            for (;;) {
                Quelmarin_GenAutoResponse(settings, request, 0, 1, "01", kMidYear2025);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
    }

    std::string stored = readFile(dir / "nroaut.txt");
    ASSERT_FALSE(stored.empty());
    ASSERT_EQ(stored.back(), '\n');
    long last = std::stol(stored);
    std::vector<std::string> queue = readLines(dir / "trxautoresp.txt");
    ASSERT_FALSE(queue.empty());
    std::set<std::string> numbers;
    for (const std::string& line : queue) {
        ASSERT_EQ(line.rfind("|G01=", 0), 0u) << line;
        ASSERT_GE(line.size(), 18u) << line;
        std::string tail = line.substr(line.size() - 18);
        ASSERT_EQ(tail.substr(0, 6), "|G52=G") << line;
        ASSERT_EQ(tail.back(), '|') << line;
        std::string number = tail.substr(5, 12);
        EXPECT_TRUE(numbers.insert(number).second) << "number given twice: " << number;
        EXPECT_LE(std::stol(number.substr(5)), last);
    }
#endif
}

}  // namespace

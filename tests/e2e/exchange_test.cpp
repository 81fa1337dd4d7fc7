// The client program against the gateway simulator, on 127.0.0.1, in
// temporary directories: one request file in, one response file out, and
// everything the gateway sees on the way.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "answer.h"
#include "e2e/client_fixture.h"
#include "e2e/harness.h"
#include "file/file.h"
#include "recovery/request_journal.h"
#include "xml/request_reader.h"
#include "xml/response_writer.h"

namespace e2e {
namespace {

// The request Tran the reader makes of `request` (its G99 first).
std::string ReaderTran(const TempDir& dir, const std::string& request) {
    std::string path = dir.sub("reader-input.xml");
    WriteFile(path, request);
    RequestState state;
    EXPECT_EQ(Quelmarin_ReadFileInput(state, path.c_str()), 0);
    return state.Tran;
}

// The response file the writer makes of `request` and the answer `tran`.
std::string WrittenResponse(const TempDir& dir, const std::string& request,
                            const std::string& tran) {
    std::string in = dir.sub("writer-input.xml");
    std::string out = dir.sub("writer-output.xml");
    WriteFile(in, request);
    RequestState state;
    EXPECT_EQ(Quelmarin_ReadFileInput(state, in.c_str()), 0);
    EXPECT_EQ(Quelmarin_WriteFileOutput(state, out.c_str(), tran.c_str()), 0);
    return ReadFile(out);
}

TEST_F(ClientExchange, ValidationRequestIsAnsweredByTheGateway) {
    Gateway gateway(dir, "approve");
    const std::string request = SampleRequest();
    Start(Args(gateway.address(), DeadAddress(), DeadAddress()));
    DropFile(in + "/receta.xml", request);
    ASSERT_TRUE(WaitForResponse("receta.xml")) << Log();
    StopClient();

    // The reader's Tran with G99 moved last as the gateway's code, then G00.
    std::string read = ReaderTran(dir, request);
    ASSERT_EQ(read.rfind("|G99=290020|", 0), 0u) << read;
    std::string sent = read;
    sent.erase(0, std::string("|G99=290020").size());
    sent += "G99=000020|G00=0|";
    auto packets = gateway.Packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].type, 1);
    EXPECT_EQ(packets[0].tag, "CLI1");
    EXPECT_EQ(packets[0].tran, sent);

    // The gateway's answer with F00, written by the response writer.
    const std::string answer = gateway::BuildAnswerTran(sent, gateway::Scenario::Approve, 1);
    EXPECT_EQ(Response("receta.xml"), WrittenResponse(dir, request, answer + "F00=00|"));
    EXPECT_NE(Response("receta.xml").find("<CodRtaGeneral>00</CodRtaGeneral>"), std::string::npos);

    EXPECT_FALSE(Exists(in + "/receta.xml"));
    EXPECT_EQ(ReadFile(backup + "/receta.xml"), request);
    // No request in flight: the in-flight record is empty.
    EXPECT_EQ(ReadFile(dir.sub("quelmarin.enproceso")), "");
    EXPECT_FALSE(Exists(dir.sub("trxautoresp.txt")));
    EXPECT_TRUE(LogHas("Quelmarin_Process Envio hacia el Gateway:[" + sent + "]"));
    EXPECT_TRUE(LogHas("Quelmarin_Process Recibio del Gateway:[" + answer + "]"));
    EXPECT_TRUE(LogHas("Hubo validacion , entonces se reinicializa timer"));
    std::string console = ReadConsole(dir.sub("client.out"));
    EXPECT_NE(console.find("File name: receta.xml\n\t\tSe tardo "), std::string::npos) << console;
    EXPECT_NE(console.find(" segundos en leer archivo xml\n\t\tSe tardo "), std::string::npos)
        << console;
    EXPECT_NE(Log().find("\tQuelmarin_Process tardo "), std::string::npos);
}

TEST_F(ClientExchange, OtherActionCodeGoesToTheFirstFallbackWhenThePrimaryIsDown) {
    Gateway gateway(dir, "approve");
    Start(Args(DeadAddress(), gateway.address(), DeadAddress()));
    DropFile(in + "/otra.xml", WithActionCode(SampleRequest(), "290030"));
    ASSERT_TRUE(WaitForResponse("otra.xml")) << Log();
    StopClient();

    auto packets = gateway.Packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].type, 3);
    const std::string& tran = packets[0].tran;
    EXPECT_NE(tran.find("|G12=290030|"), std::string::npos) << tran;
    const std::string tail = "|G99=000010|G00=1|";
    ASSERT_GE(tran.size(), tail.size());
    EXPECT_EQ(tran.substr(tran.size() - tail.size()), tail);
    EXPECT_EQ(Count(tran, "G99="), 1u);
    EXPECT_NE(Response("otra.xml").find("<CodRtaGeneral>00</CodRtaGeneral>"), std::string::npos);
}

// Gateways that cannot answer: the client writes its own response, numbered
// "G" when a connectivity host was reachable and "I" when none was, with the
// text of its code ("01" and "07" share one when nothing is reachable; the
// log tells them apart), and queues the request without G00.
TEST_F(ClientExchange, AutomaticResponseWhenTheGatewayCannotAnswer) {
    struct Case {
        const char* name;
        const char* scenario;  // nullptr: all three gateways down
        bool connectivityUp;
        const char* code;
        const char* text;
        const char* logLine;
    };
    const Case cases[] = {
        {"all gateways down", nullptr, false, "01", "ERROR NO SE DISPONE DE SERVICIO WEB",
         "Quelmarin_Process conectandose al gateway en [%s]"},
        {"answer without F52", "no-f52", false, "03", "NO SE DISPONE SISTEMA VALIDACION",
         "Quelmarin_Process no existe campo F52 en el mensaje de respuesta"},
        {"closed without answering", "close", true, "07",
         "ERROR TIEMPO DE ESPERA AL RECIBIR ARCHIVO DE VALIDACION",
         "Quelmarin_Process SOCKET_Receive"},
        {"never answers", "silent", false, "07", "ERROR NO SE DISPONE DE SERVICIO WEB",
         "Quelmarin_Process SOCKET_Receive"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++index;
        std::unique_ptr<Gateway> gateway;
        std::string primary = DeadAddress();
        if (c.scenario != nullptr) {
            gateway = std::make_unique<Gateway>(dir, c.scenario);
            primary = gateway->address();
        }
        std::string second;
        do {
            second = DeadAddress();
        } while (second == primary);
        // The simulator accepts the connectivity test's connection.
        connectivity = c.connectivityUp ? gateway->address() : DeadAddress();
        const std::string name = "auto-" + std::to_string(index) + ".xml";
        const std::string queuePath = dir.sub("trxautoresp.txt");
        size_t queuedBefore = Count(Exists(queuePath) ? ReadFile(queuePath) : "", "\n");

        Start(Args(primary, DeadAddress(), second));
        auto dropped = Clock::now();
        DropFile(in + "/" + name, SampleRequest());
        ASSERT_TRUE(WaitForResponse(name)) << Log();
        auto answered = Clock::now();
        StopClient();

        std::string response = Response(name);
        EXPECT_NE(response.find(c.text), std::string::npos) << response;
        const std::string letter = c.connectivityUp || std::string(c.code) == "03" ? "G" : "I";
        EXPECT_NE(response.find("<NroReferencia>" + letter), std::string::npos) << response;
        char line[256];
        snprintf(line, sizeof line, c.logLine, second.c_str());
        EXPECT_TRUE(LogHas(line)) << Log();

        EXPECT_FALSE(Exists(in + "/" + name));
        EXPECT_TRUE(Exists(backup + "/" + name));
        std::string queue = ReadFile(queuePath);
        EXPECT_EQ(Count(queue, "\n"), queuedBefore + 1);
        EXPECT_EQ(Count(queue, "G00="), 0u) << queue;
        if (std::string(c.scenario == nullptr ? "" : c.scenario) == "silent") {
            // Given up after the 1-second answer time-out, not held.
            EXPECT_LT(answered - dropped, 4s);
            EXPECT_EQ(gateway->Packets().size(), 1u);
        }
        std::filesystem::remove(logPath);
    }
}

// The longest request the client takes is one whose queue record, the
// request with the client's number added, still fits a packet: the gateway
// gets it whole, G00 included. One character more and the file is refused
// like an unreadable one: kept in place, no number given, nothing queued.
TEST_F(ClientExchange, RequestTooLongToDeliverIsRefusedWithoutANumber) {
    Gateway gateway(dir, "approve");
    connectivity = gateway.address();
    Start(Args(gateway.address(), DeadAddress(), DeadAddress()));
    const std::string sample = SampleRequest();
    const size_t sampleLength = ReaderTran(dir, sample).size();
    auto request = [&](size_t tranLength) {
        return Replace(
            sample, "<Apellido>Gomez</Apellido>",
            "<Apellido>Gomez" + std::string(tranLength - sampleLength, 'x') + "</Apellido>");
    };
    // G99 keeps its length when rewritten: the read Tran is the Tran sent.
    ASSERT_EQ(ReaderTran(dir, request(4068)).size(), 4068u);
    DropFile(in + "/largo-4069.xml", request(4069));
    DropFile(in + "/largo-4068.xml", request(4068));
    ASSERT_TRUE(WaitForResponse("largo-4068.xml")) << Log();
    ASSERT_TRUE(WaitForLog("Quelmarin_ReadFileInput transaccion de [" +
                           FILE_JoinPath({in, "largo-4069.xml"}) +
                           "] de 4069 caracteres, el limite es 4068"))
        << Log();
    StopClient();
    EXPECT_NE(Response("largo-4068.xml").find("<NroReferencia>GW"), std::string::npos);
    auto packets = Requests(gateway);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].tran.size(), 4068u + 6);
    EXPECT_TRUE(Exists(in + "/largo-4069.xml"));
    EXPECT_FALSE(Exists(out + "/largo-4069.xml"));
    EXPECT_FALSE(Exists(dir.sub("trxautoresp.txt")));
    EXPECT_FALSE(Exists(dir.sub("nroaut.txt")));
    EXPECT_NE(ReadConsole(dir.sub("client.out"))
                  .find("transaccion demasiado larga en archivo XML (4069 caracteres, limite "
                        "4068)\n"),
              std::string::npos);
}

// An answer that arrives in two TCP segments is still the gateway's answer.
TEST_F(ClientExchange, AnswerInTwoSegmentsIsTheGatewaysAnswer) {
    Gateway gateway(dir, "split");
    Start(Args(gateway.address(), DeadAddress(), DeadAddress()));
    DropFile(in + "/partes.xml", SampleRequest());
    ASSERT_TRUE(WaitForResponse("partes.xml")) << Log();
    StopClient();
    std::string response = Response("partes.xml");
    EXPECT_NE(response.find("<NroReferencia>GW0000000001</NroReferencia>"), std::string::npos)
        << response;
    EXPECT_NE(response.find("<CodRtaGeneral>00</CodRtaGeneral>"), std::string::npos);
    EXPECT_FALSE(Exists(dir.sub("trxautoresp.txt")));
}

// The troquel check counts the request's own codes, one per item: more
// than -c, or more than the two items a packet and a response carry, get the
// client's error response; the gateway is not asked and no number is given.
TEST_F(ClientExchange, TroquelCodesOverTheLimitGetTheErrorResponse) {
    const std::string sample = SampleRequest();
    const std::string lastItem =
        sample.substr(sample.rfind("<Item>"), sample.rfind("</Item>") + 7 - sample.rfind("<Item>"));
    const std::string threeItems =
        Replace(sample, "</DetalleReceta>", lastItem + "\n  </DetalleReceta>");
    struct Case {
        const char* name;
        const std::string& request;
        const char* maxTroqueles;
        bool refused;
    };
    const Case cases[] = {
        {"two items, -c 2", sample, "2", false},      {"two items, -c 1", sample, "1", true},
        {"three items, -c 2", threeItems, "2", true}, {"three items, -c 9", threeItems, "9", true},
        {"any request, -c -1", sample, "-1", true},
    };
    Gateway gateway(dir, "approve");
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "troquel-" + std::to_string(++index) + ".xml";
        Start(Args(gateway.address(), DeadAddress(), DeadAddress(), {"-c", c.maxTroqueles}));
        const size_t before = Requests(gateway).size();
        DropFile(in + "/" + name, c.request);
        ASSERT_TRUE(WaitForResponse(name)) << Log();
        StopClient();
        const std::string response = Response(name);
        EXPECT_EQ(response.find("N\xfamero de Troqueles invalido") != std::string::npos, c.refused)
            << response;
        EXPECT_EQ(Requests(gateway).size(), before + (c.refused ? 0 : 1));
        EXPECT_FALSE(Exists(in + "/" + name));
    }
    EXPECT_TRUE(LogHas("Quelmarin_Process N\xfamero de Troqueles invalido"));
    EXPECT_FALSE(Exists(dir.sub("nroaut.txt")));
    EXPECT_FALSE(Exists(dir.sub("trxautoresp.txt")));
}

// Unreadable files do not hold back the file behind them; they stay in the
// input directory, and are moved aside once unchanged for --set-aside-after.
TEST_F(ClientExchange, UnreadableFilesArePassedOverThenSetAside) {
    Gateway gateway(dir, "approve");
    const std::string setAside = in + "/quelmarin-rechazados";
    std::filesystem::create_directory(setAside);
    WriteFile(setAside + "/a-roto.xml", "an earlier file of the same name");
    WriteFile(in + "/a-roto.xml", "<MensajeADESFA><EncabezadoMensaje>");
    WriteFile(in + "/b-ajeno.xml", "<?xml version=\"1.0\"?><Otro/>");
    WriteFile(in + "/c-bueno.xml", SampleRequest());
    Start(Args(gateway.address(), DeadAddress(), DeadAddress(), {"--set-aside-after", "2"}));
    ASSERT_TRUE(WaitForResponse("c-bueno.xml")) << Log();
    EXPECT_TRUE(Exists(in + "/a-roto.xml"));
    EXPECT_TRUE(Exists(in + "/b-ajeno.xml"));
    EXPECT_FALSE(Exists(out + "/a-roto.xml"));
    EXPECT_TRUE(
        LogHas("Quelmarin_Process ReadFileInput file [" + FILE_JoinPath({in, "a-roto.xml"}) + "]"));

    ASSERT_TRUE(
        WaitFor([&] { return !Exists(in + "/a-roto.xml") && !Exists(in + "/b-ajeno.xml"); }, 10s))
        << Log();
    StopClient();
    EXPECT_EQ(ReadFile(setAside + "/a-roto.xml"), "an earlier file of the same name");
    EXPECT_EQ(ReadFile(setAside + "/a-roto.xml.1"), "<MensajeADESFA><EncabezadoMensaje>");
    EXPECT_EQ(ReadFile(setAside + "/b-ajeno.xml"), "<?xml version=\"1.0\"?><Otro/>");
    EXPECT_NE(
        Log().find("\tWARNING\tQuelmarin_Process archivo [" + FILE_JoinPath({in, "b-ajeno.xml"}) +
                   "] sin procesar por 2 segundos, apartado en [" +
                   FILE_JoinPath({in, "quelmarin-rechazados", "b-ajeno.xml"}) + "]\n"),
        std::string::npos)
        << Log();
    EXPECT_EQ(Requests(gateway).size(), 1u);
    EXPECT_FALSE(Exists(out + "/b-ajeno.xml"));
}

// A file fixed after a failed read is read again and answered.
TEST_F(ClientExchange, FileCompletedAfterAFailedReadIsAnswered) {
    Gateway gateway(dir, "approve");
    const std::string request = SampleRequest();
    WriteFile(in + "/lento.xml", request.substr(0, request.size() / 2));
    Start(Args(gateway.address(), DeadAddress(), DeadAddress()));
    ASSERT_TRUE(WaitForLog("Quelmarin_Process ReadFileInput file [" +
                           FILE_JoinPath({in, "lento.xml"}) + "]"));
    WriteFile(in + "/lento.xml", request);
    ASSERT_TRUE(WaitForResponse("lento.xml")) << Log();
    StopClient();
    EXPECT_EQ(Requests(gateway).size(), 1u);
}

TEST_F(ClientExchange, SecondRequestOfTheSameNameKeepsTheFirstBackup) {
    Gateway gateway(dir, "approve");
    const std::string first = SampleRequest();
    const std::string second = Replace(first, "<IdMsj>000123</IdMsj>", "<IdMsj>000124</IdMsj>");
    WriteFile(backup + "/misma.xml.1", "left by an operator");
    Start(Args(gateway.address(), DeadAddress(), DeadAddress()));
    DropFile(in + "/misma.xml", first);
    ASSERT_TRUE(WaitForResponse("misma.xml")) << Log();
    ASSERT_TRUE(WaitFor([&] { return !Exists(in + "/misma.xml"); }));
    DropFile(in + "/misma.xml", second);
    ASSERT_TRUE(WaitFor([&] { return Requests(gateway).size() == 2; })) << Log();
    ASSERT_TRUE(WaitFor([&] { return !Exists(in + "/misma.xml"); }));
    StopClient();
    EXPECT_EQ(ReadFile(backup + "/misma.xml"), first);
    EXPECT_EQ(ReadFile(backup + "/misma.xml.1"), "left by an operator");
    EXPECT_EQ(ReadFile(backup + "/misma.xml.2"), second);
}

// While the gateway is being waited for, the journal names the request and
// its copy, holds its content and says it was sent; a request a client that
// died left so is reported at start-up, listed by its id.
TEST_F(ClientExchange, InterruptedRequestIsReportedAtStart) {
    Gateway gateway(dir, "silent");
    const std::string marker = dir.sub("quelmarin.enproceso");
    Start(Args(gateway.address(), DeadAddress(), DeadAddress(), {"-R", "30"}));
    DropFile(in + "/colgada.xml", SampleRequest());
    ASSERT_TRUE(WaitFor([&] { return gateway.Packets().size() == 1; })) << Log();
    const std::vector<JournalEntry> entries = Quelmarin_ParseJournal(ReadFile(marker));
    ASSERT_EQ(entries.size(), 1u);
    const JournalEntry& record = entries[0];
    EXPECT_EQ(record.name, "colgada.xml");
    EXPECT_EQ(record.backupPath, FILE_JoinPath({backup, "colgada.xml"}));
    EXPECT_EQ(record.content, SampleRequest());
    EXPECT_TRUE(record.sent);
    EXPECT_FALSE(record.delivered);
    client->Signal(SIGKILL);
    client->Wait(5s);
    EXPECT_FALSE(Exists(in + "/colgada.xml"));
    EXPECT_FALSE(Exists(out + "/colgada.xml"));

    const std::string report =
        "Quelmarin_Main la receta [colgada.xml] quedo interrumpida sin respuesta; copia de "
        "respaldo [" +
        FILE_JoinPath({backup, "colgada.xml"}) + "]";
    Start(Args(gateway.address(), DeadAddress(), DeadAddress()));
    ASSERT_TRUE(WaitForLog(report)) << Log();
    StopClient();
    EXPECT_NE(Log().find("\tWARNING\tQuelmarin_Main la receta [colgada.xml]"), std::string::npos);
    EXPECT_EQ(ReadFile(marker), "");
    const std::string list = dir.sub("quelmarin.interrumpidas");
    const std::string entry =
        "colgada.xml\t" + FILE_JoinPath({backup, "colgada.xml"}) + "\t" + record.id + "\n";
    EXPECT_EQ(ReadFile(list), entry);
}

// With the log off the report still reaches a person, on standard error, and
// the request stays in the list of interrupted requests: a later request of
// the same name is another prescription and settles nothing.
TEST_F(ClientExchange, InterruptedRequestIsKeptAfterANameIsReusedAndReportedWithTheLogOff) {
    const std::string list = dir.sub("quelmarin.interrumpidas");
    const std::string copy = FILE_JoinPath({backup, "colgada.xml"});
    WriteFile(dir.sub("quelmarin.enproceso"), "colgada.xml\n" + copy + "\n");
    WriteFile(list, "otra.xml\t/copias/otra.xml\n");
    Gateway gateway(dir, "approve");
    std::vector<std::string> args = Args(gateway.address(), DeadAddress(), DeadAddress());
    args.resize(args.size() - 2);  // without -l
    ASSERT_EQ(args.back(), "-1");
    Start(args);
    ASSERT_TRUE(WaitFor([&] { return ReadFile(dir.sub("quelmarin.enproceso")).empty(); }));
    EXPECT_NE(ReadConsole(dir.sub("client.out"))
                  .find("Quelmarin_Main la receta [colgada.xml] quedo interrumpida sin respuesta; "
                        "copia de respaldo [" +
                        copy + "]\n"),
              std::string::npos)
        << ReadConsole(dir.sub("client.out"));
    EXPECT_EQ(ReadFile(list), "otra.xml\t/copias/otra.xml\ncolgada.xml\t" + copy + "\n");

    DropFile(in + "/colgada.xml", SampleRequest());
    ASSERT_TRUE(WaitForResponse("colgada.xml"));
    StopClient();
    EXPECT_EQ(ReadFile(list), "otra.xml\t/copias/otra.xml\ncolgada.xml\t" + copy + "\n");
    EXPECT_FALSE(Exists(logPath));
}

// The request file is deleted before its answer is written, so a name whose
// response could not be written or kept under it (a temporary name longer
// than a file name may be) is never taken: left in place, reported, then set aside,
// with no number given. A long name that fits is answered like any other,
// by the gateway's answer, the client's own or its error response.
TEST_F(ClientExchange, LongRequestNamesAreAnsweredOrNeverTaken) {
#ifdef _WIN32
    GTEST_SKIP() << "names of this length exceed MAX_PATH in a temporary directory";
#else
    const std::string sample = SampleRequest();
    const std::string lastItem =
        sample.substr(sample.rfind("<Item>"), sample.rfind("</Item>") + 7 - sample.rfind("<Item>"));
    const std::string threeItems =
        Replace(sample, "</DetalleReceta>", lastItem + "\n  </DetalleReceta>");
    auto nameOf = [](char letter, size_t length) {
        return std::string(length - 4, letter) + ".xml";
    };
    struct Case {
        const char* what;
        std::string name;
        const std::string& request;
        const char* responseText;  // nullptr: never taken
        bool queued;
    };
    const Case cases[] = {
        {"200 characters, gateways down", nameOf('a', 200), sample,
         "ERROR NO SE DISPONE DE SERVICIO WEB", true},
        {"200 characters, three items", nameOf('b', 200), threeItems,
         "N\xfamero de Troqueles invalido", false},
        // Its pending copy's temporary name would be longer than a name may be.
        {"240 characters, gateways down", nameOf('c', 240), sample, nullptr, false},
        {"240 characters, three items", nameOf('d', 240), threeItems, nullptr, false},
    };
    Start(Args(DeadAddress(), DeadAddress(), DeadAddress(), {"--set-aside-after", "1"}));
    for (const Case& c : cases) {
        DropFile(in + "/" + c.name, c.request);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.responseText != nullptr) {
            ASSERT_TRUE(WaitForResponse(c.name)) << Log();
            EXPECT_NE(Response(c.name).find(c.responseText), std::string::npos);
            EXPECT_FALSE(Exists(in + "/" + c.name));
            EXPECT_TRUE(WaitForLog("Quelmarin_Process respuesta grabada en [" +
                                   FILE_JoinPath({out, c.name}) + "]"));
        } else {
            ASSERT_TRUE(
                WaitFor([&] { return Exists(in + "/quelmarin-rechazados/" + c.name); }, 10s))
                << Log();
            EXPECT_FALSE(Exists(out + "/" + c.name));
            EXPECT_NE(
                Log().find("\tERROR\tQuelmarin_Process archivo [" + FILE_JoinPath({in, c.name}) +
                           "] no tomado: su respuesta no cabe en la ruta ["),
                std::string::npos);
            EXPECT_EQ(Log().find("respuesta grabada en [" + FILE_JoinPath({out, c.name})),
                      std::string::npos);
        }
    }
    StopClient();
    // Only the automatic answer carries a number, and only it is queued.
    const std::string queue = ReadFile(dir.sub("trxautoresp.txt"));
    EXPECT_EQ(Count(queue, "\n"), 1u) << queue;
    EXPECT_EQ(ReadFile(dir.sub("nroaut.txt")).substr(0, 2), "1\n");
#endif
}

#ifdef _WIN32
// A Windows path holds at most 259 characters. A request whose own path fits
// while its response's temporary name or its pending copy would not is never
// taken (the gateway's approval would have nowhere to go); a name short
// enough for all of them is answered by the gateway.
TEST_F(ClientExchange, LongWindowsPathsAreAnsweredOrNeverTaken) {
    Gateway gateway(dir, "approve");
    const std::string pendingPrefix =
        FILE_JoinPath({dir.path(), "quelmarin-pendientes", "9999999999-"});
    // ".tmp.<pid>.<n>" comes after the longest of them.
    const size_t fits = 259 - pendingPrefix.size() - 16;
    const size_t tooLong = 259 - (in.size() + 1);  // the request's own path just fits
    ASSERT_GT(fits, 8u);
    ASSERT_GT(tooLong, fits + 16);
    const std::string shortName = std::string(fits - 4, 'a') + ".xml";
    const std::string longName = std::string(tooLong - 4, 'b') + ".xml";
    Start(Args(gateway.address(), DeadAddress(), DeadAddress()));
    // Written under a short name: "<name>.part" would not fit.
    WriteFile(FILE_JoinPath({in, "s.part"}), SampleRequest());
    ASSERT_EQ(
        std::rename(FILE_JoinPath({in, "s.part"}).c_str(), FILE_JoinPath({in, longName}).c_str()),
        0);
    DropFile(FILE_JoinPath({in, shortName}), SampleRequest());
    ASSERT_EQ(FILE_JoinPath({in, longName}).size(), 259u);
    ASSERT_TRUE(Exists(FILE_JoinPath({in, longName})));
    ASSERT_TRUE(WaitForResponse(shortName)) << Log();
    EXPECT_NE(Response(shortName).find("<CodRtaGeneral>00</CodRtaGeneral>"), std::string::npos)
        << Response(shortName);
    ASSERT_TRUE(WaitFor([&] {
        return Log().find("\tERROR\tQuelmarin_Process archivo [" + FILE_JoinPath({in, longName}) +
                          "] no tomado: su respuesta no cabe en la ruta [") != std::string::npos;
    })) << Log();
    StopClient();
    EXPECT_EQ(ReadFile(FILE_JoinPath({in, longName})), SampleRequest());
    EXPECT_FALSE(Exists(FILE_JoinPath({out, longName})));
    EXPECT_EQ(Requests(gateway).size(), 1u);
}
#endif

}  // namespace
}  // namespace e2e

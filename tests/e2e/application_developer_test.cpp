// What a pharmacy application's developer meets: `quelmarin --check` on
// requests written the way applications get them wrong, the WARNING the
// client logs for such a request (sending it unchanged), and the simulator
// judging requests (--strict) and answering each as a scenario file says.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "e2e/client_fixture.h"
#include "e2e/malformed_requests.h"
#include "scratch_dir.h"

namespace e2e {
namespace {

// The shipped example: a request the check has nothing to say about.
std::string CleanRequest() {
    return SampleRequest();
}

// The shipped example of the items rule: the first Item's values that only
// the second Item's travel in.
std::string ItemsRuleRequest() {
    return ReadFile(std::string(QUELMARIN_SOURCE_DIR) + "/examples/request-items-rule.xml");
}

std::string SecondItem(const std::string& request) {
    size_t first = request.find("<Item>");
    size_t second = request.find("<Item>", first + 1);
    size_t end = request.find("</Item>", second) + std::string("</Item>").size();
    return request.substr(second, end - second);
}

std::string WithoutSecondItem(std::string request) {
    std::string item = SecondItem(request);
    return Replace(request, item, "");
}

std::string WithThirdItem(std::string request) {
    std::string item = SecondItem(request);
    return Replace(request, item, item + item);
}

struct CheckRun {
    int status;
    std::string output;
};

CheckRun RunCheck(const TempDir& dir, const std::vector<std::string>& files,
                  const std::vector<std::string>& options = {}) {
    std::vector<std::string> args = {ClientBin(), "--check"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), files.begin(), files.end());
    const std::string output = dir.sub("check.out");
    Process check(args, dir.path(), output, dir.sub("check.err"));
    CheckRun run;
    run.status = check.Wait(10s);
    run.output = ReadFile(output);
    return run;
}

TEST(CheckCommand, ReportsWhatTheMappingChangesWithItsExitStatus) {
    const std::string clean = CleanRequest();
    struct Case {
        const char* name;
        std::string content;
        int status;
        std::vector<std::string> expected;  // in the output
    };
    const Case cases[] = {
        {"clean.xml",
         clean,
         0,
         {"clean.xml: sent to the gateway, 0 findings", "G02=10/03/2024|", "G99=000020|G00=0|",
          "header 00 00 01 DE  00 01  43 4C 49 31", "Not sent: EncabezadoMensaje/SetCaracteres",
          "EncabezadoReceta/Beneficiario/NroDoc", "DetalleReceta/Item[1]/NroItem"}},
        {"natural.xml",
         Replace(Replace(clean, "<FechaReceta>20240310", "<FechaReceta>2024-03-10"),
                 "<ImporteUnitario>308.60", "<ImporteUnitario>1000"),
         1,
         {"G02 EncabezadoReceta/FechaReceta: \"2024-03-10\" is not a date YYYYMMDD: sent as "
          "\"3-/-0/2024\"",
          "G06 DetalleReceta/Item[1]/ImporteUnitario: \"1000\" is not an amount with exactly two "
          "decimals: sent as \"0000000000\"",
          "G02=3-/-0/2024|"}},
        {"one_item.xml",
         WithoutSecondItem(ItemsRuleRequest()),
         0,
         {"one_item.xml: sent to the gateway, 6 findings (0 errors, 6 notes)",
          "  Note: items-rule G31 DetalleReceta/Item[1]/Diagnostico: \"J45.0\" is not sent: G31 "
          "goes out empty with a single Item",
          "G29 DetalleReceta/Item[1]/DosisDiaria", "G30 DetalleReceta/Item[1]/DiasTratamiento"}},
        {"line_break.xml",
         Replace(clean, "<Apellido>Perez<", "<Apellido>Perez\nGarcia\t<"),
         1,
         {"  Error: control-character G22 EncabezadoReceta/Beneficiario/Apellido: holds a line "
          "break, a tab or another control character: each is sent as a blank",
          "|G22=Perez Garcia |"}},
        {"utf8_declared_latin1.xml",
         Replace(Replace(clean, "encoding=\"UTF-8\"", "encoding=\"ISO-8859-1\""), "Perez",
                 "Mu\xc3\xb1oz"),
         1,
         {"  Error: encoding-mismatch EncabezadoReceta/Beneficiario/Apellido: the XML declaration "
          "says ISO-8859-1 but the bytes are UTF-8",
          "G22=Mu\xc3\x83\xc2\xb1oz|"}},
        {"three_items.xml",
         WithThirdItem(clean),
         1,
         {"answered by the client's error response", "3 Items: a request carries at most two",
          "DetalleReceta/Item[3]"}},
        {"latin1_declared.xml",
         Replace(Replace(clean, "encoding=\"UTF-8\"", "encoding=\"ISO-8859-1\""), "Perez",
                 "P\xe9rez"),
         0,
         {"G22=P\xc3\xa9rez|"}},
        {"latin1_undeclared.xml",
         Replace(clean, "Perez", "P\xe9rez"),
         1,
         {"passed over", "characters outside the document's encoding"}},
        {"broken.xml",
         "<MensajeADESFA><EncabezadoMensaje>",
         1,
         {"passed over", "not well-formed XML"}},
        {"missing.xml",
         Replace(Replace(clean, "<NroReferencia>0</NroReferencia>", ""),
                 "<Numero>00012345</Numero>", ""),
         1,
         {"  Error: required G52 EncabezadoMensaje/NroReferencia: required element missing",
          "  Error: required G04 EncabezadoReceta/Formulario/Numero: required element missing"}},
    };
    TempDir dir;
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        WriteFile(dir.sub(each.name), each.content);
        CheckRun run = RunCheck(dir, {each.name}, {"-n", "CLI1"});
        EXPECT_EQ(run.status, each.status) << run.output;
        for (const std::string& text : each.expected) {
            EXPECT_NE(run.output.find(text), std::string::npos) << text << "\n" << run.output;
        }
    }
    // Notes count with --strict.
    EXPECT_EQ(RunCheck(dir, {"one_item.xml"}, {"--strict"}).status, 1);
    EXPECT_EQ(RunCheck(dir, {"clean.xml"}, {"--strict"}).status, 0);
    // Several files: the worst status; a file that cannot be read is 2.
    EXPECT_EQ(RunCheck(dir, {"clean.xml", "natural.xml"}).status, 1);
    CheckRun unreadable = RunCheck(dir, {"clean.xml", "absent.xml"}, {"--json"});
    EXPECT_EQ(unreadable.status, 2);
    EXPECT_NE(unreadable.output.find("{\"files\":[{\"file\":\"clean.xml\",\"outcome\":\"sent\""),
              std::string::npos)
        << unreadable.output;
    EXPECT_NE(unreadable.output.find("{\"file\":\"absent.xml\",\"outcome\":\"unreadable\""),
              std::string::npos);
    // -c: more troquel codes than allowed.
    CheckRun strictCount = RunCheck(dir, {"clean.xml"}, {"-c", "1"});
    EXPECT_EQ(strictCount.status, 1);
    EXPECT_NE(strictCount.output.find("  Error: too-many-troqueles G06 DetalleReceta/Item: more "
                                      "troquel codes than -c allows (1)"),
              std::string::npos)
        << strictCount.output;
    // Nothing written beside the files.
    EXPECT_FALSE(Exists(dir.sub("trxautoresp.txt")));
}

// The value of the first field `name` of a Tran or queue record.
std::string TranField(const std::string& tran, const std::string& name) {
    const std::string key = "|" + name + "=";
    const size_t at = tran.find(key);
    if (at == std::string::npos) {
        return "(none)";
    }
    const size_t start = at + key.size();
    return tran.substr(start, tran.find('|', start) - start);
}

// The JSON object --check --json gives of `file`.
std::string FileReport(const std::string& json, const std::string& file) {
    const size_t at = json.find("{\"file\":\"" + file + "\"");
    if (at == std::string::npos) {
        return "";
    }
    return json.substr(at, json.find("{\"file\":", at + 1) - at);
}

// Every malformed value of the shared table is an error finding of --check
// naming its element, with the table's code; the shipped example passes, and
// the example of the items rule has notes only (errors with --strict).
TEST(CheckCommand, EveryMalformedValueIsAnErrorNamingItsElement) {
    TempDir dir;
    std::vector<std::string> files;
    for (const MalformedValue& value : MalformedValues()) {
        WriteFile(dir.sub(value.name), MalformedRequest(value));
        files.push_back(value.name);
    }
    const CheckRun run = RunCheck(dir, files, {"--json"});
    EXPECT_EQ(run.status, 1);
    for (const MalformedValue& value : MalformedValues()) {
        SCOPED_TRACE(value.name);
        const std::string report = FileReport(run.output, value.name);
        ASSERT_FALSE(report.empty()) << run.output;
        const std::string finding =
            std::string("{\"code\":\"") + value.code + "\",\"severity\":\"error\",\"field\":\"";
        const size_t at = report.find(finding);
        ASSERT_NE(at, std::string::npos) << report;
        EXPECT_NE(report.find(std::string("\",\"element\":\"") + value.element + "\",", at),
                  std::string::npos)
            << report;
        EXPECT_EQ(report.find("\"errors\":0,"), std::string::npos) << report;
    }

    const std::string examples = std::string(QUELMARIN_SOURCE_DIR) + "/examples/";
    const CheckRun shipped = RunCheck(dir, {examples + "request.xml"});
    EXPECT_EQ(shipped.status, 0) << shipped.output;
    EXPECT_NE(shipped.output.find(TextLines("request.xml: sent to the gateway, 0 findings\n")),
              std::string::npos)
        << shipped.output;
    const CheckRun itemsRule = RunCheck(dir, {examples + "request-items-rule.xml"});
    EXPECT_EQ(itemsRule.status, 0) << itemsRule.output;
    EXPECT_NE(
        itemsRule.output.find(TextLines("sent to the gateway, 6 findings (0 errors, 6 notes)\n")),
        std::string::npos)
        << itemsRule.output;
    EXPECT_EQ(RunCheck(dir, {examples + "request-items-rule.xml"}, {"--strict"}).status, 1);
}

// The simulator judging requests: --strict rejects the natural date, naming
// the field, and the scenario file picks the outcome of another request by
// its reference; the client logs the findings and sends the request unchanged.
class JudgingSimulator : public ClientExchange {};

TEST_F(JudgingSimulator, StrictRejectsMalformedFieldsAndRulesChooseOutcomes) {
    WriteFile(dir.sub("outcomes.txt"),
              "# reference 777 gets a partial answer, 888 a rejection NF\n"
              "G52=777 partial\n"
              "G52=888 reject NF\n");
    Gateway gateway(dir, "approve", {"--strict", "--scenario-file", dir.sub("outcomes.txt")});
    Start(Args(gateway.address(), DeadAddress(), DeadAddress()));
    const std::string clean = CleanRequest();
    DropFile(in + "/natural.xml",
             Replace(clean, "<FechaReceta>20240310", "<FechaReceta>2024-03-10"));
    ASSERT_TRUE(WaitForResponse("natural.xml")) << Log();
    DropFile(in + "/partial.xml", Replace(clean, "<NroReferencia>0<", "<NroReferencia>777<"));
    ASSERT_TRUE(WaitForResponse("partial.xml")) << Log();
    DropFile(in + "/rejected.xml", Replace(clean, "<NroReferencia>0<", "<NroReferencia>888<"));
    ASSERT_TRUE(WaitForResponse("rejected.xml")) << Log();
    DropFile(in + "/approved.xml", clean);
    ASSERT_TRUE(WaitForResponse("approved.xml")) << Log();
    StopClient();

    const std::string natural = Response("natural.xml");
    EXPECT_NE(natural.find("<CodRtaGeneral>01</CodRtaGeneral>"), std::string::npos) << natural;
    EXPECT_NE(natural.find("<Descripcion>CAMPO G02 INVALIDO (FechaReceta)</Descripcion>"),
              std::string::npos)
        << natural;
    EXPECT_NE(Response("partial.xml").find("<MensajeRta>RECHAZADO</MensajeRta>"),
              std::string::npos);
    EXPECT_NE(Response("partial.xml").find("<MensajeRta>ACEPTADO</MensajeRta>"), std::string::npos);
    EXPECT_NE(Response("rejected.xml").find("<CodRtaGeneral>01</CodRtaGeneral>"),
              std::string::npos);
    EXPECT_NE(Response("approved.xml").find("<Descripcion>Transaccion Correcta</Descripcion>"),
              std::string::npos);

    // One WARNING for the natural date, none for the clean requests; the
    // gateway got the date as the mapping makes it.
    const std::string log = Log();
    EXPECT_EQ(Count(log, "con observaciones"), 1u) << log;
    const size_t warning = log.find(
        "natural.xml] con observaciones (se envia igual; quelmarin --check las "
        "detalla): bad-date G02 EncabezadoReceta/FechaReceta: \"2024-03-10\" is not a date "
        "YYYYMMDD: sent as \"3-/-0/2024\"\n");
    ASSERT_NE(warning, std::string::npos) << log;
    const size_t lineStart = log.rfind('\n', warning) + 1;
    EXPECT_NE(
        log.substr(lineStart, warning - lineStart).find("\tWARNING\tQuelmarin_Process archivo ["),
        std::string::npos);
    std::vector<Gateway::Packet> sent = Requests(gateway);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_NE(sent[0].tran.find("|G02=3-/-0/2024|"), std::string::npos);
}

// The same table through the client and the strict simulator: every value
// --check flags is rejected, the simulator naming its element, and the
// client's WARNING names it with its code; the shipped example is approved.
TEST_F(JudgingSimulator, StrictRejectsEveryMalformedValueTheCheckFlags) {
    Gateway gateway(dir, "approve", {"--strict"});
    Start(Args(gateway.address(), DeadAddress(), DeadAddress()));
    DropFile(in + "/shipped.xml", SampleRequest());
    for (const MalformedValue& value : MalformedValues()) {
        DropFile(in + "/" + value.name, MalformedRequest(value));
    }
    auto answered = [&](const std::string& name) {
        return Exists(out + "/" + name) &&
               ReadFile(out + "/" + name).find("</MensajeADESFA>") != std::string::npos;
    };
    ASSERT_TRUE(WaitFor(
        [&] {
            return answered("shipped.xml") &&
                   std::all_of(MalformedValues().begin(), MalformedValues().end(),
                               [&](const MalformedValue& value) { return answered(value.name); });
        },
        60s))
        << Log();
    StopClient();
    EXPECT_NE(Response("shipped.xml").find("<Descripcion>Transaccion Correcta</Descripcion>"),
              std::string::npos);
    const std::string log = Log();
    for (const MalformedValue& value : MalformedValues()) {
        SCOPED_TRACE(value.name);
        const std::string response = Response(value.name);
        EXPECT_NE(response.find("<CodRtaGeneral>01</CodRtaGeneral>"), std::string::npos);
        const size_t text = response.find("<Descripcion>CAMPO G");
        ASSERT_NE(text, std::string::npos) << response;
        EXPECT_EQ(
            response.find(std::string(" INVALIDO (") + value.strictNames + ")</Descripcion>", text),
            response.find(" INVALIDO (", text))
            << response.substr(text, 80);
        const size_t warning = log.find(value.name + std::string("] con observaciones"));
        ASSERT_NE(warning, std::string::npos);
        const std::string line = log.substr(warning, log.find('\n', warning) - warning);
        EXPECT_NE(line.find(std::string(": ") + value.code + " "), std::string::npos) << line;
        EXPECT_NE(line.find(std::string(" ") + value.element + ": "), std::string::npos) << line;
    }
}

// A line break or a tab inside a value goes as a blank, the same in the
// packet sent at once and in the queue record forwarded later, and the
// WARNING names it.
TEST_F(JudgingSimulator, ControlCharactersGoAsBlanksLiveAndFromTheQueue) {
    WriteFile(dir.sub("outcomes.txt"), "G52=999 close\n");
    Gateway gateway(dir, "approve", {"--scenario-file", dir.sub("outcomes.txt")});
    Start(Args(gateway.address(), DeadAddress(), DeadAddress()));
    const std::string request =
        Replace(SampleRequest(), "<Apellido>Perez<", "<Apellido>Perez\r\nGarcia\t&#13;<");
    DropFile(in + "/live.xml", request);
    ASSERT_TRUE(WaitForResponse("live.xml")) << Log();
    DropFile(in + "/queued.xml", Replace(request, "<NroReferencia>0<", "<NroReferencia>999<"));
    ASSERT_TRUE(WaitForResponse("queued.xml")) << Log();
    ASSERT_TRUE(WaitFor([&] { return Exists(dir.sub("trxautoresp.txt")); })) << Log();
    StopClient();

    const std::vector<Gateway::Packet> sent = Requests(gateway);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(TranField(sent[0].tran, "G22"), "Perez Garcia  ");
    EXPECT_EQ(TranField(sent[1].tran, "G22"), "Perez Garcia  ");
    const std::string queue = ReadFile(dir.sub("trxautoresp.txt"));
    EXPECT_EQ(Count(queue, "\n"), 1u) << queue;
    EXPECT_EQ(TranField(queue, "G22"), "Perez Garcia  ");
    // The record is the packet's Tran with the client's number.
    EXPECT_EQ(queue.rfind(sent[1].tran.substr(0, sent[1].tran.find("|G00=")), 0), 0u) << queue;
    EXPECT_EQ(Count(Log(), "control-character G22 EncabezadoReceta/Beneficiario/Apellido"), 2u)
        << Log();
}

// The request's own reference, echoed first in its response.
std::string OwnReference(const std::string& response) {
    return TranField(Replace(Replace(response, "<NroReferencia>", "|R="), "</NroReferencia>", "|"),
                     "R");
}

// Applications that name requests after their terminal (CAJA1.xml) drop the
// next one once the client has taken the last. A response the application
// has not taken yet is neither replaced nor passed for the new one: the new
// ones wait in quelmarin-pendientes, in order (WARNING, --status), and each
// arrives once the application has taken the one before; each tells itself
// apart by the request's own NroReferencia, echoed.
TEST_F(ClientExchange, AResponseTheApplicationHasNotTakenIsNeverReplaced) {
    Gateway gateway(dir, "approve");
    Start(Args(gateway.address(), DeadAddress(), DeadAddress()));
    const std::string request = in + "/CAJA1.xml";
    const std::string response = out + "/CAJA1.xml";
    auto reference = [](int n) {
        return Replace(SampleRequest(), "<NroReferencia>0<",
                       "<NroReferencia>" + std::to_string(n) + "<");
    };
    DropFile(request, reference(101));
    ASSERT_TRUE(WaitForResponse("CAJA1.xml")) << Log();
    const std::string first = Response("CAJA1.xml");
    EXPECT_EQ(OwnReference(first), "101");
    for (int n : {102, 103}) {
        DropFile(request, reference(n));
        ASSERT_TRUE(WaitFor([&] { return !Exists(request); })) << Log();
    }
    ASSERT_TRUE(WaitFor([&] { return Count(Log(), "guardada en pendientes") == 2; })) << Log();
    EXPECT_EQ(Count(Log(), "la aplicacion aun no tomo la respuesta anterior de ese nombre"), 1u)
        << Log();
    EXPECT_EQ(Requests(gateway).size(), 3u);
    EXPECT_EQ(Response("CAJA1.xml"), first);

    Process status({ClientBin(), "--status", "--workdir", dir.path(), "-r", in, "-o", out},
                   dir.path(), dir.sub("status.out"));
    EXPECT_EQ(status.Wait(10s), 1);
    const std::string report = ReadFile(dir.sub("status.out"));
    EXPECT_NE(report.find(TextLines("Waiting for the application to take the response it has not "
                                    "read: CAJA1.xml\n")),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("  - 2 responses wait for the application to take an older response "
                          "of the same name from "),
              std::string::npos)
        << report;
    EXPECT_EQ(Response("CAJA1.xml"), first);

    // The application takes each answer in turn: the next one follows.
    std::vector<std::string> references = {"101"};
    for (const char* expected : {"102", "103"}) {
        SCOPED_TRACE(expected);
        std::remove(response.c_str());
        ASSERT_TRUE(WaitForResponse("CAJA1.xml")) << Log();
        const std::string next = Response("CAJA1.xml");
        EXPECT_EQ(OwnReference(next), expected);
        EXPECT_NE(next.find("<Descripcion>Transaccion Correcta</Descripcion>"), std::string::npos);
        references.push_back(OwnReference(next));
    }
    StopClient();
    EXPECT_EQ(references, (std::vector<std::string>{"101", "102", "103"}));
    EXPECT_TRUE(ListDir(dir.sub("quelmarin-pendientes")).empty());
}

#ifndef _WIN32
// A request saved by another user with mode 0600: the client (here: the
// status, run as an unprivileged user as a client would be) cannot read it,
// and once it has stayed so longer than --set-aside-after a person is asked.
TEST(StatusCommand, ListsRequestFilesItCannotReadAfterTheSetAsideTime) {
    if (geteuid() == 0 && system("setpriv --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "needs setpriv to run the status as another user";
    }
    TempDir dir;
    const std::string work = dir.sub("work", true);
    const std::string input = dir.sub("in", true);
    for (const std::string& path : {dir.path(), work, input}) {
        ASSERT_EQ(chmod(path.c_str(), 0777), 0);
    }
    WriteFile(input + "/old.xml", SampleRequest());
    WriteFile(input + "/new.xml", SampleRequest());
    WriteFile(input + "/readable.xml", SampleRequest());
    ASSERT_EQ(chmod((input + "/old.xml").c_str(), 0600), 0);
    ASSERT_EQ(chmod((input + "/new.xml").c_str(), 0600), 0);
    ASSERT_EQ(chmod((input + "/readable.xml").c_str(), 0644), 0);
    // Older than the set-aside time, younger than the two minutes after which
    // requests waiting with no client running make the client "down" (exit 2).
    struct timeval old[2] = {{time(nullptr) - 90, 0}, {time(nullptr) - 90, 0}};
    ASSERT_EQ(utimes((input + "/old.xml").c_str(), old), 0);
    ASSERT_EQ(utimes((input + "/readable.xml").c_str(), old), 0);

    std::vector<std::string> args;
    if (geteuid() == 0) {
        args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    for (const std::string& arg :
         {std::string(ClientBin()), std::string("--status"), std::string("--workdir"), work,
          std::string("-r"), input, std::string("--set-aside-after"), std::string("60")}) {
        args.push_back(arg);
    }
    Process status(args, dir.path(), dir.sub("status.out"));
    EXPECT_EQ(status.Wait(10s), 1);
    const std::string report = ReadFile(dir.sub("status.out"));
    EXPECT_NE(report.find("Unreadable request files in "), std::string::npos) << report;
    EXPECT_NE(report.find("(never answered while so): old.xml\n"), std::string::npos) << report;
    EXPECT_NE(report.find("1 unreadable request file (permissions?): never answered while so"),
              std::string::npos)
        << report;
}
#endif

}  // namespace
}  // namespace e2e

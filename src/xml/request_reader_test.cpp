/*
 * Checks request reading end to end: a sample or temporary XML file goes through the reader, and
 * the resulting Tran, item quantities, kept document, console text and log lines are compared with
 * exact expected values. The accepted samples and the failure cases run through both overloads, by
 * path and by content, since the two must agree. Expected Trans are joined from shared parts, so a
 * change in field order or zero filling shows up in several cases at once. The length test pads a
 * surname until the Tran stands exactly at the limit, then frames it with the real packet builder.
 */
#include "xml/request_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <utility>

#include "log/log.h"
#include "log/log_capture_test.h"
#include "trx/packet.h"
#include "xml/xml_test_support.h"

namespace {

using xmltest::Fixture;

// Each shared part starts with "|" and ends without one, so the part that follows supplies the
// separator. The last literal of an expected Tran must therefore end in "|" itself.
const std::string kMessageHeader =
    "|G99=290020|G52=0|G12=290020|G66=000123|G13=20240315|G14=0001|G15=FARMASIS|G201=080|G01=1234";
// G02 is expected as day/month/year with slashes, while G24 keeps its eight digits. G31 stands
// here and again among the fields after G06, so a Tran with both header and body carries it twice.
const std::string kPrescriptionHeader =
    "|G02=10/03/2024|G31=J45|G16=Gomez|G17=Laura|G09=N|G18=B|G10=123456|G19=M|G20=DNI|G22=Perez"
    "|G23=Juan|G24=19800521|G25=00|G03=15|G07=0000004567|G08=0000004567|G32=A|G11=5"
    "|G04=00012345|G27=20123456";
// Item 1 and item 2 of two_items.xml, treatment "P" (flag S).
const std::string kRecord1 = "007791234567890002000123456704000000123450000030860SS";
// Split by width: barcode 007790987654321, quantity 001, troquel 0007654321, coverage 100, amounts
// 0000000500 and 0000005000 (5.00 would give the first once its point is dropped), then N for not
// generic and S for the treatment.
const std::string kRecord2 = "007790987654321001000765432110000000050000000005000NS";
// The six fields filled from the second item onwards. They need a second Item in the document.
const std::string kWalkedFromItem2 = "|G45=PRE2|G28=1|G31=I10|G29=1|G30=60|G54=A2";
// With a single item the same six fields are still added, each with an empty value; leaving them
// out would change the expected Tran.
const std::string kWalkedEmpty = "|G45=|G28=|G31=|G29=|G30=|G54=";

struct TranCase {
    const char* fixture;
    std::string tran;
};

// The whole Tran is compared, not single fields, so a missing, extra or misplaced field fails as
// surely as a wrong value.
TEST(RequestReader, EachFixtureGivesItsExactTran) {
    // Two records here need care. In absent_elements.xml only the quantity 003 and the coverage
    // 040 are not filler, and the record still has 53 characters. In long_values.xml the
    // 17-character barcode and the 5-character quantity each exceed their width by two, so the
    // record has 57 characters and everything after the barcode shifts. The substr(0, 52) calls
    // drop the last flag, the treatment, so that "N" can take its place.
    const TranCase cases[] = {
        {"two_items.xml", kMessageHeader + kPrescriptionHeader + "|G41=AUT001|G05=040|G06=" +
                              kRecord1 + kRecord2 + kWalkedFromItem2 + "|G21=3|"},
        // Without whitespace between elements the items are found all the same.
        {"compact.xml", kMessageHeader + kPrescriptionHeader + "|G41=AUT001|G05=040|G06=" +
                            kRecord1 + kRecord2 + kWalkedFromItem2 + "|G21=3|"},
        {"one_item.xml", kMessageHeader + kPrescriptionHeader +
                             "|G41=AUT001|G05=040|G06=" + kRecord1 + kWalkedEmpty + "|G21=2|"},
        // No EncabezadoReceta: from G01 straight to G41, treatment flag N.
        {"no_prescription_header.xml",
         kMessageHeader + "|G41=AUT001|G05=040|G06=" + kRecord1.substr(0, 52) + "N" +
             kRecord2.substr(0, 52) + "N" + kWalkedFromItem2 + "|G21=3|"},
        {"no_message_header.xml",
         kPrescriptionHeader + "|G41=AUT001|G05=040|G06=" + kRecord1 + kWalkedEmpty + "|G21=2|"},
        {"absent_elements.xml",
         "|G99=290020|G52=|G12=290020|G66=|G13=|G14=|G15=|G201=080|G01="
         "|G02=00/00/0000|G31=|G16=|G17=|G09=|G18=|G10=|G19=|G20=|G22=|G23=|G24=|G25=|G03="
         "|G07=0000000000|G08=0000000000|G32=A|G11=|G04=00000000000000|G27="
         "|G41=|G05=040|G06=000000000000000003000000000004000000000000000000000NN" +
             kWalkedEmpty + "|G21=3|"},
        // Values longer than their fields are carried whole.
        {"long_values.xml",
         kMessageHeader + "|G02=10/03/2024|G31=J45|G16=" +
             [] {
                 // 120 times five letters: a value of 600 characters.
                 std::string s;
                 for (int i = 0; i < 120; ++i)
                     s += "Gomez";
                 return s;
             }() +
             "|G17=Laura|G09=N|G18=B|G10=123456|G19=M|G20=DNI|G22=Perez|G23=Juan|G24=19800521"
             "|G25=00|G03=15|G07=" +
             std::string(60, '9') + "|G08=" + std::string(60, '9') +
             "|G32=A|G11=5|G04=00012345|G27=20123456|G41=AUT001|G05=040"
             "|G06=7791234567890123412345000123456704000000123450000030860SS" +
             kWalkedEmpty + "|G21=12345|"},
        // Element texts reach the Tran as UTF-8, whatever the file's encoding.
        {"latin1.xml",
         "|G99=290020|G52=|G12=290020|G66=|G13=|G14=|G15=|G201=080|G01=1234"
         "|G02=00/00/0000|G31=|G16=Mu\xc3\xb1oz|G17=Ra\xc3\xbal|G09=|G18=|G10=|G19=|G20=|G22="
         "|G23=|G24=|G25=|G03=|G07=0000004567|G08=0000004567|G32=|G11=|G04=00000000000000|G27="
         "|G41=|G05=000|G06=007791234567890001000123456700000000000000000000000NN" +
             kWalkedEmpty + "|G21=1|"},
    };
    for (const auto& c : cases) {
        RequestState request;
        ASSERT_EQ(Quelmarin_ReadFileInput(request, Fixture(c.fixture).c_str()), 0) << c.fixture;
        EXPECT_EQ(std::string(request.Tran), c.tran) << c.fixture;
        EXPECT_NE(request.CurrentDocument, nullptr) << c.fixture;
        // The same from the content read beforehand, as the exchange reads it.
        RequestState fromContent;
        const std::string path = Fixture(c.fixture);
        ASSERT_EQ(Quelmarin_ReadFileInput(fromContent, path.c_str(), xmltest::ReadBytes(path)), 0);
        EXPECT_EQ(std::string(fromContent.Tran), c.tran) << c.fixture;
        EXPECT_NE(fromContent.CurrentDocument, nullptr) << c.fixture;
    }

    // The same request in two encodings must give the same bytes, because libxml2 holds element
    // text as UTF-8 after parsing.
    RequestState latin, utf8;
    ASSERT_EQ(Quelmarin_ReadFileInput(latin, Fixture("latin1.xml").c_str()), 0);
    ASSERT_EQ(Quelmarin_ReadFileInput(utf8, Fixture("utf8.xml").c_str()), 0);
    EXPECT_STREQ(latin.Tran, utf8.Tran);
}

TEST(RequestReader, KeepsQuantitiesAndReplacesThePreviousRequest) {
    // One state serves both reads on purpose: what the first leaves behind is what the second must
    // replace.
    RequestState request;
    ASSERT_EQ(Quelmarin_ReadFileInput(request, Fixture("two_items.xml").c_str()), 0);
    EXPECT_EQ(request.ItemQuantities[0], "2");
    EXPECT_EQ(request.ItemQuantities[1], "1");
    // Kept only as an address to compare. The next successful read frees this document, so it must
    // not be dereferenced after that.
    xmlDoc* first = request.CurrentDocument.get();

    // A one-item request leaves no quantity of the previous second item.
    ASSERT_EQ(Quelmarin_ReadFileInput(request, Fixture("long_values.xml").c_str()), 0);
    // The addresses must differ: the new document is parsed while the old one is still held, so it
    // cannot reuse the old one's memory.
    EXPECT_NE(request.CurrentDocument.get(), first);
    // The quantity is kept as the text of the element, so five digits survive although the record
    // gives it three positions.
    EXPECT_EQ(request.ItemQuantities[0], "12345");
    EXPECT_EQ(request.ItemQuantities[1], "");
}

// Items are the first two Item elements; a third one, and elements other
// than Item inside DetalleReceta, change nothing.
TEST(RequestReader, ThirdItemAndOtherElementsAreNotItems) {
    xmltest::TempDir dir;
    std::string path = dir / "three.xml";
    // There is no EncabezadoReceta, so the treatment flag is N. The second quantity, " 3x", is
    // already three characters wide and goes into the record as it is, yet it counts as 3 in the
    // total.
    std::string body =
        "<MensajeADESFA><DetalleReceta><Nota>x</Nota>"
        "<Item><CodBarras>1</CodBarras><CantidadSolicitada>2</CantidadSolicitada></Item>"
        "<!-- comment --><Item><CodBarras>2</CodBarras><CantidadSolicitada> 3x"
        "</CantidadSolicitada></Item>"
        "<Item><CodBarras>3</CodBarras><CantidadSolicitada>4</CantidadSolicitada>"
        "<CodAccion>C3</CodAccion></Item></DetalleReceta></MensajeADESFA>";
    { std::ofstream(path) << body; }
    RequestState request;
    ASSERT_EQ(Quelmarin_ReadFileInput(request, path.c_str()), 0);
    std::string tran = request.Tran;
    EXPECT_NE(tran.find("|G06=000000000000001002000000000000000000000000000000000NN"
                        "000000000000002 3x000000000000000000000000000000000NN|"),
              std::string::npos)
        << tran;
    // The walk for G45..G54 runs from the second item on: the third's CodAccion.
    EXPECT_NE(tran.find("|G54=C3|G21=5|"), std::string::npos) << tran;
}

struct FailureCase {
    const char* label;
    std::string content;  // empty: the file does not exist
    // Compared with the whole of standard error, so the line feed counts: the wrong-root message
    // has none.
    const char* message;
};

// The two kinds of failure leave different states. A file that cannot be parsed returns before the
// old request is forgotten, so its Tran stays; the later refusals clear it. Neither keeps a
// document.
TEST(RequestReader, FailuresReportAndLeaveNoDocument) {
    xmltest::TempDir dir;
    std::string tooLong = xmltest::ReadBytes(Fixture("too_long.xml"));
    const FailureCase cases[] = {
        {"missing file", "", "no se pudo abrir archivo XML\n"},
        {"not well-formed", "<MensajeADESFA><A></MensajeADESFA>", "no se pudo abrir archivo XML\n"},
        {"wrong root", "<Otro><A>1</A></Otro>",
         "documento de tipo erroneo la raiz no es MensajeADESFA"},
        {"too long for a packet", tooLong,
         "transaccion demasiado larga en archivo XML (4895 caracteres, limite 4068)\n"},
        {"separator in a value",
         "<MensajeADESFA><EncabezadoReceta><Beneficiario><Apellido>Perez|G99=290020"
         "</Apellido></Beneficiario></EncabezadoReceta></MensajeADESFA>",
         "caracter '|' no permitido en archivo XML (campo G22)\n"},
    };
    for (const auto& c : cases) {
        // Each case has a file name of its own, so the missing file cannot be found under a name
        // an earlier case wrote.
        std::string path = dir / (std::string(c.label) + ".xml");
        if (!c.content.empty()) {
            std::ofstream(path) << c.content;
        }
        RequestState request;
        // A good read first, so that there is a document to lose; on a fresh state the null check
        // below would prove nothing.
        ASSERT_EQ(Quelmarin_ReadFileInput(request, Fixture("one_item.xml").c_str()), 0);
        // A marker no read produces, which tells an untouched Tran from a cleared or rebuilt one.
        strcpy(request.Tran, "|G01=stale|");
        testing::internal::CaptureStderr();
        EXPECT_EQ(Quelmarin_ReadFileInput(request, path.c_str()), -1) << c.label;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.label;
        EXPECT_EQ(request.CurrentDocument, nullptr) << c.label;
        // rfind with position 0 tests for a prefix: only the parse failures start with these
        // words.
        if (std::string(c.message).rfind("no se pudo", 0) == 0) {
            EXPECT_STREQ(request.Tran, "|G01=stale|") << c.label;  // untouched
        } else {
            EXPECT_STREQ(request.Tran, "") << c.label;  // cleared
        }
        // The same from the content read beforehand.
        RequestState fromContent;
        testing::internal::CaptureStderr();
        // For the missing file the content is empty, which gives no document either, so the same
        // message is expected.
        EXPECT_EQ(Quelmarin_ReadFileInput(fromContent, path.c_str(), c.content), -1) << c.label;
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  c.content.empty() ? "no se pudo abrir archivo XML\n" : c.message)
            << c.label;
        EXPECT_EQ(fromContent.CurrentDocument, nullptr) << c.label;
    }
}

// The log says why a file could not be read, on one line: an empty file
// (no parser message at all) and a broken one (a message ending in a line
// feed) alike.
TEST(RequestReader, AnUnreadableFileIsLoggedWithItsReasonOnOneLine) {
    LogCapture log;
    for (const std::string content : {"", "<MensajeADESFA><A></MensajeADESFA>"}) {
        RequestState request;
        testing::internal::CaptureStderr();
        EXPECT_EQ(Quelmarin_ReadFileInput(request, "r.xml", content), -1);
        testing::internal::GetCapturedStderr();
        const std::string prefix = "ERROR\tQuelmarin_ReadFileInput no se pudo abrir [r.xml]: ";
        bool found = false;
        for (const std::string& line : log.Take()) {
            // A line feed left in the parser's message would split the record, and the remainder
            // would show up as an empty line or one starting with a tab.
            EXPECT_FALSE(line.empty() || line.rfind("\t", 0) == 0) << "a line broken in two";
            if (line.rfind(prefix, 0) == 0) {
                found = true;
                EXPECT_GT(line.size(), prefix.size()) << "no reason for [" << content << "]";
            }
        }
        EXPECT_TRUE(found) << content;
    }
}

// The Tran of a request the reader accepts fits one packet in both places
// it is framed: as the exchange sends it (G99 rewritten and last, then G00)
// and as the forwarding sends its queue record (the same, then the client's
// G52 and number). One character more and the reader refuses it.
TEST(RequestReader, LengthLimitIsWhatTheExchangeAndTheForwardingCanFrame) {
    struct Case {
        const char* label;
        const char* from;  // replaced in the sample by `to` ("" when unchanged)
        const char* to;
    };
    // The cases differ in what the G99 rewrite does to the length: its value goes from 6
    // characters to 6, from none to 6, from 10 to 6, or the whole field is added. The limit must
    // hold on the length after the rewrite, whichever applies.
    const Case cases[] = {
        {"with CodAccion", "", ""},
        {"without CodAccion", "<CodAccion>290020</CodAccion>", ""},
        {"other, longer CodAccion", "<CodAccion>290020</CodAccion>",
         "<CodAccion>2900301234</CodAccion>"},
        {"without EncabezadoMensaje", "<EncabezadoMensaje>", "<Otro>"},
    };
    xmltest::TempDir dir;
    const std::string sample = xmltest::ReadBytes(Fixture("one_item.xml"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string base = sample;
        if (*c.from != '\0') {
            // If the sample lacks the text, find gives npos and replace throws, so a changed
            // sample cannot pass unnoticed as the unchanged case.
            base.replace(base.find(c.from), strlen(c.from), c.to);
            if (std::string(c.to) == "<Otro>") {
                // The closing tag has to follow the opening one, or the document would not parse.
                // 20 is the length of "</EncabezadoMensaje>".
                base.replace(base.find("</EncabezadoMensaje>"), 20, "</Otro>");
            }
        }
        // Each extra "x" makes the Tran one character longer, since a surname is never cut. The 16
        // characters replaced are "<Apellido>Perez" and the "<" after it, which is put back.
        auto withSurname = [&](size_t extra) {
            std::string text = base;
            text.replace(text.find("<Apellido>Perez<"), 16,
                         "<Apellido>Perez" + std::string(extra, 'x') + "<");
            return text;
        };
        // The length of the Tran as sent, with no padding.
        auto sentTran = [](const RequestState& request) {
            // A copy, because the rewrite edits its argument in place and request.Tran must stay
            // as the reader left it.
            char sent[kRequestTranSize];
            snprintf(sent, sizeof sent, "%s", request.Tran);
            int type = Quelmarin_MoveTransactionTypeLast(sent, sizeof sent);
            // EXPECT and not ASSERT: a fatal assertion returns void, which a lambda with a result
            // cannot do.
            EXPECT_NE(type, -1);
            return std::make_pair(std::string(sent), type);
        };
        std::string path = dir / "request.xml";
        std::ofstream(path, std::ios::binary) << withSurname(0);
        RequestState request;
        ASSERT_EQ(Quelmarin_ReadFileInput(request, path.c_str()), 0);
        // Cannot wrap below zero: the read above succeeded, so the sent length is at most the
        // limit.
        const size_t padding = kMaxSentRequestTranLength - sentTran(request).first.size();

        std::ofstream(path, std::ios::binary | std::ios::trunc) << withSurname(padding);
        ASSERT_EQ(Quelmarin_ReadFileInput(request, path.c_str()), 0);
        auto [sent, type] = sentTran(request);
        ASSERT_EQ(sent.size(), kMaxSentRequestTranLength);
        unsigned char packet[kPacketAreaSize];
        // The exchange: G00 added in the packet only.
        const std::string exchanged = sent + "G00=2|";
        // The index field adds 6 characters, giving 4068 + 6 = 4074, well within the packet. It
        // needs no leading "|" because the sent Tran already ends in one.
        EXPECT_EQ(TRX_MakePacket(static_cast<uint16_t>(type), "CLI1", exchanged.c_str(), packet,
                                 sizeof packet),
                  static_cast<int>(exchanged.size() + kPacketHeaderSize));
        // The forwarding: the queue record with the client's number, as queued.
        const std::string record = sent + "G52=G20240000001|";
        // The number field has 4 + 12 + 1 = 17 characters, so 4068 + 17 = 4085 fills the packet
        // exactly. This is the tighter of the two framings and the one that sets the limit.
        ASSERT_EQ(record.size(), kMaxPacketTranLength);
        EXPECT_EQ(TRX_MakePacket(static_cast<uint16_t>(type), "CLI1", record.c_str(), packet,
                                 sizeof packet),
                  static_cast<int>(kPacketAreaSize - 1));
        // One character more would take the byte reserved for the zero after the Tran.
        EXPECT_EQ(TRX_MakePacket(static_cast<uint16_t>(type), "CLI1", (record + "x").c_str(),
                                 packet, sizeof packet),
                  -1);

        // One "x" past the limit. The message gives 4069 in all four cases because the padding
        // evens out their different lengths.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << withSurname(padding + 1);
        const std::string logPath = dir / "log";
        LOG_Open(0, 80, (logPath + ",17,17").c_str());
        testing::internal::CaptureStderr();
        EXPECT_EQ(Quelmarin_ReadFileInput(request, path.c_str()), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "transaccion demasiado larga en archivo XML (4069 caracteres, limite 4068)\n");
        LOG_Close();
        EXPECT_NE(
            xmltest::ReadBytes(logPath).find("\tERROR\tQuelmarin_ReadFileInput transaccion de [" +
                                             path + "] de 4069 caracteres, el limite es 4068\n"),
            std::string::npos);
        // The Tran accepted just before is gone too: a refusal for length clears the state rather
        // than leaving the previous request.
        EXPECT_STREQ(request.Tran, "");
        EXPECT_EQ(request.CurrentDocument, nullptr);
    }
}

TEST(RequestReader, EntryAndExitLines) {
    xmltest::TempDir dir;
    std::string logPath = dir / "log";
    LOG_Open(0, 80, (logPath + ",77,77").c_str());
    RequestState request;
    Quelmarin_ReadFileInput(request, Fixture("one_item.xml").c_str());
    testing::internal::CaptureStderr();
    Quelmarin_ReadFileInput(request, (dir / "missing.xml").c_str());
    testing::internal::GetCapturedStderr();
    LOG_Close();
    std::string log = xmltest::ReadBytes(logPath);
    EXPECT_NE(log.find("\tDEBUG\tQuelmarin_ReadFileInput Entry\n"), std::string::npos) << log;
    // One Exit for the good file, none for the failure.
    size_t exits = 0;
    for (size_t at = log.find("Quelmarin_ReadFileInput Exit"); at != std::string::npos;
         at = log.find("Quelmarin_ReadFileInput Exit", at + 1)) {
        ++exits;
    }
    // The Exit line is written while the document is mapped, which a file that cannot be parsed
    // never reaches. A refusal for length or separator comes after the mapping and would log one.
    EXPECT_EQ(exits, 1u) << log;
}

}  // namespace

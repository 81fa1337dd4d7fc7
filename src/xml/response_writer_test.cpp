/*
 * Checks the response writer end to end: a fixture request is read into a RequestState, an answer
 * text is applied to it, and the saved file is parsed again and compared with what is expected.
 * Answer() runs that whole path once per call and returns a Written, so its callers share no
 * document. Elements the writer adds are compared as outlines that start after the request's own
 * children, while values changed in place are looked up by name. The last two tests step outside
 * this pattern, one to provoke failures and one to read the log.
 */
#include "xml/response_writer.h"

#include <gtest/gtest.h>

#include "log/log.h"
#include "xml/request_reader.h"
#include "xml/xml_test_support.h"

namespace {

using xmltest::Fixture;
using xmltest::OutlineFrom;

// Element children each block of two_items.xml has before the answer.
constexpr size_t kMessageHeaderChildren = 11;
constexpr size_t kProviderChildren = 4;
constexpr size_t kPrescriptionHeaderChildren = 10;
// These counts must match the fixtures, because an outline starts after that many children; a
// fixture that gains or loses an element shifts the expected text. An item's amount elements lie
// among its 17 and are changed in place, so the outlines do not show them.
constexpr size_t kItemChildren = 17;

// Answer records for two_items.xml: item 1 is bar code 7791234567890,
// troquel 1234567; item 2 is 7790987654321, 7654321.
const std::string kBar1 = "007791234567890", kTroquel1 = "0001234567";
// Bar codes are zero-filled to 15 characters and troqueles to 10, so one pair makes the
// 25-character start of a detail record.
const std::string kBar2 = "007790987654321", kTroquel2 = "0007654321";

// Holds what one writer call left behind. The nodes its helpers return belong to `document`, so
// they must not be used after the Written is gone.
struct Written {
    int result = 0;
    std::string bytes;
    std::string console;
    XmlDocPtr document;

    xmlNode* Root() const { return xmlDocGetRootElement(document.get()); }
    xmlNode* Block(const char* name) const { return XML_FirstChild(Root(), name); }
    // Any n other than 1 gives the second Item, or null when there is none. The search resumes at
    // the sibling after the first Item, so whitespace between the two does not matter.
    xmlNode* Item(int n) const {
        xmlNode* item = XML_FirstChild(Block("DetalleReceta"), "Item");
        return n == 1 || item == nullptr ? item : XML_FirstFrom(item->next, "Item");
    }
    // The lookup's own result is ignored: if it leaves `value` alone, the caller compares against
    // "<absent>", which no test expects.
    std::string Text(xmlNode* parent, const char* name) const {
        std::string value = "<absent>";
        XML_GetChildText(document.get(), parent, name, value);
        return value;
    }
};

// Uses EXPECT, not ASSERT, because a fatal assertion can only be used in a function returning
// void. The output takes the fixture's file name but lies in the temporary directory, so the
// fixture itself is not overwritten.
Written Answer(const char* fixture, const std::string& tran) {
    xmltest::TempDir dir;
    RequestState request;
    EXPECT_EQ(Quelmarin_ReadFileInput(request, Fixture(fixture).c_str()), 0);
    std::string path = dir / fixture;
    Written written;
    // Only the writer call is captured, so `console` holds nothing printed while the request was
    // being read.
    testing::internal::CaptureStdout();
    written.result = Quelmarin_WriteFileOutput(request, path.c_str(), tran.c_str());
    written.console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(request.CurrentDocument, nullptr);
    // The file must be read and parsed here, while `dir` is still in scope. Parsing from disk also
    // shows that the saved bytes are well-formed XML, since the request's own document has been
    // released by now.
    written.bytes = xmltest::ReadBytes(path);
    written.document.reset(xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET));
    return written;
}

// Only status, detail and text vary; F99 stays 000021 and F00 stays 00. An empty detail still
// leaves the field in place, so the text then ends in "|F06=|".
std::string AcceptedTran(const std::string& status, const std::string& detail,
                         const std::string& text = "Transaccion aprobada") {
    return "|F99=000021|F52=123456789|F00=00|F50=" + status + "|F51=" + text +
           "|F08=0000004567|F04=00012345|F06=" + detail + "|";
}

const std::string kItem1Accepted =
    "Descripcion=,CodRta=00,MensajeRta=ACEPTADO,CodAutorizacion=,CantidadAprobada=2,"
    "ImporteACargoAfiliado=,CodSeveridad=";
const std::string kItem2Accepted =
    "CodRta=00,MensajeRta=ACEPTADO,CodAutorizacion=,CantidadAprobada=1,"
    "ImporteACargoAfiliado=,CodSeveridad=";

TEST(ResponseWriter, AcceptedTwoItemsWithFiftyCharacterRecords) {
    // Each record is 15 + 10 + 5 + 10 + 10 = 50 characters: bar code, troquel, coverage
    // percentage, unit amount and covered amount, and the two records follow each other without a
    // separator.
    Written w =
        Answer("two_items.xml",
               AcceptedTran("VS", kBar1 + kTroquel1 + "04000" + "0000030870" + "0000012345" +
                                      kBar2 + kTroquel2 + "10000" + "0000005000" + "0000000050"));
    ASSERT_EQ(w.result, 0);
    ASSERT_NE(w.document, nullptr);
    xmlNode* header = w.Block("EncabezadoMensaje");
    EXPECT_EQ(w.Text(header, "TipoMsj"), "210");
    EXPECT_EQ(OutlineFrom(header, kMessageHeaderChildren),
              "Rta(CodRtaGeneral=00,Descripcion=Transaccion Correcta,Mensaje=),"
              "NroReferencia=123456789");
    EXPECT_EQ(OutlineFrom(XML_FirstChild(header, "Prestador"), kProviderChildren),
              "Direccion=,CodParaFinanciador=");

    xmlNode* prescription = w.Block("EncabezadoReceta");
    EXPECT_EQ(OutlineFrom(prescription, kPrescriptionHeaderChildren),
              "RtaAdicional(Linea(Codigo=,Mensaje=Transaccion aprobada))");
    xmlNode* line = XML_FirstChild(XML_FirstChild(prescription, "RtaAdicional"), "Linea");
    ASSERT_NE(line, nullptr);
    // The outline lists elements only, so the single space that precedes Codigo inside Linea has
    // to be checked on the text node itself.
    ASSERT_EQ(line->children->type, XML_TEXT_NODE);
    EXPECT_STREQ(reinterpret_cast<const char*>(line->children->content), " ");
    // The credential number in this request is 4567; the zero-filled value shows that F08 replaced
    // it as it stands, without trimming.
    EXPECT_EQ(w.Text(XML_FirstChild(prescription, "Credencial"), "Numero"), "0000004567");
    EXPECT_EQ(w.Text(XML_FirstChild(prescription, "Formulario"), "Numero"), "00012345");

    EXPECT_EQ(OutlineFrom(w.Item(1), kItemChildren), kItem1Accepted);
    EXPECT_EQ(OutlineFrom(w.Item(2), kItemChildren), kItem2Accepted);
    // The last two digits become decimals. The five-digit percentage keeps its leading zero (04000
    // gives 040.00), whereas amounts lose theirs (0000030870 gives 308.70).
    EXPECT_EQ(w.Text(w.Item(1), "PorcentajeCobertura"), "040.00");
    EXPECT_EQ(w.Text(w.Item(1), "ImporteUnitario"), "308.70");
    EXPECT_EQ(w.Text(w.Item(1), "ImporteCobertura"), "123.45");
    EXPECT_EQ(w.Text(w.Item(2), "PorcentajeCobertura"), "100.00");
    EXPECT_EQ(w.Text(w.Item(2), "ImporteUnitario"), "50.00");
    // With all the leading zeros gone, nothing is left before the point: 0000000050 gives ".50",
    // not "0.50".
    EXPECT_EQ(w.Text(w.Item(2), "ImporteCobertura"), ".50");

    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(w.bytes.rfind("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n", 0), 0u);
    // The elapsed time differs from run to run, so only the text before and after it is compared.
    EXPECT_EQ(w.console.rfind("\t\tSe tardo ", 0), 0u) << w.console;
    EXPECT_NE(w.console.find(" segundos en grabar archivo de salida\n"), std::string::npos);
}

TEST(ResponseWriter, AcceptedWithThirtyEightCharacterRecords) {
    // 76 characters: two 38-character records; 38: one, for item 1.
    Written two =
        Answer("two_items.xml", AcceptedTran("VS", kBar1 + kTroquel1 + "040" + "0000030870" +
                                                       kBar2 + kTroquel2 + "080" + "0000004321"));
    ASSERT_EQ(two.result, 0);
    // The short record is 15 + 10 + 3 + 10 characters. Its percentage is a whole number, so 040
    // gives 40.00 here, where the long form's 04000 gives 040.00.
    EXPECT_EQ(two.Text(two.Item(1), "PorcentajeCobertura"), "40.00");
    EXPECT_EQ(two.Text(two.Item(1), "ImporteUnitario"), "308.70");
    EXPECT_EQ(two.Text(two.Item(1), "ImporteCobertura"), "123.45");  // not in the record
    EXPECT_EQ(two.Text(two.Item(2), "PorcentajeCobertura"), "80.00");
    EXPECT_EQ(two.Text(two.Item(2), "ImporteUnitario"), "43.21");
    EXPECT_EQ(OutlineFrom(two.Item(2), kItemChildren), kItem2Accepted);

    Written one =
        Answer("two_items.xml", AcceptedTran("VS", kBar1 + kTroquel1 + "050" + "0000000099"));
    EXPECT_EQ(one.Text(one.Item(1), "PorcentajeCobertura"), "50.00");
    EXPECT_EQ(one.Text(one.Item(1), "ImporteUnitario"), ".99");
    EXPECT_EQ(one.Text(one.Item(2), "ImporteUnitario"), "50.00");  // as requested

    // A length outside 38, 50, 76 and 100+ sets no amounts (51: not a record).
    Written odd =
        Answer("two_items.xml",
               AcceptedTran("VS", kBar1 + kTroquel1 + "04000" + "0000030870" + "0000012345" + "9"));
    // 308.60 is the request's own amount and 308.70 the one in the detail, so the value tells
    // whether the detail was applied. The item still counts as accepted, which therefore does not
    // depend on a usable detail.
    EXPECT_EQ(odd.Text(odd.Item(1), "ImporteUnitario"), "308.60");
    EXPECT_EQ(OutlineFrom(odd.Item(1), kItemChildren), kItem1Accepted);
}

// One row of the partial-approval table: `answerText` is sent as F51, and `item1` and `item2` are
// the outlines expected for the two items. The pointers refer to literals or to namespace
// constants, so they stay valid throughout the loop.
struct PartialCase {
    const char* label;
    std::string answerText;
    const char* item1;
    const char* item2;
};

TEST(ResponseWriter, PartialWithoutDetailTakesTheTroquelFromTheText) {
    // The item whose troquel stands in parentheses is accepted and the other one gets 01. Zero
    // filling does not prevent the match (0001234567 finds 1234567), nor does an earlier "(a)";
    // with no troquel in the text both items are rejected.
    const PartialCase cases[] = {
        {"item 2 accepted", "Aprobado parcialmente (7654321)",
         "Descripcion=,CodRta=01,MensajeRta=RECHAZADO,CodAutorizacion=,CantidadAprobada=2,"
         "ImporteACargoAfiliado=,CodSeveridad=",
         "CodRta=00,MensajeRta=ACEPTADO,CodAutorizacion=,CantidadAprobada=1,"
         "ImporteACargoAfiliado=,CodSeveridad="},
        {"item 1 accepted", "Aprobado (a) parcialmente (0001234567)", kItem1Accepted.c_str(),
         "CodRta=01,MensajeRta=RECHAZADO,CodAutorizacion=,CantidadAprobada=1,"
         "ImporteACargoAfiliado=,CodSeveridad="},
        {"no troquel named", "Aprobado parcialmente",
         "Descripcion=,CodRta=01,MensajeRta=RECHAZADO,CodAutorizacion=,CantidadAprobada=2,"
         "ImporteACargoAfiliado=,CodSeveridad=",
         "CodRta=01,MensajeRta=RECHAZADO,CodAutorizacion=,CantidadAprobada=1,"
         "ImporteACargoAfiliado=,CodSeveridad="},
    };
    for (const auto& c : cases) {
        Written w = Answer("two_items.xml", AcceptedTran("VP", "", c.answerText));
        // A failure here ends the test and skips the remaining rows, while the outline checks
        // below let the loop go on.
        ASSERT_EQ(w.result, 0) << c.label;
        EXPECT_EQ(OutlineFrom(w.Item(1), kItemChildren), c.item1) << c.label;
        EXPECT_EQ(OutlineFrom(w.Item(2), kItemChildren), c.item2) << c.label;
    }
}

TEST(ResponseWriter, PartialWithDetailSetsTheMatchingItem) {
    // The only record names item 2, so it has to be matched by its codes: applied by position it
    // would land on item 1.
    Written w = Answer("two_items.xml", AcceptedTran("VP", kBar2 + kTroquel2 + "07000" +
                                                               "0000001000" + "0000000700"));
    ASSERT_EQ(w.result, 0);
    // The last two elements of the tail go to item 1 only.
    EXPECT_EQ(OutlineFrom(w.Item(1), kItemChildren),
              "Descripcion=,CodRta=01,MensajeRta=RECHAZADO,CodAutorizacion=,CantidadAprobada=2,"
              "ImporteACargoAfiliado=,CodSeveridad=");
    EXPECT_EQ(OutlineFrom(w.Item(2), kItemChildren),
              "CodRta=00,MensajeRta=ACEPTADO,CodAutorizacion=,CantidadAprobada=1");
    EXPECT_EQ(w.Text(w.Item(2), "PorcentajeCobertura"), "070.00");
    EXPECT_EQ(w.Text(w.Item(2), "ImporteUnitario"), "10.00");
    EXPECT_EQ(w.Text(w.Item(2), "ImporteCobertura"), "7.00");
    // No record names item 1, so it keeps the amount it was requested with.
    EXPECT_EQ(w.Text(w.Item(1), "ImporteUnitario"), "308.60");

    // The mirror case: the record names item 1, and item 2 is the one rejected.
    Written first = Answer("two_items.xml", AcceptedTran("VP", kBar1 + kTroquel1 + "07000" +
                                                                   "0000001000" + "0000000700"));
    EXPECT_EQ(first.Text(first.Item(1), "CodRta"), "00");
    EXPECT_EQ(first.Text(first.Item(1), "ImporteCobertura"), "7.00");
    EXPECT_EQ(first.Text(first.Item(2), "CodRta"), "01");
}

TEST(ResponseWriter, NotProcessedStatus) {
    // Status NT treats the items differently: the first gets code 01 with a quantity and the
    // closing elements, the second gets code 04 and stops after CodAutorizacion.
    Written w = Answer("two_items.xml", AcceptedTran("NT", ""));
    ASSERT_EQ(w.result, 0);
    EXPECT_EQ(OutlineFrom(w.Item(1), kItemChildren),
              "Descripcion=,CodRta=01,MensajeRta=RECHAZADO,CodAutorizacion=,CantidadAprobada=2,"
              "ImporteACargoAfiliado=,CodSeveridad=");
    EXPECT_EQ(OutlineFrom(w.Item(2), kItemChildren),
              "CodRta=04,MensajeRta=RECHAZADO,CodAutorizacion=");
}

TEST(ResponseWriter, RejectedAnswers) {
    const std::string text = "Sin respuesta del financiador";
    std::string rejected =
        "|F99=000021|F52=A00000001|F00=01|F50=ND|F51=" + text + "|F08=0000004567|F04=00012345|";
    // With F00=01 the answer text appears twice, as the Descripcion of Rta and as the Mensaje of
    // Linea. Item 1 gets empty result elements but still a quantity.
    Written w = Answer("two_items.xml", rejected);
    ASSERT_EQ(w.result, 0);
    xmlNode* header = w.Block("EncabezadoMensaje");
    EXPECT_EQ(OutlineFrom(header, kMessageHeaderChildren),
              "Rta(CodRtaGeneral=01,Descripcion=" + text + "),NroReferencia=A00000001");
    EXPECT_EQ(OutlineFrom(w.Block("EncabezadoReceta"), kPrescriptionHeaderChildren),
              "RtaAdicional(Linea(Codigo=,Mensaje=" + text + "))");
    EXPECT_EQ(OutlineFrom(w.Item(1), kItemChildren),
              "Descripcion=,CodRta=,MensajeRta=,CodAutorizacion=,CantidadAprobada=2,"
              "ImporteACargoAfiliado=,CodSeveridad=");
    // An empty outline means that nothing was appended to item 2.
    EXPECT_EQ(OutlineFrom(w.Item(2), kItemChildren), "");

    std::string unknown = rejected;
    // Exactly the six characters "F50=ND" are exchanged, leaving the rest of the answer alone.
    // With a status the writer does not know, Rta stays empty, but the reference number is still
    // written.
    unknown.replace(unknown.find("F50=ND"), 6, "F50=XX");
    Written u = Answer("two_items.xml", unknown);
    EXPECT_EQ(OutlineFrom(u.Block("EncabezadoMensaje"), kMessageHeaderChildren),
              "Rta=,NroReferencia=A00000001");
}

TEST(ResponseWriter, CancellationMode) {
    std::string tran = AcceptedTran("VS", "");
    // The first "000021" in the text is the value of F99, so only that field changes. With 000011
    // the message type becomes 110 instead of 210, and the reference goes into NroReferenciaCancel
    // instead of NroReferencia.
    tran.replace(tran.find("000021"), 6, "000011");
    Written w = Answer("two_items.xml", tran);
    ASSERT_EQ(w.result, 0);
    xmlNode* header = w.Block("EncabezadoMensaje");
    EXPECT_EQ(w.Text(header, "TipoMsj"), "110");
    EXPECT_EQ(OutlineFrom(header, kMessageHeaderChildren),
              "Rta(CodRtaGeneral=00,Descripcion=Cancelacion Correcta,Mensaje=),"
              "NroReferenciaCancel=123456789");
}

TEST(ResponseWriter, SingleItemAndCompactDocument) {
    Written one = Answer("one_item.xml", AcceptedTran("VS", kBar1 + kTroquel1 + "04000" +
                                                                "0000030870" + "0000012345"));
    ASSERT_EQ(one.result, 0);
    EXPECT_EQ(OutlineFrom(one.Item(1), kItemChildren), kItem1Accepted);
    EXPECT_EQ(one.Text(one.Item(1), "ImporteUnitario"), "308.70");
    // The writer must not create a second Item for a request with one, nor append anything else to
    // DetalleReceta.
    EXPECT_EQ(one.Item(2), nullptr);
    EXPECT_EQ(OutlineFrom(one.Block("DetalleReceta"), 1), "");

    // Without whitespace between elements item 2 is still the second Item.
    Written compact = Answer("compact.xml", AcceptedTran("VP", "", "Parcial (7654321)"));
    ASSERT_EQ(compact.result, 0);
    EXPECT_EQ(compact.Text(compact.Item(1), "CodRta"), "01");
    EXPECT_EQ(compact.Text(compact.Item(2), "CodRta"), "00");
    EXPECT_EQ(compact.Text(compact.Item(2), "CantidadAprobada"), "1");
}

TEST(ResponseWriter, NoMessageHeaderTakesTheRejectedPath) {
    // The answer itself is an approval (F00=00, F50=VS), yet item 1 ends up with the empty codes
    // of a rejected one, and no header block is created.
    Written w = Answer("no_message_header.xml", AcceptedTran("VS", ""));
    ASSERT_EQ(w.result, 0);
    EXPECT_EQ(w.Block("EncabezadoMensaje"), nullptr);
    EXPECT_EQ(OutlineFrom(w.Item(1), kItemChildren),
              "Descripcion=,CodRta=,MensajeRta=,CodAutorizacion=,CantidadAprobada=2,"
              "ImporteACargoAfiliado=,CodSeveridad=");
}

TEST(ResponseWriter, FileIsLatin1AndValuesStayText) {
    // A Latin-1 answer text with markup characters, a UTF-8 one, and a long one.
    std::string longText(300, 'x');
    // The literals are split after \xf1 because a hex escape takes in every hex digit that
    // follows, so the "a" of the next letters would become part of it. F04 holds the same letter
    // as the UTF-8 pair C3 B1. The 300 characters show that a long text is not cut.
    Written w = Answer("latin1.xml",
                       "|F99=000021|F52=R&1|F00=01|F50=ND|F51=Se\xf1"
                       "al <no> & "
                       "m\xe1s " +
                           longText +
                           "|F08=A&B<C|F04=Ca\xc3\xb1"
                           "ada|");
    ASSERT_EQ(w.result, 0);
    EXPECT_EQ(w.bytes.rfind("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n", 0), 0u);
    // The request's own Latin-1 texts and the answer's come out as single bytes.
    EXPECT_NE(w.bytes.find("<RazonSocial>Farmacia Espa\xf1"
                           "a</RazonSocial>"),
              std::string::npos);
    EXPECT_NE(w.bytes.find("<Apellido>Mu\xf1oz</Apellido>"), std::string::npos);
    EXPECT_NE(w.bytes.find("<Nombre>Ra\xfal</Nombre>"), std::string::npos);
    EXPECT_NE(w.bytes.find("<Mensaje>Se\xf1"
                           "al &lt;no&gt; &amp; m\xe1s " +
                           longText + "</Mensaje>"),
              std::string::npos);
    // In UTF-8 both accented letters of the answer start with byte C3, so one left unconverted, or
    // encoded a second time, would be found here.
    EXPECT_EQ(w.bytes.find("\xc3"), std::string::npos);  // nothing UTF-8
    xmlNode* prescription = w.Block("EncabezadoReceta");
    // Text() reads through the parser, which undoes the escaping, so the value must equal the one
    // sent; the next check looks at the escaped form in the raw bytes.
    EXPECT_EQ(w.Text(XML_FirstChild(prescription, "Credencial"), "Numero"), "A&B<C");
    EXPECT_NE(w.bytes.find("<NroReferencia>R&amp;1</NroReferencia>"), std::string::npos);
}

TEST(ResponseWriter, FailuresReleaseTheDocument) {
    xmltest::TempDir dir;
    RequestState request;
    ASSERT_EQ(Quelmarin_ReadFileInput(request, Fixture("one_item.xml").c_str()), 0);
    testing::internal::CaptureStdout();
    // The parent directory does not exist, so saving fails after the document has been accepted.
    // Captured output is discarded.
    EXPECT_EQ(Quelmarin_WriteFileOutput(request, (dir / "missing/out.xml").c_str(), "|F00=00|"),
              -1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(request.CurrentDocument, nullptr);

    const char* wrongRoot = "<Otro><A/></Otro>";
    // The same request is used again, so each case depends on the previous one having released its
    // document.
    request.CurrentDocument.reset(xmltest::ParseMemory(wrongRoot));
    testing::internal::CaptureStderr();
    EXPECT_EQ(Quelmarin_WriteFileOutput(request, (dir / "out.xml").c_str(), "|F00=00|"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "documento de tipo erroneo la raiz no es MensajeADESFA");
    EXPECT_EQ(request.CurrentDocument, nullptr);

    testing::internal::CaptureStderr();
    // No document is set this time: the previous call left the pointer null, and that is the case
    // being tested.
    EXPECT_EQ(Quelmarin_WriteFileOutput(request, (dir / "out.xml").c_str(), "|F00=00|"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "documento vacio\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "out.xml"));
}

TEST(ResponseWriter, EntryLine) {
    xmltest::TempDir dir;
    // The log must be open before the writer runs and closed before the file is read back.
    LOG_Open(0, 80, ((dir / "log") + ",77,77").c_str());
    Answer("one_item.xml", AcceptedTran("VS", ""));
    LOG_Close();
    EXPECT_NE(xmltest::ReadBytes(dir / "log").find("\tDEBUG\tQuelmarin_WriteFileOutput Entry\n"),
              std::string::npos);
}

}  // namespace

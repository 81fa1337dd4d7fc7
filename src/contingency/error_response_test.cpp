/*
 * Checks the responses the client generates itself, from the fixed-width normalisation of a Tran
 * up to the response file on disk. The normalisation and building tests work on memory buffers and
 * compare either the whole Tran, where field order matters, or single fields read back through the
 * Tran lookup. The last two tests run the full path with a loaded request and a temporary
 * directory, once with a write that must fail and once with one that succeeds.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "contingency/contingency.h"
#include "contingency/contingency_test_support.h"
#include "trx/tran.h"

namespace {

using namespace contingency_test;

// `size` is the capacity the normaliser is told, so a small one provokes the case that does not
// fit. `tran` with its NUL must itself fit in `size`. Returning through c_str() cuts the result at
// the first NUL, leaving the buffer's unused tail out of comparisons.
std::string normalise(const std::string& tran, size_t size = kResponseTranSize) {
    std::string buffer(size, '\0');
    memcpy(buffer.data(), tran.c_str(), tran.size() + 1);
    Quelmarin_NormalizeResponse(buffer.data(), size);
    return buffer.c_str();
}

// The buffer is zeroed first, so a lookup that writes nothing yields an empty string.
std::string field(const std::string& tran, const char* name) {
    char value[kResponseTranSize] = {};
    TRX_TranGetField(tran.c_str(), name, value, sizeof value);
    return value;
}

// F00 has no entry in the width table, so it stays put and ends up in front. F01, F04 and F08 are
// missing from the input and are created as zeros, while the trailing line end is dropped. The F51
// text has 32 characters, hence 18 spaces to reach 50.
TEST(NormalizeResponse, AutomaticResponseGetsOrderWidthsAndClosingSeparator) {
    std::string normalised = normalise(
        "|F52=G20250000042|F51=NO SE DISPONE SISTEMA VALIDACION|F50=ND|F00=03|F99=000021|\r\n");
    EXPECT_EQ(normalised,
              "|F00=03|F01=0000000000|F77=internet|F04=00000000000000000000"
              "|F08=0000000000|F50=ND|F51=NO SE DISPONE SISTEMA VALIDACION" +
                  std::string(18, ' ') + "|F52=G20250000042|F99=000021|");
    // The writer must read every field, F99 above all.
    EXPECT_EQ(field(normalised, "F99"), "000021");
}

// Each Tran holds a single field, so each width is checked by itself. F50 is filled with zeros on
// the left even when it holds letters: "N" becomes "0N". The last F51 text has 55 characters, 5
// over its width.
TEST(NormalizeResponse, WidensShortValuesAndKeepsOthers) {
    struct Case {
        const char* name;
        const char* value;
        std::string expected;
    };
    const Case cases[] = {
        {"F01", "15", "0000000015"},
        {"F04", "77", std::string(18, '0') + "77"},
        {"F08", "1234567890", "1234567890"},
        {"F50", "ND", "ND"},
        {"F50", "N", "0N"},
        {"F51", "abc", "abc" + std::string(47, ' ')},
        {"F52", "G20250000001", "G20250000001"},
        {"F99", "21", "000021"},
        // Longer than the width: kept whole, never cut.
        {"F51", "ERROR TIEMPO DE ESPERA AL RECIBIR ARCHIVO DE VALIDACION",
         "ERROR TIEMPO DE ESPERA AL RECIBIR ARCHIVO DE VALIDACION"},
    };
    for (const Case& c : cases) {
        std::string tran = std::string("|") + c.name + "=" + c.value + "|";
        EXPECT_EQ(field(normalise(tran), c.name), c.expected) << c.name << "=" << c.value;
    }
}

// A value already in F77 is replaced, whereas F41 has width 0 and so keeps its text.
TEST(NormalizeResponse, F77IsAlwaysInternetAndF41MovesUnchangedBehindF08) {
    std::string normalised = normalise("|F41=CAJA 1|F77=otro|F08=5|F99=000031|");
    EXPECT_EQ(normalised, "|F01=0000000000|F77=internet|F04=" + std::string(20, '0') +
                              "|F08=0000000005|F41=CAJA 1|F50=00|F51=" + std::string(50, ' ') +
                              "|F52=000000000000|F99=000031|");
    // Unlike the other fields in the table, an absent F41 is not created.
    EXPECT_EQ(normalise("|F99=000031|").find("F41"), std::string::npos);
}

// Normalised, this Tran would take 159 bytes plus the NUL, F51 alone needing 55 with its tag. With
// 64 the normaliser gives up and must not leave a partly rewritten Tran behind.
TEST(NormalizeResponse, LeavesTranAloneWhenResultWouldNotFit) {
    const std::string tran = "|F50=ND|F99=000021|";
    EXPECT_EQ(normalise(tran, 64), tran);
}

// Terminal index 1 selects the second name, CAJA2. Only G99=000020 leads to F99=000021; another
// value or no G99 at all gives 000031. A field missing from the request appears with an empty
// value rather than being left out.
TEST(ErrorResponse, BuildsFieldsInOrderWithF99ByG99) {
    ContingencySettings settings;
    settings.Terminals = {"CAJA1", "CAJA2"};
    struct Case {
        const char* requestTran;
        const char* expected;
    };
    const Case cases[] = {
        {"|G01=15|G04=4242|G08=77|G99=000020|",
         "|F01=15|F04=4242|F08=77|F41=CAJA2|F50=ND|F51=Formato de Troquel invalido|F99=000021|"},
        {"|G01=15|G08=77|G99=000010|",
         "|F01=15|F04=|F08=77|F41=CAJA2|F50=ND|F51=Formato de Troquel invalido|F99=000031|"},
        {"|G01=15|",
         "|F01=15|F04=|F08=|F41=CAJA2|F50=ND|F51=Formato de Troquel invalido|F99=000031|"},
    };
    for (const Case& c : cases) {
        char out[kResponseTranSize] = {};
        ASSERT_EQ(Quelmarin_BuildErrorResponseTran(settings, c.requestTran, 1, "ND",
                                                   "Formato de Troquel invalido", out, sizeof out),
                  0);
        EXPECT_STREQ(out, c.expected) << c.requestTran;
    }
}

TEST(ErrorResponse, NormalisedWhenFixedWidthAndMissingG04BecomesZeros) {
    ContingencySettings settings;
    settings.FixedWidthResponses = true;
    settings.Terminals = {"CAJA1"};
    char out[kResponseTranSize] = {};
    // The text carries a single ISO-8859-1 byte (\xfa), the encoding the request document
    // declares.
    ASSERT_EQ(Quelmarin_BuildErrorResponseTran(settings, "|G01=15|G99=000020|", 0, "ND",
                                               "N\xfamero de Troqueles invalido", out, sizeof out),
              0);
    EXPECT_EQ(field(out, "F04"), std::string(20, '0'));
    EXPECT_EQ(field(out, "F41"), "CAJA1");
    EXPECT_EQ(field(out, "F99"), "000021");
    // "|F99=000021|" is 12 characters long, so this checks that F99 comes last and is closed by
    // the separator.
    EXPECT_EQ(std::string(out).substr(strlen(out) - 12), "|F99=000021|");
}

TEST(ErrorResponse, LogsRequestFieldsAndFailedWrite) {
    TempDir dir;
    LogCapture log(dir);
    ContingencySettings settings;
    // This directory is not created, which makes writing the response file fail.
    settings.RootPathOut = dir / "missing-directory";
    RequestState request;
    loadRequest(request, "|G01=15|G04=4242|G08=77|G99=000020|", "receta.xml");
    EXPECT_EQ(Quelmarin_GenErrorResponse(settings, request, 0, "ND", "Formato de Troquel invalido"),
              -1);
    EXPECT_TRUE(log.contains("Quelmarin_GenErrorResponse CodeFarm=[15]"));
    EXPECT_TRUE(log.contains("Quelmarin_GenErrorResponse NroReceta=[4242]"));
    EXPECT_TRUE(log.contains("Quelmarin_GenErrorResponse NroBenp=[77]"));
    EXPECT_TRUE(log.contains("Quelmarin_GenErrorResponse TipoTran=[000020]"));
    EXPECT_TRUE(log.contains("Quelmarin_GenErrorResponse WriteFileOutput"));
    EXPECT_TRUE(log.contains("Quelmarin_GenErrorResponse Exit"));
    // The request's document must be released even though the write failed.
    EXPECT_EQ(request.CurrentDocument, nullptr);
}

TEST(ErrorResponse, WritesResponseUnderRequestName) {
    TempDir dir;
    ContingencySettings settings;
    settings.RootPathOut = dir.path();
    settings.Terminals = {"CAJA1"};
    RequestState request;
    loadRequest(request, "|G01=15|G04=4242|G08=77|G99=000020|", "receta.xml");
    ASSERT_EQ(Quelmarin_GenErrorResponse(settings, request, 0, "ND", "Formato de Troquel invalido"),
              0);
    std::string response = readFile(dir / "receta.xml");
    EXPECT_NE(response.find("MensajeADESFA"), std::string::npos);
    EXPECT_NE(response.find("Formato de Troquel invalido"), std::string::npos);
}

}  // namespace

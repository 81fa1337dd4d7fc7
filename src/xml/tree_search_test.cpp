#include "xml/tree_search.h"

#include <gtest/gtest.h>

#include "log/log.h"
#include "xml/xml_test_support.h"

namespace {

struct DocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

Doc Load(const char* fixture) {
    return Doc(xmlReadFile(xmltest::Fixture(fixture).c_str(), nullptr, XML_PARSE_NONET));
}

// From the root's first element on, indented or compact, the last match in
// document order wins; the block form finds only the credential number.
TEST(TreeSearch, LastMatchInDocumentOrderAndBlockForm) {
    for (const char* fixture : {"two_items.xml", "compact.xml"}) {
        Doc doc = Load(fixture);
        ASSERT_NE(doc, nullptr);
        xmlNode* root = xmlDocGetRootElement(doc.get());
        std::string found = "none";
        testing::internal::CaptureStderr();
        Quelmarin_RecorrerRama(root->children, "Numero", found);
        EXPECT_EQ(found, "00012345") << fixture;  // Formulario/Numero, after Terminal's

        std::string credential = "none";
        Quelmarin_RecorrerRama(root->children, "Credencial", "Numero", credential);
        EXPECT_EQ(credential, "4567") << fixture;

        std::string item = "none";
        Quelmarin_RecorrerRama(root->children, "CodAccion", item);
        EXPECT_EQ(item, "A2") << fixture;  // the second item's, after the header's

        std::string missing = "none";
        Quelmarin_RecorrerRama(root->children, "NoSuchElement", missing);
        EXPECT_EQ(missing, "none") << fixture;
        testing::internal::GetCapturedStderr();
    }
}

TEST(TreeSearch, EmptyElementIsReportedAndTheWalkGoesOn) {
    xmltest::TempDir dir;
    LOG_Open(0, 80, ((dir / "log") + ",77,77").c_str());
    Doc doc(xmltest::ParseMemory("<R><A><B/><C>x</C></A><D><C/></D></R>"));
    std::string found;
    testing::internal::CaptureStderr();
    Quelmarin_RecorrerRama(xmlDocGetRootElement(doc.get())->children, "C", found);
    std::string errors = testing::internal::GetCapturedStderr();
    LOG_Close();
    // B and the empty C are both reported; the empty C is not a match.
    EXPECT_EQ(errors, "documento vacio\ndocumento vacio\n");
    EXPECT_EQ(found, "x");
    std::string log = xmltest::ReadBytes(dir / "log");
    EXPECT_NE(log.find("Quelmarin_BuscarEnHojas Entry\n"), std::string::npos);
    EXPECT_NE(log.find("Quelmarin_Buscar Exit\n"), std::string::npos);
    EXPECT_NE(log.find("Quelmarin_RecorrerRama Exit\n"), std::string::npos);
}

}  // namespace

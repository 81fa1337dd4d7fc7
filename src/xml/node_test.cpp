/*
 * Drives the element layer on small documents parsed from string literals, and the save path on a
 * fixture file inside a temporary directory. The tree tests edit or read through the root element
 * and compare either a plain string or the Outline of the whole tree, so a change in the wrong
 * place shows up as well as a missing one. UTF-8 conversion is checked first on its own and then
 * through the two calls that store text. Saving is compared byte for byte with what libxml2 itself
 * writes for the same document.
 */
#include "xml/node.h"

#include <gtest/gtest.h>

#include "xml/xml_test_support.h"

namespace {

using xmltest::Outline;
using xmltest::ParseMemory;

// xmlFreeDoc releases the whole tree, so the node pointers a test takes from its document are dead
// once the Doc goes.
struct DocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

// The three A elements make "the first", "the last" and "the last with text" different answers. Of
// the three Blk blocks two have an N and the last has none, which tells apart the block calls that
// overwrite, skip or stop at the first.
const char kTwins[] =
    "<R>\n <A>first</A>\n <A>second</A>\n <B/>\n <A></A>\n"
    " <Blk><N>1</N></Blk>\n <Blk><N>2</N></Blk>\n <Blk><M>x</M></Blk>\n</R>";

TEST(NodeRead, FirstAndLastChildText) {
    Doc doc(ParseMemory(kTwins));
    xmlNode* root = xmlDocGetRootElement(doc.get());

    std::string first = "untouched";
    XML_GetChildText(doc.get(), root, "A", first);
    EXPECT_EQ(first, "first");

    // The third A is empty: the second remains the last one with text.
    std::string last = "untouched";
    XML_GetLastChildText(doc.get(), root, "A", last);
    EXPECT_EQ(last, "second");

    // One string runs through all the calls below without being reset, so a write by an early one
    // would also break the later checks.
    std::string empty = "untouched";
    XML_GetChildText(doc.get(), root, "B", empty);
    EXPECT_EQ(empty, "untouched");
    XML_GetChildText(doc.get(), root, "Missing", empty);
    EXPECT_EQ(empty, "untouched");
    XML_GetChildText(doc.get(), nullptr, "A", empty);
    EXPECT_EQ(empty, "untouched");

    // A text node is named "text" but is never taken for an element.
    XML_GetChildText(doc.get(), root, "text", empty);
    EXPECT_EQ(empty, "untouched");
}

TEST(NodeRead, BlockChildTextLastBlockWithTheElementWins) {
    Doc doc(ParseMemory(kTwins));
    xmlNode* root = xmlDocGetRootElement(doc.get());
    std::string value;
    // The block calls take a sibling to start from, not a parent, hence root->children. The first
    // Blk gives "1", the second overwrites it with "2", and the third has no N and leaves it.
    XML_GetBlockChildText(doc.get(), root->children, "Blk", "N", value);
    EXPECT_EQ(value, "2");
}

TEST(NodeWrite, AddSetAndBlockOperations) {
    Doc doc(ParseMemory(kTwins));
    xmlNode* root = xmlDocGetRootElement(doc.get());

    xmlNode* added = XML_AddTextChild(doc.get(), root, "", "E");
    ASSERT_NE(added, nullptr);
    ASSERT_NE(added->children, nullptr);  // one empty text node
    EXPECT_EQ(added->children->type, XML_TEXT_NODE);
    EXPECT_EQ(added->children->next, nullptr);
    EXPECT_EQ(XML_AddTextChild(doc.get(), nullptr, "x", "E"), nullptr);

    // Only the first A changes, and setting a missing child creates nothing. In the blocks, N goes
    // from 1 to 9 and Z is added in the first Blk alone, while Y lands in all three, after Z where
    // there is one.
    XML_SetChildText(doc.get(), root, "A", "changed");
    XML_SetChildText(doc.get(), root, "Missing", "ignored");
    XML_SetBlockChildText(doc.get(), root->children, "Blk", "N", "9");
    XML_AddBlockChild(doc.get(), root->children, "Blk", "Z", "z");
    XML_AddEveryBlockChild(doc.get(), root->children, "Blk", "Y", "y");
    EXPECT_EQ(Outline(root),
              "R(A=changed,A=second,B=,A=,Blk(N=9,Z=z,Y=y),Blk(N=2,Y=y),Blk(M=x,Y=y),E=)");
}

TEST(NodeWrite, MarkupInValuesStaysText) {
    Doc doc(ParseMemory("<R><A>old</A></R>"));
    xmlNode* root = xmlDocGetRootElement(doc.get());
    // The "&amp;" in the value is five plain characters. Parsed as markup it would shrink to "&";
    // kept as text it is saved below as "&amp;amp;".
    XML_SetChildText(doc.get(), root, "A", "a&b<c>&amp;");
    XML_AddTextChild(doc.get(), root, "x&y<z", "B");
    EXPECT_EQ(Outline(root), "R(A=a&b<c>&amp;,B=x&y<z)");

    // The library allocates the dump buffer, so it has to go back through xmlFree, which
    // XmlCharPtr does.
    xmlChar* raw = nullptr;
    int size = 0;
    xmlDocDumpMemory(doc.get(), &raw, &size);
    XmlCharPtr bytes(raw);
    std::string saved(reinterpret_cast<const char*>(bytes.get()), static_cast<size_t>(size));
    EXPECT_NE(saved.find("<A>a&amp;b&lt;c&gt;&amp;amp;</A>"), std::string::npos) << saved;
    EXPECT_NE(saved.find("<B>x&amp;y&lt;z</B>"), std::string::npos) << saved;
}

TEST(NodeWrite, TextsBecomeUtf8) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain", "plain"},
        {"Mu\xc3\xb1oz", "Mu\xc3\xb1oz"},                  // valid UTF-8 passes unchanged
        {"Mu\xf1oz Ra\xfal", "Mu\xc3\xb1oz Ra\xc3\xbal"},  // Latin-1 converted
        {"\xc0\xaf", "\xc3\x80\xc2\xaf"},                  // overlong form is not UTF-8
        {"\xed\xa0\x80", "\xc3\xad\xc2\xa0\xc2\x80"},      // nor is a surrogate
        {"ab\xc3", "ab\xc3\x83"},                          // truncated sequence
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},          // four-byte form
        // Characters XML cannot carry would make the saved document unreadable.
        {"234.5\x01", "234.5?"},
        {"a\tb\nc\rd\x1f\x7f", "a\tb\nc\rd?\x7f"},
        {"\x02\xf1", "?\xc3\xb1"},                                       // in Latin-1 text too
        {"x\xef\xbf\xbey\xef\xbf\xbf\xef\xbf\xbd", "x?y?\xef\xbf\xbd"},  // U+FFFE, U+FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(XML_ToUtf8(c.in), c.out) << c.in;
    }

    Doc doc(ParseMemory("<R><A/></R>"));
    xmlNode* root = xmlDocGetRootElement(doc.get());
    // The literal is split after \xf1 because a hex escape swallows the hex digits that follow:
    // unsplit, the "a" of "al" would become part of the escape.
    XML_SetChildText(doc.get(), root, "A",
                     "se\xf1"
                     "al");
    XML_AddTextChild(doc.get(), root, "Ra\xfal", "B");
    EXPECT_EQ(Outline(root),
              "R(A=se\xc3\xb1"
              "al,B=Ra\xc3\xbal)");
}

TEST(NodeSave, SavesWhatTheLibraryWouldSaveAndLeavesNoTemporary) {
    xmltest::TempDir dir;
    Doc doc(xmlReadFile(xmltest::Fixture("latin1.xml").c_str(), nullptr, XML_PARSE_NONET));
    ASSERT_NE(doc, nullptr);
    // The byte F1 is stored in the tree as UTF-8 C3 B1 and must come back as the single byte F1 in
    // the ISO-8859-1 file.
    XML_AddTextChild(doc.get(), xmlDocGetRootElement(doc.get()), "a\xf1&b", "Extra");

    ASSERT_EQ(XML_SaveDocument(doc.get(), (dir / "out.xml").c_str()), 0);
    ASSERT_GT(xmlSaveFormatFileEnc((dir / "reference").c_str(), doc.get(), "ISO-8859-1", 1), 0);
    std::string saved = xmltest::ReadBytes(dir / "out.xml");
    EXPECT_EQ(saved, xmltest::ReadBytes(dir / "reference"));
    // rfind with position 0 can match at the very start only, which makes it a prefix test.
    EXPECT_EQ(saved.rfind("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n", 0), 0u);
    EXPECT_NE(saved.find("<Extra>a\xf1&amp;b</Extra>"), std::string::npos);

    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 2u);  // out.xml and reference: the temporary was renamed

    // A target directory that does not exist and a null document both give -1, and the latter must
    // leave no file behind.
    EXPECT_EQ(XML_SaveDocument(doc.get(), (dir / "missing/out.xml").c_str()), -1);
    EXPECT_EQ(XML_SaveDocument(nullptr, (dir / "null.xml").c_str()), -1);
    EXPECT_FALSE(std::filesystem::exists(dir / "null.xml"));
}

}  // namespace

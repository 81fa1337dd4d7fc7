/*
 * Checks the framing functions from both sides: packets are built and compared byte by byte, and
 * the receiving checks are run on built packets and on bare headers. Areas are prefilled with 0xEE
 * where a test has to show which bytes were written, and with zeros where a check reads the area
 * as a receiver would. LogCapture supplies the log lines, which are part of the expected
 * behaviour.
 */
#include "trx/packet.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "log/log_capture_test.h"

using Bytes = std::vector<unsigned char>;

namespace {

// Spells the bytes out without calling TRX_MakePacket, so the expected value does not come from
// the code under test. It reads four characters of the tag and does not pad; shorter names are
// written out by hand in the case table.
Bytes Header(uint32_t length, uint16_t type, const char tag[4]) {
    return {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
            static_cast<unsigned char>(length >> 8),  static_cast<unsigned char>(length),
            static_cast<unsigned char>(type >> 8),    static_cast<unsigned char>(type),
            static_cast<unsigned char>(tag[0]),       static_cast<unsigned char>(tag[1]),
            static_cast<unsigned char>(tag[2]),       static_cast<unsigned char>(tag[3])};
}

}  // namespace

TEST(MakePacket, LaysOutHeaderAndTran) {
    struct Case {
        uint16_t type;
        const char* tag;
        std::string tran;
        Bytes header;
    };
    // The last row's Tran has 1 + 299 = 300 characters, so its length 306 (0x132) fills two bytes,
    // and type 0x0102 has two different bytes. A swapped byte order would show in either field.
    const Case cases[] = {
        // 20 characters of type 3: length 26.
        {3, "CLI1", "|G01=15|G04=77|G5=1|", {0, 0, 0, 0x1A, 0, 3, 'C', 'L', 'I', '1'}},
        // A short name is followed by zero bytes; a long one gives its first 4.
        {1, "AB", "|G01=15|", {0, 0, 0, 14, 0, 1, 'A', 'B', 0, 0}},
        {0, "CLIENTE", "|G01=15|", {0, 0, 0, 14, 0, 0, 'C', 'L', 'I', 'E'}},
        {0x0102, "CLI1", "|" + std::string(299, 'x'), Header(306, 0x0102, "CLI1")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        // With a nonzero fill, the tag's padding and the final zero byte can only come from
        // TRX_MakePacket.
        Bytes area(kPacketAreaSize, 0xEE);
        int total = TRX_MakePacket(c.type, c.tag, c.tran.c_str(), area.data(), area.size());
        // Stops the test here on a failure, because total is used below as an offset into the
        // area.
        ASSERT_EQ(total, static_cast<int>(c.tran.size() + 10));
        EXPECT_EQ(Bytes(area.begin(), area.begin() + 10), c.header);
        EXPECT_EQ(std::string(area.begin() + 10, area.begin() + total), c.tran);
        EXPECT_EQ(TRX_PacketLength(area.data()), c.tran.size() + 6);
        // The Tran reads as text from offset 10, whatever the area held before.
        EXPECT_EQ(area[static_cast<size_t>(total)], 0);
    }
}

TEST(MakePacket, RefusesEmptyOrNullTagAndTranLeavingTheAreaAlone) {
    struct Case {
        const char* tag;
        const char* tran;
    };
    // Each row spoils one argument and keeps the other good.
    const Case cases[] = {{"CLI1", ""}, {"", "|G01=1|"}, {nullptr, "|G01=1|"}, {"CLI1", nullptr}};
    LogCapture log;
    for (const Case& c : cases) {
        Bytes area(64, 0xEE);
        EXPECT_EQ(TRX_MakePacket(3, c.tag, c.tran, area.data(), area.size()), -1);
        EXPECT_EQ(area, Bytes(64, 0xEE));
        // Bad arguments give no error line, unlike a Tran that is too long; the return value alone
        // reports them.
        EXPECT_EQ(log.Take(), (std::vector<std::string>{"DEBUG\tTRX_MakePacket Entry",
                                                        "DEBUG\tTRX_MakePacket Exit"}));
    }
}

TEST(MakePacket, RefusesATranThatLeavesNoRoomForTheZeroByte) {
    // The area is exactly sized, canary bytes after it; only `size` is given.
    const std::string tran = "|G01=15|G04=77|";
    struct Case {
        size_t size;
        int result;
    };
    // The Tran has 15 characters, so the packet takes 25 bytes and its zero byte a 26th: 26 is
    // accepted, 25 refused. Sizes 5 and 0 cannot hold even the header.
    const Case cases[] = {{tran.size() + 11, static_cast<int>(tran.size() + 10)},
                          {tran.size() + 10, -1},
                          {5, -1},
                          {0, -1}};
    for (const Case& c : cases) {
        Bytes area(c.size + 8, 0xEE);
        EXPECT_EQ(TRX_MakePacket(3, "CLI1", tran.c_str(), area.data(), c.size), c.result);
        EXPECT_EQ(Bytes(area.begin() + static_cast<long>(c.size), area.end()), Bytes(8, 0xEE));
        if (c.result == -1) {
            EXPECT_EQ(area, Bytes(c.size + 8, 0xEE));
        }
    }
}

TEST(MakePacket, LongestTranFitsThe4096Area) {
    Bytes area(kPacketAreaSize, 0);
    // 1 + 4084 = 4085 characters make a packet of 4095 bytes, and the zero byte takes the last
    // one. One more character makes 4096, which is refused.
    std::string longest = "|" + std::string(kPacketAreaSize - 12, 'x');
    EXPECT_EQ(TRX_MakePacket(1, "CLI1", longest.c_str(), area.data(), area.size()), 4095);
    std::string tooLong = longest + "x";
    EXPECT_EQ(TRX_MakePacket(1, "CLI1", tooLong.c_str(), area.data(), area.size()), -1);
}

TEST(IsPacketValid, NeedsCliTagAndLeadingSeparator) {
    struct Case {
        const char* tag;
        const char* tran;
        short expected;
    };
    // The tag rows vary one thing at a time against a good Tran; the last row has a good tag but
    // no leading separator.
    const Case cases[] = {
        {"CLI1", "|G01=1|", 1}, {"CLI", "|G01=1|", 1}, {"CLX1", "|G01=1|", 0},
        {"XCLI", "|G01=1|", 0}, {"CL", "|G01=1|", 0},  {"CLI1", "G01=1|", 0},
    };
    LogCapture log;
    for (const Case& c : cases) {
        Bytes area(kPacketAreaSize, 0);
        ASSERT_GT(TRX_MakePacket(1, c.tag, c.tran, area.data(), area.size()), 0);
        EXPECT_EQ(TRX_IsPacketValid(area.data()), c.expected) << c.tag << " " << c.tran;
        // The Exit line is logged for refused packets too.
        EXPECT_EQ(log.Take().back(), "DEBUG\tTRX_IsPacketValid Exit");
    }
}

TEST(IsPacketValid, SizedFormRejectsShortOrNullPackets) {
    Bytes area(kPacketAreaSize, 0);
    int total = TRX_MakePacket(1, "CLI1", "|G01=1|", area.data(), area.size());
    EXPECT_EQ(TRX_IsPacketValid(area.data(), static_cast<size_t>(total)), 1);
    // The area holds a valid packet, but a length of 10 covers the header only, so the Tran's
    // first byte may not be read.
    EXPECT_EQ(TRX_IsPacketValid(area.data(), 10), 0);
    EXPECT_EQ(TRX_IsPacketValid(nullptr, 100), 0);
    EXPECT_EQ(TRX_IsPacketValid(nullptr), 0);
}

TEST(IsTransactionOK, AcceptsTheTypesOfEachKind) {
    // Indexed by kind. This repeats the lists in acceptsType and has to change along with them.
    const std::vector<std::set<int>> accepted = {{1, 3, 7}, {1, 2, 3, 4, 7, 8, 99}, {2, 4}, {8}};
    for (short kind : {0, 1, 2, 3, 4, 9, -1}) {
        // 0x0103 would pass as 3 if only the low byte were read, and 0xFFFF is negative once held
        // in a short.
        for (int type : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 98, 99, 100, 0x0103, 0xFFFF}) {
            Bytes packet = Header(6, static_cast<uint16_t>(type), "CLI1");
            // The range test comes first, so kinds 4, 9 and -1 never index the vector.
            bool accepts = kind >= 0 && kind < 4 && accepted[static_cast<size_t>(kind)].count(type);
            EXPECT_EQ(TRX_IsTransactionOK(kind, packet.data()), accepts ? type : 0)
                << "kind " << kind << " type " << type;
        }
    }
}

TEST(IsTransactionOK, LogsTheTypeAndRejectsShortPackets) {
    LogCapture log;
    Bytes packet = Header(6, 4, "CLI1");
    EXPECT_EQ(TRX_IsTransactionOK(2, packet.data()), 4);
    // A single line is expected: this function logs no Entry or Exit.
    EXPECT_EQ(log.Take(), std::vector<std::string>{"DEBUG\tTRX_IsTransactionOK TranType=[4]"});
    EXPECT_EQ(TRX_IsTransactionOK(2, packet.data(), 9), 0);
    EXPECT_EQ(TRX_IsTransactionOK(2, nullptr), 0);
}

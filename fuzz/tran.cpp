// The Tran operations and the packet framing on arbitrary names, values and
// buffer sizes. Every buffer is a heap block of exactly the size the
// operation is told, so that a write one byte past it stops the run.
//
// Besides staying inside their buffers the operations must keep their word:
// a refused put leaves the Tran as it was, a put followed by a separator can
// be read back, and a packet's header announces what it carries.
#include "trx/tran.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "trx/packet.h"

namespace {

// A buffer of exactly `size` bytes holding a terminated text.
struct Buffer {
    // size must be at least 1, because the terminator goes into bytes[0] at once. The rest of the
    // block stays uninitialized, so text() looks for the end with strnlen and never reads past
    // size.
    explicit Buffer(size_t size) : bytes(new char[size]), size(size) { bytes[0] = '\0'; }
    std::unique_ptr<char[]> bytes;
    size_t size;
    std::string text() const { return std::string(bytes.get(), strnlen(bytes.get(), size)); }
};

// strnlen returns size itself only when no zero byte lies inside the block, so a Tran that fills
// its block completely counts as broken.
void CheckTerminated(const Buffer& tran) {
    if (strnlen(tran.bytes.get(), tran.size) == tran.size) {
        fuzz::Fail("the Tran lost its terminator");
    }
}

// A text as the operations see it: up to its first zero byte.
std::string ConsumeText(FuzzedDataProvider& input, size_t maxLength) {
    // The drawn string may hold zero bytes, which c_str() callers would never see. Cutting "AB\0C"
    // to "AB" keeps the expected text in Put equal to what the operation was given.
    std::string text = input.ConsumeRandomLengthString(maxLength);
    text.resize(strlen(text.c_str()));
    return text;
}

bool Has(const std::string& text, char c) {
    return text.find(c) != std::string::npos;
}

void Put(Buffer& tran, FuzzedDataProvider& input) {
    std::string name = ConsumeText(input, 12);
    std::string value = ConsumeText(input, 40);
    bool close = input.ConsumeBool();
    // Taken before the call, since it serves both outcomes: a refused put must leave exactly this
    // text, and an accepted one must extend it.
    std::string before = tran.text();
    int result = TRX_TranPutfield(tran.bytes.get(), tran.size, name.c_str(), value.c_str());
    CheckTerminated(tran);
    if (result != 0) {
        if (tran.text() != before) {
            fuzz::Fail("a refused put changed the Tran");
        }
        return;
    }
    std::string expected = before;
    // A separator is added only where none ends the text: "" becomes "|B=2", "|A=1" becomes
    // "|A=1|B=2", and "|A=1|" also becomes "|A=1|B=2" without a doubled bar.
    if (expected.empty() || expected.back() != '|') {
        expected += '|';
    }
    expected += name + "=" + value;
    if (tran.text() != expected) {
        fuzz::Fail("a put did not append |NAME=value");
    }
    if (!close) {
        return;
    }
    TRX_TranPutSeparator(tran.bytes.get(), tran.size);
    CheckTerminated(tran);
    // Both outcomes are accepted, because the put may have used up the block: "|A=1" and its zero
    // fill 5 bytes, leaving no room for another bar.
    bool closed = tran.text() == expected + "|";
    if (!closed && tran.text() != expected) {
        fuzz::Fail("the separator changed more than the end of the Tran");
    }
    // A name that occurs nowhere before it and a value without separators
    // read back as put.
    if (closed && !name.empty() && !Has(name, '|') && !Has(name, '=') && !Has(value, '|') &&
        before.find(name) == std::string::npos) {
        // Values are drawn with at most 40 characters, so the destination has room for any of them
        // and its zero.
        char dest[64];
        const char* got = TRX_TranGetField(tran.bytes.get(), name.c_str(), dest, sizeof dest);
        if (got == nullptr || value != got) {
            fuzz::Fail("a field put and closed does not read back");
        }
    }
}

void Get(const Buffer& tran, FuzzedDataProvider& input) {
    std::string name = ConsumeText(input, 12);
    size_t destSize = input.ConsumeIntegralInRange<size_t>(1, 48);
    Buffer dest(destSize);
    // The destination starts as a full-length text of x's with its zero in the last byte. A
    // destSize of 1 leaves just the zero.
    memset(dest.bytes.get(), 'x', destSize - 1);
    dest.bytes[destSize - 1] = '\0';
    std::string before = tran.text();
    const char* got = TRX_TranGetField(tran.bytes.get(), name.c_str(),
                                       input.ConsumeBool() ? dest.bytes.get() : nullptr, destSize);
    if (tran.text() != before) {
        fuzz::Fail("a lookup changed the Tran");
    }
    if (got != nullptr) {
        // The result may lie outside dest, as when a null destination was passed, so the scan is
        // bounded by the area the pointer belongs to.
        size_t limit = got == dest.bytes.get() ? destSize : kTranResultAreaSize;
        size_t length = strnlen(got, limit);
        if (length == limit) {
            fuzz::Fail("a lookup left its destination unterminated");
        }
    }
}

void Delete(Buffer& tran, FuzzedDataProvider& input) {
    std::string name = ConsumeText(input, 12);
    size_t before = tran.text().size();
    TRX_TranDelField(tran.bytes.get(), name.c_str());
    CheckTerminated(tran);
    // The name may be absent from the Tran, so an unchanged length is accepted as well as a
    // shorter one.
    if (tran.text().size() > before) {
        fuzz::Fail("a delete made the Tran longer");
    }
}

void Frame(const Buffer& tran, FuzzedDataProvider& input) {
    std::string tag = ConsumeText(input, 6);
    size_t size = input.ConsumeIntegralInRange<size_t>(1, 96);
    auto type = input.ConsumeIntegral<uint16_t>();
    std::unique_ptr<unsigned char[]> packet(new unsigned char[size]);
    int length = TRX_MakePacket(type, tag.c_str(), tran.bytes.get(), packet.get(), size);
    // A refusal is a normal outcome: the packet block has at most 96 bytes while the Tran may hold
    // up to 159 characters.
    if (length < 0) {
        return;
    }
    std::string text = tran.text();
    // The length leaves out the closing zero, so it must stay strictly below size for
    // packet[length] to lie inside the block.
    if (static_cast<size_t>(length) != text.size() + kPacketHeaderSize ||
        static_cast<size_t>(length) >= size) {
        fuzz::Fail("a packet has the wrong length or no room for its zero byte");
    }
    // The announced length counts 6 more than the text: a Tran of 10 characters announces 16.
    if (TRX_PacketLength(packet.get()) != text.size() + 6 ||
        memcmp(packet.get() + kPacketHeaderSize, text.data(), text.size()) != 0 ||
        packet[static_cast<size_t>(length)] != 0) {
        fuzz::Fail("a packet does not carry its Tran as announced");
    }
    // The answers are ignored here, since type and tag are arbitrary. The calls only have to stay
    // within the length they are given.
    TRX_IsPacketValid(packet.get(), static_cast<size_t>(length));
    TRX_IsTransactionOK(static_cast<short>(input.ConsumeIntegralInRange(0, 4)), packet.get(),
                        static_cast<size_t>(length));
}

// Feeds the packet readers raw bytes that no packet builder made, including none at all and fewer
// than a header needs.
void Inspect(FuzzedDataProvider& input) {
    std::string bytes = input.ConsumeRandomLengthString(24);
    std::unique_ptr<unsigned char[]> packet(new unsigned char[bytes.size() + 1]);
    memcpy(packet.get(), bytes.data(), bytes.size());
    TRX_IsPacketValid(packet.get(), bytes.size());
    TRX_IsTransactionOK(static_cast<short>(input.ConsumeIntegralInRange(0, 4)), packet.get(),
                        bytes.size());
}

}  // namespace

// One Tran lives through the whole input, so each operation meets whatever the earlier ones left
// in it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    Buffer tran(input.ConsumeIntegralInRange<size_t>(1, 160));
    // At most size - 1 characters are drawn, so the copy with its zero just fits. The text need
    // not be well formed, and a zero byte inside it ends the Tran early.
    std::string initial = input.ConsumeRandomLengthString(tran.size - 1);
    memcpy(tran.bytes.get(), initial.c_str(), initial.size() + 1);
    // Choosing an operation uses up input, so the loop ends. An operation that runs out of input
    // midway gets empty texts and the lowest value of each range.
    while (input.remaining_bytes() > 0) {
        switch (input.ConsumeIntegralInRange(0, 5)) {
            case 0:
                Put(tran, input);
                break;
            case 1:
                Get(tran, input);
                break;
            case 2:
                Delete(tran, input);
                break;
            case 3: {
                std::string name = ConsumeText(input, 12);
                TRX_TranHasField(tran.bytes.get(), name.c_str());
                break;
            }
            case 4:
                Frame(tran, input);
                break;
            default:
                Inspect(input);
                break;
        }
    }
    return 0;
}

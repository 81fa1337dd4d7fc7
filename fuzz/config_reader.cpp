// The configuration file reader on arbitrary file bytes: read, look every
// variable up with a buffer of exactly its size and one byte short, write the
// file back and read it again.
#include <cstring>
#include <memory>

#include "config/config.h"
#include "fuzz_support.h"

// Runs one input through two ConfigStore objects that share a scratch file, overwritten at the
// start of each run. The first store loads the bytes, checks lookups against its own slots, then
// deletes one variable, adds another and writes; the second must find the added one. A broken
// expectation aborts through fuzz::Fail, while a failed Put or Write only skips the read-back.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = fuzz::Scratch().File("quelmarin.cfg");
    fuzz::WriteBytes(path, data, size);

    ConfigStore store;
    if (store.Init(path.c_str(), kConfigModeFile) != 0) {
        fuzz::Fail("an existing configuration file cannot be opened");
    }
    store.Read();
    // The walk ends at the first unused slot; a deleted slot met before that is passed over.
    for (size_t index = 0; index < kConfigSlots && store.Slot(index).used; ++index) {
        const ConfigSlot& slot = store.Slot(index);
        if (slot.deleted != 0) {
            continue;
        }
        const std::string name = slot.VarName;
        const std::string value = slot.VarValue;
        const size_t exact = value.size() + 1;
        // The value "abc" makes exact 4, so fits holds 4 bytes and tight 3; an empty value makes
        // exact 1, and tight still gets 1 byte though its lookup is skipped.
        std::unique_ptr<char[]> fits(new char[exact]);
        std::unique_ptr<char[]> tight(new char[exact - 1 + (exact == 1)]);
        // Only the first variable of a name is found.
        bool first = true;
        for (size_t earlier = 0; earlier < index; ++earlier) {
            const ConfigSlot& other = store.Slot(earlier);
            first = first && (other.deleted != 0 || other.VarName != name);
        }
        if (name.empty() || !first) {
            continue;
        }
        if (store.Get(name.c_str(), fits.get(), exact) != 0 || value != fits.get()) {
            fuzz::Fail("a variable read from the file cannot be looked up");
        }
        if (exact > 1 && store.Get(name.c_str(), tight.get(), exact - 1) == 0) {
            fuzz::Fail("a lookup wrote a value into a buffer too small for it");
        }
    }
    // Held as a copy, so the name does not depend on the slot while Delete works.
    std::string firstName = store.Slot(0).used ? store.Slot(0).VarName : "none";
    store.Delete(firstName.c_str());
    bool written = store.Put("QuelmarinFuzz", "1") == 0 && store.Write() == 0;
    store.Exit();

    ConfigStore again;
    if (written && again.Init(path.c_str(), kConfigModeFile) == 0) {
        again.Read();
        char value[8] = {};
        if (again.Get("QuelmarinFuzz", value, sizeof value) != 0 || strcmp(value, "1") != 0) {
            fuzz::Fail("a variable written to the file does not read back");
        }
    }
    again.Exit();
    return 0;
}

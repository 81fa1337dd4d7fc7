// The key store on its own: order, limits, and what a damaged values file does.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/registry.h"

namespace {

namespace fs = std::filesystem;

// Runs the file-system key store against a fresh temporary root, with "Software" open for writing
// and an empty key "App" below it. The tests work through key_, open further handles on the same
// key to check that they agree, or write the key's ".values" file directly to damage it. Expected
// results follow from the store keeping values in a list that is loaded before every read or
// change and rewritten whole after a change.
class ConfigRegistryKey : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/quelmarin-registry-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        // Opening for writing is what creates "Software" in the new root; opening for reading
        // would return null here.
        software_ = RegistryKey::OpenSoftware(root_, RegistryAccess::kReadWrite);
        ASSERT_NE(software_, nullptr);
        bool created = false;
        key_ = software_->CreateSubKey("App", &created);
        ASSERT_NE(key_, nullptr);
        EXPECT_TRUE(created);
    }

    void TearDown() override {
        key_.reset();
        software_.reset();
        fs::remove_all(root_);
    }

    // The loop ends at the first result other than kOk, so a read failure shows up as a shorter
    // list. The capacities are the store's limits: 255 name characters plus a zero, and 256 data
    // bytes.
    std::vector<std::string> Names(RegistryKey& key) {
        std::vector<std::string> names;
        std::string name;
        std::string data;
        for (uint32_t i = 0; key.EnumValue(i, 256, 256, &name, &data) == RegistryResult::kOk; ++i) {
            names.push_back(name);
        }
        return names;
    }

    std::string root_;
    std::unique_ptr<RegistryKey> software_;
    std::unique_ptr<RegistryKey> key_;
};

TEST_F(ConfigRegistryKey, EnumeratesInFirstSetOrderWithinLimits) {
    ASSERT_EQ(key_->SetString("x", "1"), RegistryResult::kOk);
    ASSERT_EQ(key_->SetString("y", "2"), RegistryResult::kOk);
    ASSERT_EQ(key_->SetString("z", "3"), RegistryResult::kOk);
    // Setting an existing name replaces its data in place, so "x" stays first instead of moving
    // behind "z".
    ASSERT_EQ(key_->SetString("x", "one"), RegistryResult::kOk);
    EXPECT_EQ(Names(*key_), (std::vector<std::string>{"x", "y", "z"}));

    std::string name;
    std::string data;
    ASSERT_EQ(key_->EnumValue(0, 256, 256, &name, &data), RegistryResult::kOk);
    // The explicit length 4 keeps the zero, at which a plain C string would end.
    EXPECT_EQ(data, std::string("one\0", 4));  // a string's data carry its zero
    // The name "x" needs two bytes with its terminating zero, and the data "one" needs four, so
    // capacities of 1 and 3 are each one short.
    EXPECT_EQ(key_->EnumValue(0, 1, 256, &name, &data), RegistryResult::kMoreData);
    EXPECT_EQ(key_->EnumValue(0, 256, 3, &name, &data), RegistryResult::kMoreData);
    EXPECT_EQ(key_->EnumValue(3, 256, 256, &name, &data), RegistryResult::kNoMoreItems);

    // Both sizes are exactly at the limit: 255 characters of text and the zero make 256 bytes. The
    // next two calls go one over, first in the name, then in the data.
    EXPECT_EQ(key_->SetString(std::string(255, 'n'), std::string(255, 'd')), RegistryResult::kOk);
    EXPECT_EQ(key_->SetString(std::string(256, 'n'), "1"), RegistryResult::kFailed);
    EXPECT_EQ(key_->SetString("n", std::string(256, 'd')), RegistryResult::kFailed);
    EXPECT_EQ(key_->SetString("", "1"), RegistryResult::kFailed);

    EXPECT_EQ(key_->DeleteValue("y"), RegistryResult::kOk);
    EXPECT_EQ(key_->DeleteValue("y"), RegistryResult::kNotFound);
    uint32_t count = 0;
    ASSERT_EQ(key_->CountValues(&count), RegistryResult::kOk);
    // Three short names and the long one make four, less the deleted "y"; the refused calls added
    // nothing.
    EXPECT_EQ(count, 3u);
}

TEST_F(ConfigRegistryKey, SecondHandleSeesChangesMadeThroughTheFirst) {
    // Starts as true so that the check below proves the call wrote false.
    bool created = true;
    auto other = software_->CreateSubKey("App", &created);
    ASSERT_NE(other, nullptr);
    EXPECT_FALSE(created);
    uint32_t count = 99;
    // This also makes the second handle remember that there is no values file yet, a state it must
    // give up after the next write.
    ASSERT_EQ(other->CountValues(&count), RegistryResult::kOk);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(key_->SetString("a", "1"), RegistryResult::kOk);
    // The second handle has to reload before it adds "b"; writing out its remembered empty list
    // would lose "a".
    ASSERT_EQ(other->SetString("b", "2"), RegistryResult::kOk);
    EXPECT_EQ(Names(*key_), (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(key_->DeleteValue("b"), RegistryResult::kOk);
    // The second handle still remembers "b" from its own write, but the deletion renamed a new
    // file in, so the identity check fails and it reads again.
    EXPECT_EQ(other->DeleteValue("b"), RegistryResult::kNotFound);
}

TEST_F(ConfigRegistryKey, RefusesEmptyKeyPathComponents) {
    for (const char* path : {"", "\\App", "App\\", "A\\\\B"}) {
        bool created = false;
        EXPECT_EQ(software_->CreateSubKey(path, &created), nullptr) << path;
    }
    // One character over the 255 allowed for a component; the null pointer shows that the caller
    // may leave out `created`.
    EXPECT_EQ(software_->CreateSubKey(std::string(256, 'k'), nullptr), nullptr);
}

TEST_F(ConfigRegistryKey, DamagedValuesFileFailsAndIsKept) {
    // Among the samples, "5 3" promises eight bytes where two follow, and "1 1" with "abc" has a
    // letter where the closing newline belongs. The 20 nines overflow a 64-bit length, while
    // 18446744073709551615 just fits but would wrap to 1 if 2 were added, so the parser must
    // compare before it adds. The last sample needs its length of 14 because it contains a zero.
    const std::vector<std::string> damaged = {
        "",
        "not ours\n",
        "QMREG1\n5 3\nab",
        "QMREG1\n1 1\nab",
        "QMREG1\n1 1\nabc",
        "QMREG1\n0 1\nx\n",
        "QMREG1\n1x 1\nab\n",
        "QMREG1\n99999999999999999999 1\nab\n",
        "QMREG1\n18446744073709551615 2\nab\n",
        std::string("QMREG1\n1 1\n\0a\n", 14),
    };
    std::string path = root_ + "/Software/App/.values";
    for (const std::string& content : damaged) {
        SCOPED_TRACE(content);
        // The temporary stream closes at the end of the statement, so the content is in the file
        // before the key reads it.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        uint32_t count = 0;
        std::string name;
        std::string data;
        EXPECT_EQ(key_->CountValues(&count), RegistryResult::kFailed);
        EXPECT_EQ(key_->EnumValue(0, 256, 256, &name, &data), RegistryResult::kFailed);
        // Changes load the file first and stop when it does not parse, so a damaged file is not
        // replaced by a new one.
        EXPECT_EQ(key_->SetString("a", "1"), RegistryResult::kFailed);
        EXPECT_EQ(key_->DeleteValue("a"), RegistryResult::kFailed);
        std::ifstream in(path, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
    }
}

// A key opened for reading reads what is there and changes nothing; only a
// key opened for writing creates keys.
TEST_F(ConfigRegistryKey, KeyOpenedForReadingOnlyReads) {
    ASSERT_EQ(key_->SetString("host", "gw"), RegistryResult::kOk);
    auto readSoftware = RegistryKey::OpenSoftware(root_, RegistryAccess::kRead);
    ASSERT_NE(readSoftware, nullptr);
    // Refused because the handle was opened for reading, whatever the file permissions are, so
    // this also holds for a test run as root.
    EXPECT_EQ(readSoftware->CreateSubKey("Other", nullptr), nullptr);
    EXPECT_EQ(readSoftware->OpenSubKey("Other", RegistryAccess::kRead), nullptr);
    EXPECT_FALSE(fs::exists(root_ + "/Software/Other"));
    auto readKey = readSoftware->OpenSubKey("App", RegistryAccess::kRead);
    ASSERT_NE(readKey, nullptr);
    EXPECT_EQ(Names(*readKey), std::vector<std::string>{"host"});
    EXPECT_EQ(readKey->SetString("host", "other"), RegistryResult::kFailed);
    EXPECT_EQ(readKey->DeleteValue("host"), RegistryResult::kFailed);
    uint32_t count = 0;
    // Counted through the writable handle after both refusals, to show that the value is still
    // stored.
    ASSERT_EQ(key_->CountValues(&count), RegistryResult::kOk);
    EXPECT_EQ(count, 1u);
    // A root without "Software" gives nothing to read, and is not changed.
    const std::string empty = root_ + "/empty";
    fs::create_directory(empty);
    EXPECT_EQ(RegistryKey::OpenSoftware(empty, RegistryAccess::kRead), nullptr);
    EXPECT_FALSE(fs::exists(empty + "/Software"));
}

}  // namespace

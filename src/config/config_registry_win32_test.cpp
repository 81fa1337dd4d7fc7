// The configuration store in registry mode on the real registry, each test
// under a key of its own below HKEY_LOCAL_MACHINE\Software, removed after.
#define WIN32_LEAN_AND_MEAN
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/config_test_util.h"

namespace {

// These tests change the machine's registry, so the key name carries the process id and the test's
// name to keep runs and tests apart. The key tree is removed both before and after a test.
class ConfigRegistryWin32 : public ConfigFixture {
  protected:
    void SetUp() override {
        ConfigFixture::SetUp();
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        // Process 1234 running CreatesTheKeyThenOpensIt gets
        // "QuelmarinTest1234\\CreatesTheKeyThenOpensIt".
        key_ = "QuelmarinTest" + std::to_string(GetCurrentProcessId()) + "\\" + test->name();
        // A run that ended before its TearDown may have left keys under the same process id, and
        // the tests count on a key that does not exist yet.
        RemoveTestKeys();
    }
    void TearDown() override {
        RemoveTestKeys();
        ConfigFixture::TearDown();
    }
    void RemoveTestKeys() {
        // The part before the first backslash is the level shared by this process's tests, so the
        // whole tree goes and not just the last level.
        std::string top = key_.substr(0, key_.find('\\'));
        // The status is ignored because the tree is usually not there when SetUp calls this.
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, ("Software\\" + top).c_str());
    }

    void Open(ConfigStore& store) { ASSERT_EQ(store.Init(key_.c_str(), kConfigModeRegistry), 0); }

    // What a fresh store reads back, in name order: the registry does not
    // promise an enumeration order.
    Variables Saved() {
        ConfigStore store;
        Open(store);
        store.Read();
        Variables live = Live(store);
        // Pairs compare by name first, so expected lists are written in name order: host, path,
        // port.
        std::sort(live.begin(), live.end());
        return live;
    }

    // The raw value as the registry holds it.
    bool RawValue(const char* name, DWORD* type, std::string* data) {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, ("Software\\" + key_).c_str(), 0, KEY_READ, &key) !=
            ERROR_SUCCESS) {
            return false;
        }
        char buffer[512];
        DWORD size = sizeof buffer;
        LONG status =
            RegQueryValueExA(key, name, nullptr, type, reinterpret_cast<BYTE*>(buffer), &size);
        // Closed before the status is looked at, so that both ways out release the key.
        RegCloseKey(key);
        if (status != ERROR_SUCCESS) {
            return false;
        }
        data->assign(buffer, size);
        return true;
    }

    std::string key_;
};

// The store is closed and opened again on the same key, and the last check opens the key without
// the store, so its existence does not rest on the log alone.
TEST_F(ConfigRegistryWin32, CreatesTheKeyThenOpensIt) {
    ConfigStore store;
    Open(store);
    EXPECT_EQ(CountLog("DEBUG\tCONFIG_Init configKey creada exitosamente"), 1);
    store.Exit();
    Open(store);
    EXPECT_EQ(CountLog("DEBUG\tCONFIG_Init configKey abierta exitosamente"), 1);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, ("Software\\" + key_).c_str(), 0, KEY_READ, &key),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_TRUE(ErrorLines().empty());
}

TEST_F(ConfigRegistryWin32, WritesStringValuesAndReadsThemBack) {
    {
        ConfigStore store;
        Open(store);
        EXPECT_EQ(store.Read(), -1);  // a key without values
        ASSERT_EQ(store.Put("host", "127.0.0.1"), 0);
        ASSERT_EQ(store.Put("port", "9000"), 0);
        ASSERT_EQ(store.Put("path", " C:\\Quelmarin\\in\t"), 0);
        ASSERT_EQ(store.Write(), 0);
    }
    DWORD type = 0;
    std::string data;
    ASSERT_TRUE(RawValue("host", &type, &data));
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(data, std::string("127.0.0.1", 10));  // with its terminating zero
    EXPECT_EQ(
        Saved(),
        (Variables{{"host", "127.0.0.1"}, {"path", " C:\\Quelmarin\\in\t"}, {"port", "9000"}}));
}

TEST_F(ConfigRegistryWin32, SecondWriteAfterOneDeleteFailsAtTheDeletedVariable) {
    ConfigStore store;
    Open(store);
    ASSERT_EQ(store.Put("a", "1"), 0);
    ASSERT_EQ(store.Put("b", "2"), 0);
    ASSERT_EQ(store.Put("c", "3"), 0);
    ASSERT_EQ(store.Write(), 0);
    ASSERT_EQ(store.Delete("b"), 0);
    EXPECT_EQ(store.Write(), 0);
    DWORD type = 0;
    std::string data;
    // The first Write after the Delete has already taken the value out of the registry.
    EXPECT_FALSE(RawValue("b", &type, &data));
    EXPECT_EQ(Saved(), (Variables{{"a", "1"}, {"c", "3"}}));

    ASSERT_EQ(store.Put("a", "10"), 0);
    ASSERT_EQ(store.Put("c", "30"), 0);
    EXPECT_EQ(store.Write(), -1);  // "b" is no longer there to remove
    // Write stopped at slot 1, the deleted "b": "a" before it is new, "c" after it still has its
    // old value.
    EXPECT_EQ(Saved(), (Variables{{"a", "10"}, {"c", "3"}}));
}

// The limit is 255 bytes without the terminating zero. "fits" in slot 0 is written before Write
// fails at "long", and nothing is left under the refused name.
TEST_F(ConfigRegistryWin32, ValueTooLongToEnumerateBackFailsTheWrite) {
    ConfigStore store;
    Open(store);
    ASSERT_EQ(store.Put("fits", std::string(255, 'v').c_str()), 0);
    ASSERT_EQ(store.Put("long", std::string(256, 'v').c_str()), 0);
    EXPECT_EQ(store.Write(), -1);
    EXPECT_EQ(Saved(), (Variables{{"fits", std::string(255, 'v')}}));
}

}  // namespace

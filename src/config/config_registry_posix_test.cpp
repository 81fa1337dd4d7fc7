// The configuration store in registry mode, on a key store in a temporary root.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/config_test_util.h"

namespace {

namespace fs = std::filesystem;

// A backslash separates the levels of a key; in the key store this one becomes the directories
// Software/Quelmarin/Client below the root.
constexpr const char* kKey = "Quelmarin\\Client";

class ConfigRegistry : public ConfigFixture {
  protected:
    void SetUp() override {
        ConfigFixture::SetUp();
        root_ = Path("registry");
        // Init fails on a missing root and does not create it, so the directory must exist before
        // the first Open.
        fs::create_directory(root_);
    }

    // A store on the test's root, opened on `key`.
    void Open(ConfigStore& store, const char* key = kKey) {
        // The root is taken at the next Init, so it has to be set first.
        store.SetRegistryRoot(root_.c_str());
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_EQ(store.Init(key, kConfigModeRegistry), 0);
    }

    // What a fresh store reads from `key`.
    Variables Saved(const char* key = kKey) {
        // A new store starts with an empty table, so what it returns comes from the key and not
        // from the writer's slots.
        ConfigStore store;
        Open(store, key);
        // Read gives -1 for a key without values; the result is dropped and only the variables are
        // compared.
        store.Read();
        return Live(store);
    }

    std::string root_;
};

// Init logs one message for a key it had to make and another for one it found. Exit leaves the
// key's directory in place, so the second Init on the same store opens it.
TEST_F(ConfigRegistry, TellsCreatedKeyFromOpenedOne) {
    ConfigStore store;
    Open(store);
    EXPECT_EQ(CountLog("DEBUG\tCONFIG_Init configKey creada exitosamente"), 1);
    store.Exit();
    Open(store);
    EXPECT_EQ(CountLog("DEBUG\tCONFIG_Init configKey abierta exitosamente"), 1);
    EXPECT_TRUE(fs::is_directory(root_ + "/Software/Quelmarin/Client"));
    EXPECT_TRUE(ErrorLines().empty());
}

TEST_F(ConfigRegistry, MissingRootIsAnOpenFailure) {
    std::string missing = Path("no-such-root");
    ConfigStore store;
    store.SetRegistryRoot(missing.c_str());
    EXPECT_EQ(store.Init(kKey, kConfigModeRegistry), -1);
    EXPECT_EQ(ErrorLines(),
              std::vector<std::string>{"CONFIG_Init intentando abrir seccion de registry"});
    // The failed Init must not have made the root on its way.
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_EQ(store.Read(), -1);
    EXPECT_EQ(store.Write(), -1);
}

TEST_F(ConfigRegistry, RootFromTheEnvironment) {
    ASSERT_EQ(setenv("QUELMARIN_REGISTRY_ROOT", root_.c_str(), 1), 0);
    ConfigStore store;
    int result = store.Init(kKey, kConfigModeRegistry);
    // The variable belongs to the whole process, so it is removed before the checks and cannot
    // steer the stores of later tests.
    unsetenv("QUELMARIN_REGISTRY_ROOT");
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(fs::is_directory(root_ + "/Software/Quelmarin/Client"));
}

TEST_F(ConfigRegistry, WritesAndReadsBackInFirstSetOrder) {
    {
        ConfigStore store;
        Open(store);
        EXPECT_EQ(store.Read(), -1);  // a key without values
        ASSERT_EQ(store.Put("host", "127.0.0.1"), 0);
        ASSERT_EQ(store.Put("port", "9000"), 0);
        // Registry mode keeps blanks at both ends of a value, where the file reader strips spaces.
        ASSERT_EQ(store.Put("padded", " \tkept as is\t "), 0);
        ASSERT_EQ(store.Write(), 0);
    }
    EXPECT_EQ(Saved(),
              (Variables{{"host", "127.0.0.1"}, {"port", "9000"}, {"padded", " \tkept as is\t "}}));
    {
        // Rewriting a value keeps its place; loading starts at slot 0.
        ConfigStore store;
        // There is no Read here: the table holds just "port" and "host", and Write leaves
        // "padded", which it does not know, as it is in the key.
        Open(store);
        ASSERT_EQ(store.Put("port", "9100"), 0);
        ASSERT_EQ(store.Put("host", "10.0.0.1"), 0);
        ASSERT_EQ(store.Write(), 0);
    }
    // "host" still comes first although this store put "port" first: the key keeps the order in
    // which names were first set.
    EXPECT_EQ(Saved(),
              (Variables{{"host", "10.0.0.1"}, {"port", "9100"}, {"padded", " \tkept as is\t "}}));
}

// Delete only marks the slot, so "b" stays in slot 1 for the life of the table. The first Write
// removes its value from the key; the next one tries to remove it again, finds nothing and stops
// there.
TEST_F(ConfigRegistry, SecondWriteAfterOneDeleteFailsAtTheDeletedVariable) {
    ConfigStore store;
    Open(store);
    ASSERT_EQ(store.Put("a", "1"), 0);
    ASSERT_EQ(store.Put("b", "2"), 0);
    ASSERT_EQ(store.Put("c", "3"), 0);
    ASSERT_EQ(store.Write(), 0);
    ASSERT_EQ(store.Delete("b"), 0);
    EXPECT_EQ(store.Write(), 0);
    EXPECT_EQ(Saved(), (Variables{{"a", "1"}, {"c", "3"}}));

    ASSERT_EQ(store.Put("a", "10"), 0);
    ASSERT_EQ(store.Put("c", "30"), 0);
    ASSERT_EQ(store.Put("d", "4"), 0);
    EXPECT_EQ(store.Write(), -1);
    // "a" comes before the deleted "b" and is written; nothing after it is.
    EXPECT_EQ(Saved(), (Variables{{"a", "10"}, {"c", "3"}}));
}

// 255 bytes is the longest value the key takes. Write goes through the slots in order and stops at
// "long" in slot 1, so "after" in slot 2 is not saved.
TEST_F(ConfigRegistry, ValueTheKeyCannotHoldFailsTheWrite) {
    ConfigStore store;
    Open(store);
    ASSERT_EQ(store.Put("fits", std::string(255, 'v').c_str()), 0);
    ASSERT_EQ(store.Put("long", std::string(256, 'v').c_str()), 0);
    ASSERT_EQ(store.Put("after", "1"), 0);
    EXPECT_EQ(store.Write(), -1);
    // What was written stays readable.
    EXPECT_EQ(Saved(), (Variables{{"fits", std::string(255, 'v')}}));
}

TEST_F(ConfigRegistry, HostileNamesStayInsideTheirKey) {
    // Only the backslash separates levels: "a/../../x" is one level whose slashes and dots are
    // escaped, while "..\\..\\x" is three levels.
    const std::vector<std::string> keys = {"a/../../x", "..\\..\\x", "..", "Quelmarin\\.."};
    // The names include path steps, the values file's own name, text that looks like an escape and
    // an absolute path; all must come back unchanged and in this order.
    const Variables values = {{"../../x", "1"}, {"a/b", "2"}, {"..", "3"},
                              {".values", "4"}, {"%2E", "5"}, {"/etc/passwd", "6"}};
    for (const std::string& key : keys) {
        SCOPED_TRACE(key);
        {
            ConfigStore store;
            Open(store, key.c_str());
            for (const auto& [name, value] : values) {
                ASSERT_EQ(store.Put(name.c_str(), value.c_str()), 0);
            }
            ASSERT_EQ(store.Write(), 0);
        }
        EXPECT_EQ(Saved(key.c_str()), values);
    }
    // The temporary directory holds the log and the root; below the root,
    // only key directories and one values file in each key.
    std::vector<std::string> top;
    for (const auto& entry : fs::directory_iterator(dir_)) {
        top.push_back(entry.path().filename());
    }
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"log", "registry"}));
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
        std::string relative = fs::relative(entry.path(), root_);
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(relative.rfind("Software", 0), 0u) << relative;
        if (!entry.is_directory()) {
            files.push_back(relative);
        }
    }
    // Directory iteration has no fixed order, so both sides are compared sorted; '%' sorts before
    // '.', which puts the deeper %2E%2E path first.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{
                         "Software/%2E%2E/%2E%2E/x/.values",
                         "Software/%2E%2E/.values",
                         "Software/Quelmarin/%2E%2E/.values",
                         "Software/a%2F%2E%2E%2F%2E%2E%2Fx/.values",
                     }));
}

TEST_F(ConfigRegistry, ProcessStoreTakesTheRootSetting) {
    CONFIG_SetRegistryRoot(root_.c_str());
    ASSERT_EQ(CONFIG_Init(kKey, kConfigModeRegistry), 0);
    ASSERT_EQ(CONFIG_Put("a", "1"), 0);
    ASSERT_EQ(CONFIG_Write(), 0);
    CONFIG_Exit();
    // The process store outlives this test; null takes the setting back, so that a later Init does
    // not look in this test's directory.
    CONFIG_SetRegistryRoot(nullptr);
    EXPECT_EQ(Saved(), (Variables{{"a", "1"}}));
}

// An account that may only read the key store still reads its
// configuration; only writing needs more.
TEST_F(ConfigRegistry, ReadOnlyKeyStoreIsRead) {
    // The superuser passes permission checks, so the Write below would not fail for it.
    if (geteuid() == 0) {
        GTEST_SKIP() << "root writes anywhere";
    }
    {
        ConfigStore store;
        Open(store);
        ASSERT_EQ(store.Put("host", "gw"), 0);
        ASSERT_EQ(store.Write(), 0);
    }
    // Read and search permission stay, which is enough to find and open the values; without write
    // permission no entry can be added or replaced in these directories.
    for (const char* path : {"/Software/Quelmarin/Client", "/Software/Quelmarin", "/Software"}) {
        fs::permissions(root_ + path, fs::perms::owner_read | fs::perms::owner_exec);
    }
    ConfigStore store;
    Open(store);
    EXPECT_EQ(store.Read(), 0);
    EXPECT_EQ(Live(store), (Variables{{"host", "gw"}}));
    EXPECT_EQ(store.Write(), -1);
    // Entries of a directory without write permission cannot be removed, so the permissions are
    // given back for the clean-up.
    for (const char* path : {"/Software", "/Software/Quelmarin", "/Software/Quelmarin/Client"}) {
        fs::permissions(root_ + path, fs::perms::owner_all);
    }
}

}  // namespace

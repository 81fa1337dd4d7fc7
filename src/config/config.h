// Configuration store: named text variables of a program, kept in a
// configuration file of the store's own format (mode 0) or as string values
// of a key below "Software" in the key store (mode 3).
//
// One store exists per process; the CONFIG_ functions work on it. A
// ConfigStore object is that same store on its own, for code (and tests) that
// want one they can build and throw away.
//
// The table has kConfigSlots slots filled from the front: the used slots form
// an unbroken run from slot 0 and every scan stops at the first unused one.
// A slot is emptied only by Init and Exit; Delete only marks it deleted.
//
// Calling order: Init, Read, any Get/Put/Delete, Write, Exit. Results are 0
// for success and -1 for failure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

inline constexpr int16_t kConfigModeFile = 0;
inline constexpr int16_t kConfigModeEnvironment = 1;  // reserved, refused
inline constexpr int16_t kConfigModeRegistry = 3;
inline constexpr size_t kConfigSlots = 256;

struct ConfigSlot {
    bool used = false;
    std::string VarName;
    std::string VarValue;
    int16_t deleted = 1;  // an unused slot is deleted too
};

class RegistryKey;

class ConfigStore {
  public:
    ConfigStore();
    ~ConfigStore();
    ConfigStore(const ConfigStore&) = delete;
    ConfigStore& operator=(const ConfigStore&) = delete;

    int Init(const char* name, int16_t mode);
    int Read();
    // Copies the value and its terminating zero into `value` (of `size`
    // bytes); a value that does not fit is refused and `value` left as it was.
    int Get(const char* name, char* value, size_t size);
    int Put(const char* name, const char* value);
    int Delete(const char* name);
    int Write();
    int Exit();

    // The directory the key store of registry mode lives under, taken at the
    // next Init. Null or empty: $QUELMARIN_REGISTRY_ROOT, else
    // kRegistryDefaultRoot.
    void SetRegistryRoot(const char* path);

    const ConfigSlot& Slot(size_t index) const { return slots_[index]; }

  private:
    struct FileCloser {
        void operator()(FILE* file) const { fclose(file); }
    };

    void closeAll();
    int initByMode();
    int readFile();
    int readRegistry();
    int put(const char* name, const char* value);
    int writeFile();
    int writeRegistry();
    std::string registryRoot() const;

    std::array<ConfigSlot, kConfigSlots> slots_;
    std::string name_;
    int16_t mode_ = -1;  // none until Init
    std::unique_ptr<FILE, FileCloser> file_;
    std::unique_ptr<RegistryKey> softwareKey_;
    std::unique_ptr<RegistryKey> configKey_;
    std::string registryRoot_;
};

int CONFIG_Init(const char* name, int16_t mode);
int CONFIG_Read();
int CONFIG_Get(const char* name, char* value, size_t size);
int CONFIG_Put(const char* name, const char* value);
int CONFIG_Delete(const char* name);
int CONFIG_Write();
int CONFIG_Exit();
void CONFIG_SetRegistryRoot(const char* path);

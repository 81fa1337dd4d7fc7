// The machine-wide key store that the configuration store's registry mode
// keeps its variables in: the "Software" key and keys below it, each holding
// named string values.
//
// Only the operations the configuration store needs exist: open "Software",
// create-or-open a key below it, count its values, enumerate them by index,
// set a string value, delete a value; a key is closed by destroying its object.
//
// Limits: a value name has 1 to kRegistryMaxValueName characters and the data
// of a value at most kRegistryMaxValueData bytes, the terminating zero of a
// string included. Setting refuses more, so that everything written can be
// enumerated back into buffers of those sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

inline constexpr const char* kRegistryDefaultRoot = "/var/lib/quelmarin/registry";
inline constexpr size_t kRegistryMaxValueName = 255;
inline constexpr size_t kRegistryMaxValueData = 256;

enum class RegistryResult {
    kOk,
    kNoMoreItems,  // enumeration index past the last value
    kMoreData,     // the value's name or data does not fit the capacities given
    kNotFound,     // no value of that name
    kFailed,       // the key store could not be read or written
};

// What a key is opened for: reading needs no more than read access, which a
// standard account has below HKEY_LOCAL_MACHINE.
enum class RegistryAccess { kRead, kReadWrite };

class RegistryKey {
  public:
    ~RegistryKey();
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    // Opens the "Software" key of the key store kept under `root` for
    // `access`. Null when it cannot be had.
    static std::unique_ptr<RegistryKey> OpenSoftware(const std::string& root,
                                                     RegistryAccess access);

    // Opens the existing key at `path` below this one for `access`; the
    // components of `path` are separated by backslashes. Null when it is
    // missing or cannot be opened so.
    std::unique_ptr<RegistryKey> OpenSubKey(std::string_view path, RegistryAccess access) const;

    // Creates or opens the key at `path` below this one, which must be open
    // for writing, for reading and writing. `created` tells whether the key
    // was new. Null when it can be neither created nor opened.
    std::unique_ptr<RegistryKey> CreateSubKey(std::string_view path, bool* created) const;

    // SetString and DeleteValue need a key opened for writing (kFailed else).

    RegistryResult CountValues(uint32_t* count);

    // Value number `index`, in a stable order: values keep the position they
    // were first set at. `name` must fit in `nameCapacity` bytes with a
    // terminating zero and `data` in `dataCapacity` bytes, else kMoreData.
    RegistryResult EnumValue(uint32_t index, size_t nameCapacity, size_t dataCapacity,
                             std::string* name, std::string* data);

    // Sets `name` to the string `text`; the data stored are the text and its
    // terminating zero.
    RegistryResult SetString(std::string_view name, std::string_view text);

    // kNotFound when the key holds no value of that name.
    RegistryResult DeleteValue(std::string_view name);

    struct Impl;

  private:
    explicit RegistryKey(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

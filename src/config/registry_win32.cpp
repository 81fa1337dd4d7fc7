// The key store on Windows: the machine's registry, HKEY_LOCAL_MACHINE and
// its "Software" key. The root that the file-system stand-in takes has no
// meaning here and is ignored.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>
#include <vector>

#include "config/registry.h"

// Implements the key store as a thin layer over the registry API. Each RegistryKey owns one open
// HKEY through its Impl: OpenSoftware gets the first, and OpenSubKey and CreateSubKey derive
// others from it. Failing to open or create gives null, while the value operations pass the call's
// status through resultOf. Nothing is cached, so each call sees what the registry holds at that
// moment.
struct RegistryKey::Impl {
    explicit Impl(HKEY opened) : key(opened) {}
    // Closes the handle exactly once, which is why Impl cannot be copied.
    ~Impl() { RegCloseKey(key); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    HKEY key;
};

namespace {

// Access is enforced by the registry itself: setting or deleting through a KEY_READ handle is
// denied, which resultOf turns into kFailed.
REGSAM accessMask(RegistryAccess access) {
    return access == RegistryAccess::kRead ? KEY_READ : KEY_READ | KEY_WRITE;
}

RegistryResult resultOf(LONG status) {
    switch (status) {
        case ERROR_SUCCESS:
            return RegistryResult::kOk;
        case ERROR_NO_MORE_ITEMS:
            return RegistryResult::kNoMoreItems;
        case ERROR_MORE_DATA:
            return RegistryResult::kMoreData;
        case ERROR_FILE_NOT_FOUND:
            return RegistryResult::kNotFound;
        // Everything else, a denied access included, counts as a failure of the store.
        default:
            return RegistryResult::kFailed;
    }
}

}  // namespace

RegistryKey::RegistryKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
RegistryKey::~RegistryKey() = default;

std::unique_ptr<RegistryKey> RegistryKey::OpenSoftware(const std::string&, RegistryAccess access) {
    HKEY software = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, accessMask(access), &software) !=
        ERROR_SUCCESS) {
        return nullptr;
    }
    // The constructor is private, so make_unique cannot reach it.
    return std::unique_ptr<RegistryKey>(new RegistryKey(std::make_unique<Impl>(software)));
}

std::unique_ptr<RegistryKey> RegistryKey::OpenSubKey(std::string_view path,
                                                     RegistryAccess access) const {
    if (path.empty()) {
        return nullptr;  // the registry would hand back "Software" itself
    }
    // A string_view need not end in a zero, which the API requires. The registry takes the whole
    // backslash path in one call, so it is not split here.
    std::string name(path);
    HKEY key = nullptr;
    if (RegOpenKeyExA(impl_->key, name.c_str(), 0, accessMask(access), &key) != ERROR_SUCCESS) {
        return nullptr;
    }
    return std::unique_ptr<RegistryKey>(new RegistryKey(std::make_unique<Impl>(key)));
}

std::unique_ptr<RegistryKey> RegistryKey::CreateSubKey(std::string_view path, bool* created) const {
    if (path.empty()) {
        return nullptr;  // the registry would hand back "Software" itself
    }
    std::string name(path);
    HKEY key = nullptr;
    DWORD disposition = 0;
    // Missing keys along the path are created as well, and non-volatile keys survive a restart.
    if (RegCreateKeyExA(impl_->key, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        accessMask(RegistryAccess::kReadWrite), nullptr, &key,
                        &disposition) != ERROR_SUCCESS) {
        return nullptr;
    }
    // Written only on success, and the caller may pass null.
    if (created != nullptr) {
        *created = disposition == REG_CREATED_NEW_KEY;
    }
    return std::unique_ptr<RegistryKey>(new RegistryKey(std::make_unique<Impl>(key)));
}

RegistryResult RegistryKey::CountValues(uint32_t* count) {
    DWORD values = 0;
    // Only the number of values is wanted, so the other outputs stay null.
    LONG status = RegQueryInfoKeyA(impl_->key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   &values, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_SUCCESS) {
        *count = values;
    }
    return resultOf(status);
}

RegistryResult RegistryKey::EnumValue(uint32_t index, size_t nameCapacity, size_t dataCapacity,
                                      std::string* name, std::string* data) {
    // At least one byte each, so that data() points at real storage even for a capacity of 0.
    std::vector<char> nameBuffer(nameCapacity > 0 ? nameCapacity : 1);
    std::vector<BYTE> dataBuffer(dataCapacity > 0 ? dataCapacity : 1);
    // Both lengths go in as capacities and come back as actual sizes. For "host" set to "gw", 256
    // and 256 become 4, without the zero, and 3, with it.
    DWORD nameLength = static_cast<DWORD>(nameCapacity);  // characters, the zero included
    DWORD dataLength = static_cast<DWORD>(dataCapacity);
    DWORD type = 0;
    LONG status = RegEnumValueA(impl_->key, index, nameBuffer.data(), &nameLength, nullptr, &type,
                                dataBuffer.data(), &dataLength);
    // Leaves `name` and `data` untouched when there is nothing to return.
    if (status != ERROR_SUCCESS) {
        return resultOf(status);
    }
    name->assign(nameBuffer.data(), nameLength);
    data->assign(reinterpret_cast<const char*>(dataBuffer.data()), dataLength);
    return RegistryResult::kOk;
}

RegistryResult RegistryKey::SetString(std::string_view name, std::string_view text) {
    // The text may have 255 characters at most, since its zero takes the last of the 256 bytes.
    if (name.empty() || name.size() > kRegistryMaxValueName ||
        text.size() + 1 > kRegistryMaxValueData) {
        return RegistryResult::kFailed;  // could not be enumerated back
    }
    std::string valueName(name);
    std::string data(text);  // with its terminating zero
    // The size passed includes the zero, so "gw" is stored as three bytes, the same data as in the
    // file-system store.
    return resultOf(RegSetValueExA(impl_->key, valueName.c_str(), 0, REG_SZ,
                                   reinterpret_cast<const BYTE*>(data.c_str()),
                                   static_cast<DWORD>(data.size() + 1)));
}

RegistryResult RegistryKey::DeleteValue(std::string_view name) {
    std::string valueName(name);
    // A missing value is reported as ERROR_FILE_NOT_FOUND, which becomes kNotFound.
    return resultOf(RegDeleteValueA(impl_->key, valueName.c_str()));
}

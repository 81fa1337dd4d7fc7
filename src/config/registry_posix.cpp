// Key store on the file system.
//
// Layout under the root directory:
//   <root>/Software/<component>/<component>/.values
// A key is a directory; each component of a key path becomes one directory
// named by percent-encoding every byte outside [A-Za-z0-9_-], so "." and ".."
// and "/" never reach the file system as such and no key path can leave the
// root. The root itself must exist (it stands for the machine's key store);
// "Software" is created in it on first use.
//
// The values of a key live in its ".values" file, rewritten whole through
// FILE_WriteWhole on every change, so that a crash leaves the old values or
// the new ones. Value names are never file names. Encoded components hold no
// ".", so ".values" and the writer's temporary files cannot meet a subkey.
//
// ".values" holds the line "QMREG1", then per value, in enumeration order:
//   "<name length> <data length>\n" <name bytes> <data bytes> "\n"
// A file that does not parse fails every operation on the key; nothing in it
// is trusted beyond its own length.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <utility>
#include <vector>

#include "config/registry.h"
#include "file/durable.h"
#include "file/file.h"

namespace {

constexpr std::string_view kValuesFile = ".values";
constexpr std::string_view kValuesMagic = "QMREG1\n";
// A key holds at most a few hundred short values; a larger file is not ours.
constexpr off_t kMaxValuesFileSize = 16 * 1024 * 1024;
// Windows' own limit for one key name component.
constexpr size_t kMaxKeyComponent = 255;

using ValueList = std::vector<std::pair<std::string, std::string>>;

bool isDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string encodeComponent(std::string_view component) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (char ch : component) {
        auto byte = static_cast<unsigned char>(ch);
        bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                     (byte >= '0' && byte <= '9') || byte == '_' || byte == '-';
        if (plain) {
            encoded += ch;
        } else {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0xF];
        }
    }
    return encoded;
}

bool parseValues(std::string_view text, ValueList* values) {
    if (text.substr(0, kValuesMagic.size()) != kValuesMagic) {
        return false;
    }
    text.remove_prefix(kValuesMagic.size());
    ValueList parsed;
    while (!text.empty()) {
        size_t newline = text.find('\n');
        if (newline == std::string_view::npos) {
            return false;
        }
        const char* cursor = text.data();
        const char* end = text.data() + newline;
        size_t nameLength = 0;
        size_t dataLength = 0;
        auto first = std::from_chars(cursor, end, nameLength);
        if (first.ec != std::errc() || first.ptr == end || *first.ptr != ' ') {
            return false;
        }
        auto second = std::from_chars(first.ptr + 1, end, dataLength);
        if (second.ec != std::errc() || second.ptr != end) {
            return false;
        }
        text.remove_prefix(newline + 1);
        if (nameLength == 0 || nameLength > text.size() || dataLength > text.size() - nameLength ||
            nameLength + dataLength >= text.size() || text[nameLength + dataLength] != '\n') {
            return false;
        }
        std::string_view name = text.substr(0, nameLength);
        if (name.find('\0') != std::string_view::npos) {
            return false;
        }
        parsed.emplace_back(std::string(name), std::string(text.substr(nameLength, dataLength)));
        text.remove_prefix(nameLength + dataLength + 1);
    }
    *values = std::move(parsed);
    return true;
}

std::string serializeValues(const ValueList& values) {
    std::string text(kValuesMagic);
    for (const auto& [name, data] : values) {
        text += std::to_string(name.size());
        text += ' ';
        text += std::to_string(data.size());
        text += '\n';
        text += name;
        text += data;
        text += '\n';
    }
    return text;
}

bool readWhole(const std::string& path, off_t size, std::string* text) {
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    text->assign(static_cast<size_t>(size), '\0');
    size_t got = fread(text->data(), 1, text->size(), file);
    // A byte more than stat said means the file changed under us; the caller
    // then sees a short or unparsable text and fails rather than guessing.
    bool whole = got == text->size() && fgetc(file) == EOF && !ferror(file);
    fclose(file);
    return whole;
}

}  // namespace

struct RegistryKey::Impl {
    std::string directory;
    bool writable = false;

    // The values as last read or written, valid while the file is the same
    // one: every write renames a new file in, which changes the identity.
    ValueList values;
    bool cached = false;
    bool filePresent = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};

    std::string valuesPath() const { return FILE_JoinPath({directory, kValuesFile}); }

    bool sameFile(const struct stat& st) const {
        return filePresent && st.st_dev == device && st.st_ino == inode && st.st_size == size &&
               st.st_mtim.tv_sec == modified.tv_sec && st.st_mtim.tv_nsec == modified.tv_nsec;
    }

    void remember(const struct stat& st) {
        filePresent = true;
        device = st.st_dev;
        inode = st.st_ino;
        size = st.st_size;
        modified = st.st_mtim;
    }

    bool load() {
        std::string path = valuesPath();
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) {
                return false;
            }
            values.clear();
            filePresent = false;
            cached = true;
            return true;
        }
        if (cached && sameFile(st)) {
            return true;
        }
        cached = false;
        std::string text;
        if (!S_ISREG(st.st_mode) || st.st_size > kMaxValuesFileSize ||
            !readWhole(path, st.st_size, &text) || !parseValues(text, &values)) {
            return false;
        }
        remember(st);
        cached = true;
        return true;
    }

    bool store(ValueList updated) {
        std::string path = valuesPath();
        if (FILE_WriteWhole(path, serializeValues(updated)) != 0) {
            cached = false;
            return false;
        }
        values = std::move(updated);
        struct stat st;
        cached = ::stat(path.c_str(), &st) == 0;
        if (cached) {
            remember(st);
        }
        return true;
    }

    ValueList::iterator find(std::string_view name) {
        for (auto it = values.begin(); it != values.end(); ++it) {
            if (it->first == name) {
                return it;
            }
        }
        return values.end();
    }
};

RegistryKey::RegistryKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RegistryKey::~RegistryKey() = default;

namespace {

int accessMode(RegistryAccess access) {
    return access == RegistryAccess::kRead ? R_OK | X_OK : R_OK | W_OK | X_OK;
}

// Goes down `path` ("a\\b\\c") from `directory`, which ends as the last
// component's directory, handing each component's directory to `step` on
// the way. false when a component is empty or too long, or a step fails.
template <class Step>
bool walkKeyPath(std::string& directory, std::string_view path, Step step) {
    while (true) {
        size_t separator = path.find('\\');
        std::string_view component = path.substr(0, separator);
        if (component.empty() || component.size() > kMaxKeyComponent) {
            return false;
        }
        directory = FILE_JoinPath({directory, encodeComponent(component)});
        if (!step(directory)) {
            return false;
        }
        if (separator == std::string_view::npos) {
            return true;
        }
        path.remove_prefix(separator + 1);
    }
}

}  // namespace

std::unique_ptr<RegistryKey> RegistryKey::OpenSoftware(const std::string& root,
                                                       RegistryAccess access) {
    if (root.empty() || !isDirectory(root)) {
        return nullptr;
    }
    std::string software = FILE_JoinPath({root, "Software"});
    if (access == RegistryAccess::kReadWrite && ::mkdir(software.c_str(), 0755) != 0 &&
        errno != EEXIST) {
        return nullptr;
    }
    if (!isDirectory(software) || ::access(software.c_str(), accessMode(access)) != 0) {
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->directory = std::move(software);
    impl->writable = access == RegistryAccess::kReadWrite;
    return std::unique_ptr<RegistryKey>(new RegistryKey(std::move(impl)));
}

std::unique_ptr<RegistryKey> RegistryKey::OpenSubKey(std::string_view path,
                                                     RegistryAccess access) const {
    std::string directory = impl_->directory;
    if (!walkKeyPath(directory, path, [](const std::string&) { return true; })) {
        return nullptr;
    }
    if (!isDirectory(directory) || ::access(directory.c_str(), accessMode(access)) != 0) {
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->directory = std::move(directory);
    impl->writable = access == RegistryAccess::kReadWrite;
    return std::unique_ptr<RegistryKey>(new RegistryKey(std::move(impl)));
}

std::unique_ptr<RegistryKey> RegistryKey::CreateSubKey(std::string_view path, bool* created) const {
    if (!impl_->writable) {
        return nullptr;  // creating needs a key opened for writing
    }
    std::string directory = impl_->directory;
    bool madeLast = false;
    const bool walked = walkKeyPath(directory, path, [&](const std::string& component) {
        if (::mkdir(component.c_str(), 0755) == 0) {
            madeLast = true;
            return true;
        }
        madeLast = false;
        return errno == EEXIST && isDirectory(component);
    });
    if (!walked) {
        return nullptr;
    }
    if (::access(directory.c_str(), R_OK | W_OK | X_OK) != 0) {
        return nullptr;
    }
    if (created != nullptr) {
        *created = madeLast;
    }
    auto impl = std::make_unique<Impl>();
    impl->directory = std::move(directory);
    impl->writable = true;
    return std::unique_ptr<RegistryKey>(new RegistryKey(std::move(impl)));
}

RegistryResult RegistryKey::CountValues(uint32_t* count) {
    if (!impl_->load()) {
        return RegistryResult::kFailed;
    }
    *count = static_cast<uint32_t>(impl_->values.size());
    return RegistryResult::kOk;
}

RegistryResult RegistryKey::EnumValue(uint32_t index, size_t nameCapacity, size_t dataCapacity,
                                      std::string* name, std::string* data) {
    if (!impl_->load()) {
        return RegistryResult::kFailed;
    }
    if (index >= impl_->values.size()) {
        return RegistryResult::kNoMoreItems;
    }
    const auto& [valueName, valueData] = impl_->values[index];
    if (valueName.size() >= nameCapacity || valueData.size() > dataCapacity) {
        return RegistryResult::kMoreData;
    }
    *name = valueName;
    *data = valueData;
    return RegistryResult::kOk;
}

RegistryResult RegistryKey::SetString(std::string_view name, std::string_view text) {
    if (!impl_->writable || name.empty() || name.size() > kRegistryMaxValueName ||
        name.find('\0') != std::string_view::npos || text.size() + 1 > kRegistryMaxValueData) {
        return RegistryResult::kFailed;
    }
    if (!impl_->load()) {
        return RegistryResult::kFailed;
    }
    std::string data(text);
    data += '\0';
    ValueList updated = impl_->values;
    auto it = impl_->find(name);
    if (it != impl_->values.end()) {
        updated[static_cast<size_t>(it - impl_->values.begin())].second = std::move(data);
    } else {
        updated.emplace_back(std::string(name), std::move(data));
    }
    return impl_->store(std::move(updated)) ? RegistryResult::kOk : RegistryResult::kFailed;
}

RegistryResult RegistryKey::DeleteValue(std::string_view name) {
    if (!impl_->writable || !impl_->load()) {
        return RegistryResult::kFailed;
    }
    auto it = impl_->find(name);
    if (it == impl_->values.end()) {
        return RegistryResult::kNotFound;
    }
    ValueList updated = impl_->values;
    updated.erase(updated.begin() + (it - impl_->values.begin()));
    return impl_->store(std::move(updated)) ? RegistryResult::kOk : RegistryResult::kFailed;
}

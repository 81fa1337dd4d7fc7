// Configuration store: the slot table, the configuration file format and the
// registry mode on top of RegistryKey.
//
// The file (mode 0) is open for reading between a successful Init or Write
// and the Read that reaches its end; Write replaces it whole through
// FILE_WriteWhole, so a crash leaves the old configuration or the new one.
// In mode 3 the "Software" key and the configuration key below it stay open
// from Init to Exit.
//
// File format, as written:
//   ";Archivo de configuracion <name> generado automaticamente"
//   ";Creado por <user>"          (left out when the user is unknown)
//   ";<dd/mm/yyyy hh:mm:ss>"      (when the write began)
//   ";"
//   ""
//   "<name> = <value>", ""        (per variable not deleted, in slot order)
//   ";Fin de archivo de configuracion <name>"
#include "config/config.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "config/registry.h"
#include "file/durable.h"
#include "file/file.h"
#include "log/local_time.h"
#include "log/log.h"

namespace {

constexpr int kTrace = 65;
constexpr int kError = 5;
// A line is read at most this many characters at a time; a longer one is
// taken as several lines.
constexpr size_t kLinePiece = 254;
// The enumeration buffers of registry mode: name with its zero, data.
constexpr size_t kEnumNameCapacity = 256;
constexpr size_t kEnumDataCapacity = 256;
// Longer user names are not had at all, as with a 257-byte name buffer.
constexpr size_t kMaxUserName = 256;

const char* orEmpty(const char* text) {
    return text != nullptr ? text : "";
}

bool isEmpty(const char* text) {
    return text == nullptr || *text == '\0';
}

std::string stripBlanks(const std::string& text) {
    size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        return std::string();
    }
    size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

// Reads the next piece of a line into `line`, without its newline. False at
// the end of the file: a piece the file ends in without a newline is not
// taken, whether a whole last line or the tail of a long one.
bool readLinePiece(FILE* file, std::string& line) {
    line.clear();
    for (;;) {
        int ch = getc(file);
        if (ch == EOF) {
            return false;
        }
        if (ch == '\n') {
            // A file written on Windows ends its lines with CR LF.
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            break;
        }
        line.push_back(static_cast<char>(ch));
        if (line.size() == kLinePiece) {
            int next = getc(file);
            if (next == EOF) {
                return false;
            }
            // A line of exactly kLinePiece characters is whole: its newline
            // must not come back as an empty line of its own.
            if (next != '\n') {
                ungetc(next, file);
            }
            break;
        }
    }
    // The table holds C texts: a zero byte ends the line.
    line.resize(strlen(line.c_str()));
    return true;
}

#ifdef _WIN32
std::string currentUserName() {
    char name[kMaxUserName + 1] = "";
    DWORD size = sizeof name;
    return GetUserNameA(name, &size) ? std::string(name) : std::string();
}
#else
std::string currentUserName() {
    std::string name;
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && !isEmpty(found->pw_name)) {
        name = found->pw_name;
    } else {
        char login[kMaxUserName + 1];
        if (getlogin_r(login, sizeof login) == 0 && login[0] != '\0') {
            name = login;
        }
    }
    return name.size() <= kMaxUserName ? name : std::string();
}
#endif

std::string headerDate(time_t now) {
    return LOG_FormatLocalTime(now, "%d/%m/%Y %H:%M:%S");
}

}  // namespace

ConfigStore::ConfigStore() = default;

ConfigStore::~ConfigStore() = default;

void ConfigStore::SetRegistryRoot(const char* path) {
    registryRoot_ = orEmpty(path);
}

std::string ConfigStore::registryRoot() const {
    if (!registryRoot_.empty()) {
        return registryRoot_;
    }
    const char* fromEnvironment = getenv("QUELMARIN_REGISTRY_ROOT");
    return isEmpty(fromEnvironment) ? kRegistryDefaultRoot : fromEnvironment;
}

void ConfigStore::closeAll() {
    file_.reset();
    configKey_.reset();
    softwareKey_.reset();
    slots_.fill(ConfigSlot{});
}

int ConfigStore::Init(const char* name, int16_t mode) {
    LOG_Write(kTrace, "CONFIG_Init Entry");
    closeAll();
    LOG_Write(kTrace, "CONFIG_Init inicializo estructura");
    name_ = orEmpty(name);
    LOG_Write(kTrace, "CONFIG_Init asigno nombre de configuracion");
    mode_ = mode;
    LOG_Write(kTrace, "CONFIG_Init asigno modo de configuracion");
    int result = name_.empty() ? -1 : initByMode();
    LOG_Write(kTrace, "CONFIG_Init Exit RetCode=[%d]", result);
    return result;
}

int ConfigStore::initByMode() {
    switch (mode_) {
        case kConfigModeFile:
            LOG_Write(kTrace, "CONFIG_Init va a intentar abrir archivo de configuracion");
            file_.reset(fopen(name_.c_str(), "r"));
            if (!file_) {
                // Not an error: the file may not exist yet, and Write creates it.
                LOG_Write(kTrace, "CONFIG_Init abriendo archivo de configuracion");
                return -1;
            }
            LOG_Write(kTrace, "CONFIG_Init abrio archivo de configuracion correctamente");
            return 0;
        case kConfigModeEnvironment:
            LOG_Write(kError,
                      "CONFIG_Init modo de configuracion por environment aun no implementado");
            return -1;
        case kConfigModeRegistry: {
            LOG_Write(kTrace, "CONFIG_Init va a intentar abrir seccion de registry");
            // Read access is all reading needs; a key that does not exist
            // yet is created, which needs write access to "Software".
            softwareKey_ = RegistryKey::OpenSoftware(registryRoot(), RegistryAccess::kRead);
            if (!softwareKey_) {
                // A key store without "Software" yet (the stand-in's) makes it.
                softwareKey_ =
                    RegistryKey::OpenSoftware(registryRoot(), RegistryAccess::kReadWrite);
            }
            if (!softwareKey_) {
                LOG_Write(kError, "CONFIG_Init intentando abrir seccion de registry");
                return -1;
            }
            bool created = false;
            configKey_ = softwareKey_->OpenSubKey(name_, RegistryAccess::kRead);
            if (!configKey_) {
                auto writable =
                    RegistryKey::OpenSoftware(registryRoot(), RegistryAccess::kReadWrite);
                configKey_ = writable ? writable->CreateSubKey(name_, &created) : nullptr;
            }
            if (!configKey_) {
                return -1;
            }
            LOG_Write(kTrace, "CONFIG_Init configKey %s exitosamente",
                      created ? "creada" : "abierta");
            return 0;
        }
        default:
            return -1;
    }
}

int ConfigStore::Read() {
    LOG_Write(kTrace, "CONFIG_Read Entry");
    int result = -1;
    switch (mode_) {
        case kConfigModeFile:
            result = readFile();
            break;
        case kConfigModeEnvironment:
            LOG_Write(kError,
                      "CONFIG_Read modo de configuracion por environment aun no implementado");
            break;
        case kConfigModeRegistry:
            result = readRegistry();
            break;
        default:
            break;
    }
    LOG_Write(kTrace, "CONFIG_Read Exit RetCode=[%d]", result);
    return result;
}

int ConfigStore::readFile() {
    if (!file_) {
        return 0;
    }
    LOG_Write(kTrace, "CONFIG_Read va a leer de archivo abierto");
    int result = 0;
    size_t searchFrom = 0;
    std::string line;
    while (readLinePiece(file_.get(), line)) {
        LOG_Write(kTrace, "CONFIG_Read leyo linea=[%s]", line.c_str());
        if (!line.empty() && line[0] == ';') {
            continue;
        }
        size_t slot = searchFrom;
        while (slot < kConfigSlots && slots_[slot].used) {
            ++slot;
        }
        if (slot == kConfigSlots) {
            LOG_Write(kError, "CONFIG_Read sin espacio en estructura");
            result = -1;
            continue;
        }
        LOG_Write(kTrace, "CONFIG_Read encontro slot [%zu] libre para almacenar valor", slot);
        size_t equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        try {
            std::string name = stripBlanks(line.substr(0, equals));
            LOG_Write(kTrace, "CONFIG_Read aloco VarName");
            std::string value = stripBlanks(line.substr(equals + 1));
            LOG_Write(kTrace, "CONFIG_Read aloco VarValue");
            LOG_Write(kTrace, "CONFIG_Read va a copiar valores");
            ConfigSlot& target = slots_[slot];
            target.VarName = std::move(name);
            target.VarValue = std::move(value);
            target.used = true;
            target.deleted = 0;
        } catch (const std::bad_alloc&) {
            continue;  // the slot stays empty and the line is passed over
        }
        LOG_Write(kTrace, "CONFIG_Read VarName=[%s]", slots_[slot].VarName.c_str());
        LOG_Write(kTrace, "CONFIG_Read VarValue=[%s]", slots_[slot].VarValue.c_str());
        searchFrom = slot + 1;
    }
    LOG_Write(kTrace, "CONFIG_Read va a cerrar archivo de configuracion");
    file_.reset();
    return result;
}

int ConfigStore::readRegistry() {
    uint32_t count = 0;
    if (!configKey_ || configKey_->CountValues(&count) != RegistryResult::kOk || count == 0) {
        return -1;
    }
    int result = 0;
    std::string name;
    std::string data;
    // The registry's own order decides the slots: value i goes to slot i,
    // whatever the table held.
    for (uint32_t index = 0;; ++index) {
        RegistryResult status =
            configKey_->EnumValue(index, kEnumNameCapacity, kEnumDataCapacity, &name, &data);
        if (status == RegistryResult::kNoMoreItems) {
            break;
        }
        if (status != RegistryResult::kOk) {
            result = -1;
            break;
        }
        if (index >= kConfigSlots) {
            // More values than slots: the table keeps the first ones and
            // says so, as the file reader does when it runs full.
            LOG_Write(kError, "CONFIG_Read sin espacio en estructura");
            result = -1;
            continue;
        }
        ConfigSlot& slot = slots_[index];
        slot.VarName = name;
        slot.VarValue.assign(data.c_str());  // up to the first zero, within the data
        slot.used = true;
        slot.deleted = 0;
    }
    return result;
}

int ConfigStore::Get(const char* name, char* value, size_t size) {
    LOG_Write(kTrace, "CONFIG_Get Entry VarName=[%s]", orEmpty(name));
    int result = -1;
    if (!isEmpty(name)) {
        for (const ConfigSlot& slot : slots_) {
            if (!slot.used) {
                break;
            }
            if (slot.deleted != 0 || slot.VarName != name) {
                continue;
            }
            if (value == nullptr || slot.VarValue.size() >= size) {
                LOG_Write(kError, "CONFIG_Get valor de [%s] no cabe en buffer de [%zu] bytes", name,
                          size);
            } else {
                memcpy(value, slot.VarValue.c_str(), slot.VarValue.size() + 1);
                LOG_Write(kTrace, "CONFIG_Get devuelve valor [%s]", value);
                result = 0;
            }
            break;
        }
    }
    LOG_Write(kTrace, "CONFIG_Get Exit RetCode=[%d]", result);
    return result;
}

int ConfigStore::Put(const char* name, const char* value) {
    LOG_Write(kTrace, "CONFIG_Put Entry VarName=[%s] VarValue=[%s]", orEmpty(name), orEmpty(value));
    int result = put(name, value);
    LOG_Write(kTrace, "CONFIG_Put Exit RetCode=[%d]", result);
    return result;
}

int ConfigStore::put(const char* name, const char* value) {
    if (isEmpty(name) || isEmpty(value)) {
        return -1;
    }
    // A line end would let the value (or name) pass for lines of its own when
    // the file is read back: a variable nobody put.
    if (strpbrk(name, "\r\n") != nullptr || strpbrk(value, "\r\n") != nullptr) {
        LOG_Write(kError, "CONFIG_Put nombre o valor con fin de linea rechazado VarName=[%s]",
                  name);
        return -1;
    }
    LOG_Write(kTrace, "CONFIG_Put va a buscar si esta en estructura");
    size_t index = 0;
    while (index < kConfigSlots && slots_[index].used && slots_[index].VarName != name) {
        ++index;
    }
    bool found = index < kConfigSlots && slots_[index].used;
    LOG_Write(kTrace, "CONFIG_Put valor %s en estructura", found ? "ESTA" : "NO ESTA");
    size_t valueLength = strlen(value);
    if (found) {
        ConfigSlot& slot = slots_[index];
        LOG_Write(kTrace, "CONFIG_Put longitud vieja [%zu], longitud nueva [%zu]",
                  slot.VarValue.size(), valueLength);
        if (valueLength > slot.VarValue.size()) {
            try {
                slot.VarValue.reserve(valueLength);
            } catch (const std::bad_alloc&) {
                return -1;  // the variable keeps its old value
            }
            LOG_Write(kTrace, "CONFIG_Put realoco Value");
        }
        slot.VarValue.assign(value, valueLength);
        slot.deleted = 0;
        LOG_Write(kTrace, "CONFIG_Put copio nuevo valor [%s]", slot.VarValue.c_str());
        return 0;
    }
    LOG_Write(kTrace, "CONFIG_Put va a guardar nuevo valor en estructura");
    if (index == kConfigSlots) {
        return -1;
    }
    LOG_Write(kTrace, "CONFIG_Put longitud de VarName=[%zu] longitud de VarValue=[%zu]",
              strlen(name), valueLength);
    ConfigSlot& slot = slots_[index];
    try {
        std::string nameCopy(name);
        LOG_Write(kTrace, "CONFIG_Put aloco VarName");
        std::string valueCopy(value, valueLength);
        LOG_Write(kTrace, "CONFIG_Put aloco VarValue");
        slot.VarName = std::move(nameCopy);
        slot.VarValue = std::move(valueCopy);
    } catch (const std::bad_alloc&) {
        return -1;  // the slot stays empty
    }
    slot.used = true;
    LOG_Write(kTrace, "CONFIG_Put copio VarName=[%s]", slot.VarName.c_str());
    LOG_Write(kTrace, "CONFIG_Put copio VarValue=[%s]", slot.VarValue.c_str());
    slot.deleted = 0;
    return 0;
}

int ConfigStore::Delete(const char* name) {
    if (isEmpty(name)) {
        return -1;
    }
    for (ConfigSlot& slot : slots_) {
        if (!slot.used) {
            break;
        }
        if (slot.VarName == name) {
            slot.deleted = 1;
            return 0;
        }
    }
    return -1;
}

int ConfigStore::Write() {
    LOG_Write(kTrace, "CONFIG_Write Entry");
    int result = -1;
    if (mode_ == kConfigModeFile) {
        result = writeFile();
    } else if (mode_ == kConfigModeRegistry) {
        result = writeRegistry();
    }
    LOG_Write(kTrace, "CONFIG_Write Exit");
    return result;
}

int ConfigStore::writeFile() {
    std::string date = headerDate(time(nullptr));
    file_.reset();
    LOG_Write(kTrace, "CONFIG_Write va a abrir archivo para escritura");
    // The whole file is built first and then put in place at once; the
    // per-variable lines therefore come before the one that says the file
    // was written.
    const std::string end(kLineEnd);
    std::string content;
    content += ";Archivo de configuracion " + name_ + " generado automaticamente" + end;
    std::string user = currentUserName();
    if (!user.empty()) {
        content += ";Creado por " + user + end;
    }
    content += ";" + date + end;
    content += ";" + end;
    content += end;
    for (const ConfigSlot& slot : slots_) {
        if (!slot.used) {
            break;
        }
        if (slot.deleted != 0) {
            continue;
        }
        LOG_Write(kTrace, "CONFIG_Write escribiendo %s = %s", slot.VarName.c_str(),
                  slot.VarValue.c_str());
        content += slot.VarName + " = " + slot.VarValue + end + end;
    }
    content += ";Fin de archivo de configuracion " + name_ + end;
    if (name_.empty() || FILE_ReplaceKeepingMode(name_, content) != 0) {
        LOG_Write(kError, "CONFIG_Write abriendo archivo para escritura");
        return -1;
    }
    LOG_Write(kTrace, "CONFIG_Write abrio archivo para escritura OK");
    LOG_Write(kTrace, "CONFIG_Write cerro archivo de configuracion");
    file_.reset(fopen(name_.c_str(), "r"));
    if (!file_) {
        LOG_Write(kError, "CONFIG_Write reabriendo archivo para lectura");
        return -1;
    }
    LOG_Write(kTrace, "CONFIG_Write reabrio archivo para lectura OK");
    return 0;
}

int ConfigStore::writeRegistry() {
    if (!configKey_) {
        return -1;
    }
    // Opened for writing only now: a store that is only read never asks for
    // write access.
    auto software = RegistryKey::OpenSoftware(registryRoot(), RegistryAccess::kReadWrite);
    auto key = software ? software->CreateSubKey(name_, nullptr) : nullptr;
    if (!key) {
        return -1;
    }
    for (const ConfigSlot& slot : slots_) {
        if (!slot.used) {
            break;
        }
        RegistryResult status = slot.deleted != 0 ? key->DeleteValue(slot.VarName)
                                                  : key->SetString(slot.VarName, slot.VarValue);
        if (status != RegistryResult::kOk) {
            return -1;  // the values before this one stay written
        }
    }
    return 0;
}

int ConfigStore::Exit() {
    LOG_Write(kTrace, "CONFIG_Exit Entry");
    closeAll();
    name_.clear();
    // A closed store neither reads nor writes: a Write after Exit must not
    // replace the saved configuration with an empty table.
    mode_ = -1;
    LOG_Write(kTrace, "CONFIG_Exit Exit");
    return 0;
}

namespace {

ConfigStore& processStore() {
    static ConfigStore store;
    return store;
}

}  // namespace

int CONFIG_Init(const char* name, int16_t mode) {
    return processStore().Init(name, mode);
}
int CONFIG_Read() {
    return processStore().Read();
}
int CONFIG_Get(const char* name, char* value, size_t size) {
    return processStore().Get(name, value, size);
}
int CONFIG_Put(const char* name, const char* value) {
    return processStore().Put(name, value);
}
int CONFIG_Delete(const char* name) {
    return processStore().Delete(name);
}
int CONFIG_Write() {
    return processStore().Write();
}
int CONFIG_Exit() {
    return processStore().Exit();
}
void CONFIG_SetRegistryRoot(const char* path) {
    processStore().SetRegistryRoot(path);
}

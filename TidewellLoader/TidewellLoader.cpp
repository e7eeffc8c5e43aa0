#include "TidewellLoader/TidewellLoader.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "BuildSettings.h"
#include "platform/AtomicFile.h"
#include "platform/CodeSignature.h"
#include "platform/FileSystem.h"
#include "platform/Library.h"
#include "platform/NamedMutex.h"
#include "platform/PinnedFile.h"
#include "platform/Process.h"
#include "platform/Text.h"

namespace {

// Longest full folder path the loader accepts (GetFullPathNameA into 1024 characters).
constexpr size_t kMaxFolderChars = 1023;
constexpr size_t kMaxConfigBytes = 1 << 20;
// CRYPT_E_SECURITY_SETTINGS: the signature is sound but local policy disabled the check; the
// signer still counts.
constexpr uint32_t kCryptSecuritySettings = 0x80092026;

// The process-wide loader state.
struct EntryPoints {
#define TDW_SLOT(name) decltype(&::name) name = nullptr;
    TDW_ALL_EXPORTS(TDW_SLOT)
#undef TDW_SLOT
};

struct LoaderState {
    platform::ModuleHandle module = nullptr;
    int32_t references = 0;
    EntryPoints slots;
};

LoaderState& State() {
    static LoaderState state;
    return state;
}

// TidewellLoaderLock: a named mutex private to this process.
class LoaderLock {
public:
    LoaderLock() {
        char name[260];
        std::snprintf(name, sizeof name, "ZV_TDW_%s_%x", "///LOADER", platform::GetCurrentProcessId());
        for (char* c = name; *c; ++c)
            if (*c == '\\') *c = '/';
        obtained_ = mutex_.Create(name) && mutex_.Acquire();
    }
    ~LoaderLock() {
        mutex_.Release();
        mutex_.Close();
    }
    bool obtained() const { return obtained_; }

private:
    platform::NamedMutex mutex_;
    bool obtained_ = false;
};

// The file lock orders separate processes' threads; within the process the flock of two
// descriptors also excludes, but a plain mutex keeps the state consistent even if it did not.
std::recursive_mutex& StateMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

void UnloadTidewellLibrary() {
    LoaderState& state = State();
    // A module that will not unload stays mapped; the slots are cleared either way.
    if (state.module) (void)platform::FreeLibrary(state.module);
    state.module = nullptr;
    state.slots = EntryPoints{};
}

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

// The full path of a folder that exists, or nothing.
bool FullExistingFolder(const std::string& folder, std::string& full) {
    full = platform::Utf16ToUtf8(platform::GetFullPathName(platform::Utf8ToUtf16(folder)));
    if (full.empty() || full.size() > kMaxFolderChars) return false;
    std::string probe = full;
    while (probe.size() > 1 && IsSeparator(probe.back())) probe.pop_back();
    uint32_t attributes = platform::GetFileAttributes(platform::Utf8ToUtf16(probe));
    return attributes != platform::kInvalidFileAttributes && (attributes & platform::kFileAttributeDirectory);
}

// Folder and name with one separator between them; every separator becomes this platform's.
std::string Join(const std::string& folder, const char* name) {
    std::string path = folder;
    if (path.empty() || !IsSeparator(path.back())) path += platform::kPathSeparatorNarrow;
    path += name;
    for (char& c : path)
        if (IsSeparator(c)) c = platform::kPathSeparatorNarrow;
    return path;
}

std::string_view Trim(std::string_view text) {
    const char* blanks = " \t\r\n\f";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k) {
        char x = a[k], y = b[k];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The configuration file's bytes; empty when it is missing, unreadable or larger than any
// configuration of ours (no check demanded: the file is optional).
std::string ReadConfig(const std::string& path) {
    std::vector<uint8_t> bytes;
    if (!platform::ReadWholeFile(path, kMaxConfigBytes, bytes)) return {};
    return std::string(bytes.begin(), bytes.end());
}

// The verified signer of one signature of the file, or nothing when it does not verify.
bool SignatureVerifies(const platform::PinnedFile& file, uint32_t index,
                       platform::EmbeddedSignatureCheck& check) {
    check.index = index;
    check.signer.clear();
    uint32_t result = platform::VerifyEmbeddedSignature(file, check);
    return result == 0 || result == kCryptSecuritySettings;
}

// The signature check demanded by "tdwcfg.ini". A file that cannot be opened passes (its load then
// fails); otherwise the primary signature, else the first secondary one that verifies, decides by
// its signer's name.
bool LibrarySignatureAccepted(const platform::PinnedFile& file, bool opened) {
    if (!opened) return true;
    platform::EmbeddedSignatureCheck check;
    if (SignatureVerifies(file, 0, check)) return TidewellSignerAllowed(check.signer);
    uint32_t secondary = check.secondaryCount;
    for (uint32_t index = 1; index <= secondary; ++index) {
        if (SignatureVerifies(file, index, check)) return TidewellSignerAllowed(check.signer);
    }
    return false;
}

uint32_t Load(const char* folderText) {
    LoaderState& state = State();
    std::string folder = folderText && *folderText ? folderText : "./";
    std::string full;
    if (!FullExistingFolder(folder, full)) return TDW_LOAD_BAD_FOLDER;
    // The launcher hands the same text as the second path ("TidewellPath_FromLoader").
    std::string second;
    if (!FullExistingFolder(folder, second)) return TDW_LOAD_BAD_SECOND_PATH;

    std::string libraryPath = Join(full, TDW_LIBRARY_FILE);
    std::string configPath = Join(full, TDW_CONFIG_FILE);

    platform::PinnedFile pinned;
    bool opened = pinned.Open(platform::Utf8ToUtf16(libraryPath));
    bool checkDemanded = TidewellConfigDemandsSignatureCheck(ReadConfig(configPath));
    if (checkDemanded && !LibrarySignatureAccepted(pinned, opened)) return TDW_LOAD_NOT_LOADABLE;

    // What was checked is what gets loaded: the bytes read at the open, never the path again. A
    // file that could not be opened then is not loaded by its name either, and the Windows loader's
    // second try (the folder with a separator appended) would name the same file: no retry.
    if (!opened) return TDW_LOAD_NOT_LOADABLE;
    state.module = platform::LoadLibraryFromFile(pinned);
    if (!state.module) return TDW_LOAD_NOT_LOADABLE;

    bool complete = true;
#define TDW_RESOLVE(name)                                              \
    if (complete) {                                                    \
        void* address = platform::GetProcAddress(state.module, #name); \
        std::memcpy(&state.slots.name, &address, sizeof address);      \
        complete = address != nullptr;                                 \
    }
    TDW_ALL_EXPORTS(TDW_RESOLVE)
#undef TDW_RESOLVE
    if (!complete) {
        UnloadTidewellLibrary();
        return TDW_LOAD_MISSING_EXPORT;
    }
    if (!state.slots.ZvuSetProperty("TidewellLib_FromLoader", full.c_str())) {
        UnloadTidewellLibrary();
        return TDW_LOAD_LIB_PROPERTY_REFUSED;
    }
    if (!state.slots.ZvuSetProperty("TidewellPath_FromLoader", second.c_str())) {
        UnloadTidewellLibrary();
        return TDW_LOAD_PATH_PROPERTY_REFUSED;
    }
    state.references = 1;
    return TDW_LOAD_OK;
}

// A wrapped call's reference: present() when the library could be had.
class CallReference {
public:
    CallReference() : ok_(LoadTidewellLibrary(nullptr) == TDW_LOAD_OK) {}
    ~CallReference() {
        if (ok_) ReleaseTidewellLibrary();
    }
    bool present() const { return ok_; }

private:
    bool ok_;
};

}  // namespace

uint32_t LoadTidewellLibrary(const char* folder) {
    std::lock_guard<std::recursive_mutex> guard(StateMutex());
    LoaderLock lock;
    if (!lock.obtained()) return TDW_LOAD_NO_LOCK;
    LoaderState& state = State();
    if (state.module) {
        ++state.references;
        return TDW_LOAD_OK;
    }
    return Load(folder);
}

void ReleaseTidewellLibrary() {
    std::lock_guard<std::recursive_mutex> guard(StateMutex());
    LoaderLock lock;
    if (!lock.obtained()) return;
    LoaderState& state = State();
    int32_t before = state.references--;
    if (before == 1) UnloadTidewellLibrary();
}

bool TidewellConfigDemandsSignatureCheck(std::string_view text) {
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = Trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == ';') continue;
        // Only the unnamed section before the first header is read.
        if (line.front() == '[' && line.back() == ']') return false;
        size_t equals = line.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        if (!EqualsIgnoringCase(Trim(line.substr(0, equals)), "check_file_signature")) continue;
        std::string_view value = Trim(line.substr(equals + 1));
        if (value.empty() || value.front() < '0' || value.front() > '9') return false;
        // Decimal value of the leading digits, as strtoul reads it; any non-zero digit makes it non-zero.
        for (char c : value) {
            if (c < '0' || c > '9') break;
            if (c != '0') return true;
        }
        return false;
    }
    return false;
}

bool TidewellSignerAllowed(const std::u16string& signer) {
    static const char16_t* const kAllowed[] = {
        u"Zorvik Labs, Inc.",
        u"Zorvik",
        u"Zorvik Labs",
        u"Zorvik Labs Inc.",
        u"Zorvik Labs Incorporated",
        SKV_EXTRA_SIGNER_1_TEXT,
        SKV_EXTRA_SIGNER_2_TEXT,
    };
    for (const char16_t* name : kAllowed)
        if (signer == name) return true;
    return false;
}

int32_t TidewellReferenceCount() {
    std::lock_guard<std::recursive_mutex> guard(StateMutex());
    return State().references;
}

bool TidewellIsLoaded() {
    std::lock_guard<std::recursive_mutex> guard(StateMutex());
    return State().module != nullptr;
}

bool TidewellAnySlotResolved() {
    std::lock_guard<std::recursive_mutex> guard(StateMutex());
    bool any = false;
#define TDW_ANY(name) any = any || State().slots.name != nullptr;
    TDW_ALL_EXPORTS(TDW_ANY)
#undef TDW_ANY
    return any;
}

namespace TidewellLoader {

int32_t ZvuSetProperty(const char* name, const char* value) {
    auto call = State().slots.ZvuSetProperty;
    return call ? call(name, value) : 0;
}

void* ZvuCreateContext(void* reserved) {
    auto call = State().slots.ZvuCreateContext;
    return call ? call(reserved) : nullptr;
}

void ZvuReleaseContext(void* context) {
    auto call = State().slots.ZvuReleaseContext;
    if (call) call(context);
}

int32_t ZvuSetPropertyEx(const char* name, const char* value, void* context) {
    auto call = State().slots.ZvuSetPropertyEx;
    return call ? call(name, value, context) : 0;
}

uint32_t ZvuUpdateEx(TDWComponentRecord* records, uint32_t count, TDWUpdateOptions* options,
                     uint32_t reserved, TDWProgressCallback callback, void* callbackContext, void* context) {
    CallReference reference;
    if (!reference.present()) return ZVU_LOADER_FAILED;
    return State().slots.ZvuUpdateEx(records, count, options, reserved, callback, callbackContext, context);
}

uint32_t ZvuGetErrorString(uint32_t code, char* buffer, uint32_t size) {
    CallReference reference;
    if (!reference.present()) return 0;
    return State().slots.ZvuGetErrorString(code, buffer, size);
}

TDWVersion ZvuMakeVersionBuild(const char* text) {
    CallReference reference;
    if (!reference.present()) return TDWVersion{0, 0, 0};
    return State().slots.ZvuMakeVersionBuild(text);
}

void ZvuMakeQuarraPtnVersionString(const TDWVersion* version, char* buffer, uint32_t size) {
    CallReference reference;
    if (!reference.present()) return;
    State().slots.ZvuMakeQuarraPtnVersionString(version, buffer, size);
}

}  // namespace TidewellLoader

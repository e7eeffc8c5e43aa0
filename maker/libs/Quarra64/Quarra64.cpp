// "Quarra64.dll", the stand-in of the maker's file-scan engine, as far as the launcher uses it: the
// engine's version, and pattern sets read by file-name prefix from a pattern folder. A pattern
// set's files are named prefix + version number ("qrvpat.1795"); the newest one is the set's
// current pattern, and its 48-byte header (Quenta.module/PatternFile.h) carries the same number.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Quenta.module/PatternFile.h"
#include "Quenta.module/QuarraContract.h"
#include "maker/libs/StandinExport.h"
#include "maker/libs/StandinFiles.h"
#include "maker/libs/StandinPatternFile.h"

// The engine's version after its marker. A newer engine is this library with other bytes here
// (tests and the demo patch a copy before they sign it), so the version travels in the signed file.
extern "C" {
volatile char g_skvQuarraEngineVersion[48] = "SKV-QUARRA-ENGINE-VERSION=6.0.1195";
}

namespace {

constexpr char kVersionMarker[] = "SKV-QUARRA-ENGINE-VERSION=";
constexpr uint32_t kSessionMagic = 0x51525345;  // "QRSE"

constexpr int32_t kBadArgument = -1;
constexpr int32_t kNoFolder = -2;
constexpr int32_t kNoPattern = -3;
constexpr int32_t kCorruptPattern = -4;
constexpr int32_t kNotRead = -5;
constexpr int32_t kUnknownProperty = -6;
constexpr int32_t kDeleteFailed = -7;
constexpr int32_t kNotSupported = -99;

struct Session {
    uint32_t magic = kSessionMagic;
    std::string patternPath;
    std::map<std::string, uint32_t> loaded;  // prefix -> internal version of its current file
};

Session* AsSession(QRHandle handle) {
    auto* session = static_cast<Session*>(handle);
    return session && session->magic == kSessionMagic ? session : nullptr;
}

bool IsFolder(const char* path) {
    return path && standin::IsFolder(path);
}

struct PatternFile {
    std::string name;
    uint32_t number;
};

// The files of a pattern set: prefix followed by a decimal number and nothing else.
bool ListPatternFiles(const std::string& folder, const std::string& prefix, std::vector<PatternFile>& files) {
    std::vector<std::string> names;
    if (!standin::FolderEntries(folder, names)) return false;
    for (const std::string& name : names) {
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        std::string digits = name.substr(prefix.size());
        if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
        files.push_back({name, static_cast<uint32_t>(std::strtoul(digits.c_str(), nullptr, 10))});
    }
    return true;
}

const PatternFile* Newest(const std::vector<PatternFile>& files) {
    const PatternFile* newest = nullptr;
    for (const PatternFile& file : files)
        if (!newest || file.number > newest->number) newest = &file;
    return newest;
}

}  // namespace

extern "C" {

STANDIN_EXPORT int32_t QRInit(uint32_t, const char*, uint32_t, QRHandle* handle) {
    if (!handle) return kBadArgument;
    *handle = new Session;
    return 0;
}

STANDIN_EXPORT int32_t QRQuit(QRHandle handle) {
    Session* session = AsSession(handle);
    if (!session) return kBadArgument;
    session->magic = 0;
    delete session;
    return 0;
}

STANDIN_EXPORT int32_t QRSetPatternPath(QRHandle handle, const char* folder) {
    Session* session = AsSession(handle);
    if (!session || !folder) return kBadArgument;
    if (!IsFolder(folder)) return kNoFolder;
    session->patternPath = folder;
    return 0;
}

STANDIN_EXPORT int32_t QRGetVersion(QRVersionRecord* version) {
    if (!version) return kBadArgument;
    char text[sizeof g_skvQuarraEngineVersion + 1] = {};
    for (size_t k = 0; k < sizeof g_skvQuarraEngineVersion; ++k) text[k] = g_skvQuarraEngineVersion[k];
    if (std::strncmp(text, kVersionMarker, sizeof kVersionMarker - 1) != 0) return kCorruptPattern;
    const char* p = text + sizeof kVersionMarker - 1;
    char* end = nullptr;
    uint32_t fields[3] = {};
    for (uint32_t& field : fields) {
        field = static_cast<uint32_t>(std::strtoul(p, &end, 10));
        if (end == p) return kCorruptPattern;
        p = *end == '.' ? end + 1 : end;
    }
    *version = QRVersionRecord{fields[0], fields[1], 0, fields[2]};
    return 0;
}

STANDIN_EXPORT int32_t QRReadVirusPattern(QRHandle handle, uint32_t, const char* prefix, uint32_t* output) {
    Session* session = AsSession(handle);
    if (!session || !prefix || !*prefix) return kBadArgument;
    if (session->patternPath.empty()) return kNoFolder;
    std::vector<PatternFile> files;
    if (!ListPatternFiles(session->patternPath, prefix, files)) return kNoFolder;
    const PatternFile* newest = Newest(files);
    if (!newest) return kNoPattern;
    uint8_t header[PATTERN_HEADER_SIZE];
    if (ReadPatternHeader(session->patternPath + "/" + newest->name, header) != PatternHeaderRead::kOk)
        return kCorruptPattern;
    // A file whose header disagrees with its name is not the pattern it claims to be.
    if (PatternHeaderVersion(header) != newest->number) return kCorruptPattern;
    session->loaded[prefix] = newest->number;
    if (output) *output = static_cast<uint32_t>(files.size());
    return 0;
}

STANDIN_EXPORT int32_t QRGetPatternProperty(QRHandle handle, uint32_t property, const char* prefix,
                                            uint32_t* value) {
    Session* session = AsSession(handle);
    if (!session || !prefix || !value) return kBadArgument;
    if (property != QR_PROPERTY_PATTERN_INTERNAL_VERSION) return kUnknownProperty;
    auto found = session->loaded.find(prefix);
    if (found == session->loaded.end()) return kNotRead;
    *value = found->second;
    return 0;
}

STANDIN_EXPORT int32_t QRDeleteUnusedPattern(const char* folder, const char* prefix, uint32_t keep) {
    if (!folder || !prefix || !*prefix || keep == 0) return kBadArgument;
    std::vector<PatternFile> files;
    if (!ListPatternFiles(folder, prefix, files)) return kNoFolder;
    std::vector<PatternFile> order = files;
    // Newest first; everything after the first `keep` goes.
    std::sort(order.begin(), order.end(),
              [](const PatternFile& a, const PatternFile& b) { return a.number > b.number; });
    int32_t result = 0;
    for (size_t k = keep; k < order.size(); ++k) {
        std::string path = std::string(folder) + "/" + order[k].name;
        if (!standin::RemoveFile(path)) result = kDeleteFailed;
    }
    return result;
}

#define QR_NOT_SUPPORTED(name)          \
    STANDIN_EXPORT int32_t name(void) { \
        return kNotSupported;           \
    }
QR_UNCALLED_EXPORTS(QR_NOT_SUPPORTED)
#undef QR_NOT_SUPPORTED

}  // extern "C"

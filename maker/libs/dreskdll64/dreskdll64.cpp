// "dreskdll64.dll", the stand-in of the maker's system-cleanup engine, as far as the launcher uses
// it: the engine's version and build texts, and the version of its pattern "dresk.ptn" in a
// pattern folder (48-byte header, Quenta.module/PatternFile.h).

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "Quenta.module/DreskContract.h"
#include "Quenta.module/PatternFile.h"
#include "maker/libs/StandinExport.h"
#include "maker/libs/StandinPatternFile.h"

// The engine's version after its marker: major.minor.build. A newer engine is this library with
// other bytes here (tests and the demo patch a copy before they sign it).
extern "C" {
// Volatile makes the code read these bytes at run time. Otherwise the compiler could build the
// initial text into the code, and a patched copy would still report the old version.
volatile char g_skvDreskEngineVersion[48] = "SKV-DRESK-ENGINE-VERSION=2.1.1042";
}

namespace {

constexpr char kVersionMarker[] = "SKV-DRESK-ENGINE-VERSION=";
constexpr char kPatternFile[] = "dresk.ptn";

// Windows-style codes, as the engine reports them.
constexpr uint32_t kFileNotFound = 2;
constexpr uint32_t kInvalidData = 13;
constexpr uint32_t kBadArgument = 87;
constexpr uint32_t kBufferTooSmall = 122;
constexpr uint32_t kNotReady = 21;
constexpr uint32_t kNotSupported = 50;

std::mutex g_mutex;
// Counts nested initialisations; the contexts are dropped when it returns to zero.
int g_initialized = 0;
// Keeps counting when the contexts are cleared, so a number kept from an earlier initialisation
// does not soon name a new context.
uint32_t g_nextContext = 1;
std::map<uint32_t, std::string> g_contexts;  // context -> pattern folder

// Copies the volatile array byte by byte into a buffer one longer, so the text ends in a null even
// when all 48 bytes are used. The result is what follows the marker, such as 2.1.1042, or empty
// when the marker does not match.
std::string VersionText() {
    char text[sizeof g_skvDreskEngineVersion + 1] = {};
    for (size_t k = 0; k < sizeof g_skvDreskEngineVersion; ++k) text[k] = g_skvDreskEngineVersion[k];
    if (std::strncmp(text, kVersionMarker, sizeof kVersionMarker - 1) != 0) return {};
    return text + sizeof kVersionMarker - 1;
}

std::string ToUtf8(const char16_t* text) {
    std::string out;
    for (; *text; ++text) {
        uint32_t c = *text;
        // A high and a low surrogate make one code point: D83D DE00 gives 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600. Reading text[1] stays in bounds because text[0] is not the terminator.
        if (c >= 0xD800 && c <= 0xDBFF && text[1] >= 0xDC00 && text[1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t(text[1]) - 0xDC00);
            ++text;
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            // The lead byte carries the top bits and each following byte six more: 0xE9 becomes C3
            // A9.
            out += char(0xC0 | c >> 6);
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | c >> 12);
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | c >> 18);
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// On entry *chars is the buffer's capacity with room for the null; on success it becomes the
// length without it. A buffer that is too small is left untouched and *chars gets the needed
// capacity, so "2.1" asks for 4 and reports 3 once copied.
uint32_t CopyText(const std::string& text, char16_t* buffer, uint32_t* chars) {
    if (!buffer || !chars) return kBadArgument;
    if (text.size() + 1 > *chars) {
        *chars = static_cast<uint32_t>(text.size() + 1);
        return kBufferTooSmall;
    }
    for (size_t k = 0; k < text.size(); ++k) buffer[k] = static_cast<unsigned char>(text[k]);
    buffer[text.size()] = u'\0';
    *chars = static_cast<uint32_t>(text.size());
    return 0;
}

}  // namespace

extern "C" {

STANDIN_EXPORT uint32_t InitializeDRE(void) {
    std::lock_guard<std::mutex> guard(g_mutex);
    ++g_initialized;
    return 0;
}

STANDIN_EXPORT uint32_t UninitializeDRE(void) {
    std::lock_guard<std::mutex> guard(g_mutex);
    if (g_initialized == 0) return kNotReady;
    // With two initialisations the first call here leaves the contexts usable and the second drops
    // them. The check above keeps the count from going negative.
    if (--g_initialized == 0) g_contexts.clear();
    return 0;
}

STANDIN_EXPORT uint32_t DreskInitScanContext(uint32_t* context, uint32_t) {
    std::lock_guard<std::mutex> guard(g_mutex);
    if (!context) return kBadArgument;
    if (g_initialized == 0) return kNotReady;
    *context = g_nextContext++;
    // The folder starts empty, and DreskGetValueInfo answers kNotReady until DreskSetStringInfo
    // fills it.
    g_contexts[*context] = {};
    return 0;
}

STANDIN_EXPORT uint32_t DreskQuitScanContext(uint32_t context) {
    std::lock_guard<std::mutex> guard(g_mutex);
    return g_contexts.erase(context) ? 0 : kBadArgument;
}

STANDIN_EXPORT uint32_t DreskGetStringInfo(uint32_t context, uint32_t id, char16_t* buffer, uint32_t* chars) {
    std::lock_guard<std::mutex> guard(g_mutex);
    if (!g_contexts.count(context)) return kBadArgument;
    std::string version = VersionText();
    // The last dot parts version and build: 2.1.1042 gives 2.1 and 1042. This runs before the id
    // is looked at, so a text without a dot fails the pattern folder request too.
    size_t lastDot = version.rfind('.');
    if (version.empty() || lastDot == std::string::npos) return kInvalidData;
    if (id == DRESK_STRING_VER) return CopyText(version.substr(0, lastDot), buffer, chars);
    if (id == DRESK_STRING_BUILD_NUMBER) return CopyText(version.substr(lastDot + 1), buffer, chars);
    if (id == DRESK_STRING_PATTERN_DIR) return CopyText(g_contexts[context], buffer, chars);
    return kNotSupported;
}

STANDIN_EXPORT uint32_t DreskSetStringInfo(uint32_t context, uint32_t id, const char16_t* text) {
    std::lock_guard<std::mutex> guard(g_mutex);
    auto found = g_contexts.find(context);
    if (found == g_contexts.end() || !text) return kBadArgument;
    if (id != DRESK_STRING_PATTERN_DIR) return kNotSupported;
    found->second = ToUtf8(text);
    return 0;
}

STANDIN_EXPORT uint32_t DreskGetValueInfo(uint32_t context, uint32_t id, uint32_t* value) {
    std::string folder;
    {
        // The folder is copied under the lock and the file is read after its release, so a slow
        // disk does not hold up other calls.
        std::lock_guard<std::mutex> guard(g_mutex);
        auto found = g_contexts.find(context);
        if (found == g_contexts.end() || !value) return kBadArgument;
        folder = found->second;
    }
    if (id != DRESK_VALUE_PATTERN_VER) return kNotSupported;
    if (folder.empty()) return kNotReady;
    uint8_t header[PATTERN_HEADER_SIZE];
    switch (ReadPatternHeader(folder + "/" + kPatternFile, header)) {
        case PatternHeaderRead::kOk:
            break;
        case PatternHeaderRead::kCannotOpen:
            return kFileNotFound;
        case PatternHeaderRead::kInvalid:
            return kInvalidData;
    }
    *value = PatternHeaderVersion(header);
    return 0;
}

#define DRESK_NOT_SUPPORTED(name)        \
    STANDIN_EXPORT uint32_t name(void) { \
        return kNotSupported;            \
    }
// Each name the list hands to the macro becomes an export that does nothing but answer
// kNotSupported.
DRESK_UNCALLED_EXPORTS(DRESK_NOT_SUPPORTED)
#undef DRESK_NOT_SUPPORTED

}  // extern "C"

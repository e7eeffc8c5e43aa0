/*
 * Turns the bytes of a data file into element and text events, and writes such files.
 * XmlParser::Read opens a provider, pulls 4096-byte chunks from it and feeds them to expat, which
 * calls the three static handlers; these convert UTF-8 to UTF-16 and pass the events to the
 * IXmlOutput. The scrambled provider and consumer are the plain ones with an XOR pass added on the
 * way. A failure's cause leaves Read in words; XmlReader hands it to ReportDataFileProblem, which
 * keeps it per thread until that thread's next Read.
 */
#include "common/XmlParser.h"

#include <expat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "BuildSettings.h"
#include "common/FileUtility.h"
#include "common/Logger.h"
#include "platform/LastError.h"
#include "platform/Process.h"
#include "platform/Text.h"

static_assert(sizeof(XML_Char) == 1, "the reading layer expects expat's UTF-8 build");

// ---- Byte sources ----

bool DefaultXmlBufferProvider::PreRead() {
    // A second PreRead without a PostRead would otherwise leak the first handle.
    PostRead();
    // Reading a data file leaves its time stamps as they were.
    file_ = OpenForReadKeepTimes(path_, platform::kFileShareRead, 0);
    return file_ != platform::kInvalidFileHandle;
}

bool DefaultXmlBufferProvider::ReadBuffer(void* buffer, uint32_t size, uint32_t& bytesRead) {
    if (file_ == platform::kInvalidFileHandle) {
        bytesRead = 0;
        platform::SetLastError(platform::kErrInvalidHandle);
        return false;
    }
    return platform::ReadFile(file_, buffer, size, bytesRead);
}

// May be called repeatedly: Read closes the source when it ends, and the destructor calls this
// again.
void DefaultXmlBufferProvider::PostRead() {
    if (file_ != platform::kInvalidFileHandle) {
        platform::CloseHandle(file_);
        file_ = platform::kInvalidFileHandle;
    }
}

uint32_t DefaultXmlBufferProvider::GetSize() {
    uint64_t size = 0;
    if (file_ == platform::kInvalidFileHandle || !platform::GetFileSize(file_, size)) return 0;
    // The cast drops the high half: a file of 4 GiB + 5 bytes reports 5. Read therefore also
    // counts what it receives.
    return static_cast<uint32_t>(size);
}

bool DefaultXmlBufferProvider::Seek(int32_t offset) {
    if (file_ == platform::kInvalidFileHandle) return false;
    return platform::SetFilePointer(file_, offset);
}

bool MemoryXmlBufferProvider::PreRead() {
    position_ = 0;
    open_ = true;
    return true;
}

bool MemoryXmlBufferProvider::ReadBuffer(void* buffer, uint32_t size, uint32_t& bytesRead) {
    if (!open_) {
        bytesRead = 0;
        platform::SetLastError(platform::kErrInvalidHandle);
        return false;
    }
    // position_ never passes bytes_.size(), because Seek clamps it, so this subtraction cannot
    // wrap. With 10000 bytes, chunks of 4096 give 4096, 4096 and 1808, and the short one ends the
    // parse.
    const size_t count = std::min<size_t>(size, bytes_.size() - position_);
    std::memcpy(buffer, bytes_.data() + position_, count);
    position_ += count;
    bytesRead = static_cast<uint32_t>(count);
    return true;
}

bool MemoryXmlBufferProvider::Seek(int32_t offset) {
    if (!open_) {
        platform::SetLastError(platform::kErrInvalidHandle);
        return false;
    }
    if (offset < 0) {
        platform::SetLastError(131);  // ERROR_NEGATIVE_SEEK, as for a file
        return false;
    }
    // Like a file: a position past the end is allowed and reads nothing.
    position_ = std::min(static_cast<size_t>(offset), bytes_.size());
    return true;
}

void ScrambleBytes(void* data, size_t size) {
    constexpr uint8_t kKey = static_cast<uint8_t>(SKV_SCRAMBLE_KEY_VALUE);
    // The cast above would silently cut a larger value down to its low byte; this stops the build
    // instead.
    static_assert(SKV_SCRAMBLE_KEY_VALUE >= 0 && SKV_SCRAMBLE_KEY_VALUE <= 0xFF,
                  "the scramble key is one byte");
    auto* bytes = static_cast<uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) bytes[i] ^= kKey;
}

bool XOrEncryptBufferProvider::ReadBuffer(void* buffer, uint32_t size, uint32_t& bytesRead) {
    if (!DefaultXmlBufferProvider::ReadBuffer(buffer, size, bytesRead)) return false;
    // Just the bytes received are changed, not the rest of the buffer. The key does not depend on
    // the position, so chunk sizes and seeks make no difference.
    ScrambleBytes(buffer, bytesRead);
    return true;
}

// ---- Byte sinks ----

bool DefaultXmlBufferConsumer::PreWrite() {
    platform::FileReplaceOptions options;
    options.keepExistingModeAndOwner = true;  // a rewritten data file keeps who may read it
    return writer_.Open(platform::Utf16ToUtf8(path_), options);
}

bool DefaultXmlBufferConsumer::WriteBuffer(void* buffer, uint32_t size) {
    if (!writer_.IsOpen()) {
        platform::SetLastError(platform::kErrInvalidHandle);
        return false;
    }
    return writer_.Write(buffer, size);
}

// True means the target was replaced. Giving up on purpose also returns false, so that result is
// no error after PostWrite(false).
bool DefaultXmlBufferConsumer::PostWrite(bool commit) {
    if (!writer_.IsOpen()) return false;
    if (commit) return writer_.Commit();
    writer_.Abandon();
    return false;
}

bool XOrEncryptBufferConsumer::WriteBuffer(void* buffer, uint32_t size) {
    // Works in the caller's own buffer, which stays scrambled afterwards even when the write
    // fails. Passing the same buffer again would undo the scramble and write plain bytes.
    ScrambleBytes(buffer, size);
    return DefaultXmlBufferConsumer::WriteBuffer(buffer, size);
}

// ---- Parser ----

namespace {
thread_local std::string t_lastDataFileProblem;
}

bool XmlParser::Read(IXmlBufferProvider& provider, IXmlOutput& output, std::string* why) {
    std::string ignored;
    std::string& cause = why ? *why : ignored;
    t_lastDataFileProblem.clear();
    if (!provider.PreRead()) {
        LOG(LOG_ERROR, "XmlParser::Read() PreRead Error: %d", platform::GetLastError());
        cause = platform::ErrorText(platform::GetLastError());
        return false;
    }
    // Whatever the outcome, the source is closed after the parser is freed.
    struct Closer {
        // Created only after PreRead succeeded, so a source that failed to open gets no PostRead
        // from here.
        IXmlBufferProvider& source;
        ~Closer() { source.PostRead(); }
    } closer{provider};
    auto tooLarge = [&cause] {
        LOG(LOG_ERROR, "XmlParser::Read() Size Error: %d", platform::kErrFileTooLarge);
        cause = "larger than " + std::to_string(kMaxSourceBytes) + " bytes";
        return false;
    };
    // GetSize holds only the low 32 bits: the bytes actually read are counted against the cap too.
    if (provider.GetSize() > kMaxSourceBytes) return tooLarge();

    XmlParser self(output);
    // No encoding given: expat takes it from the byte-order mark and the declaration. Its
    // protection against entity amplification is on by default and stays so.
    std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
        XML_ParserCreate(nullptr), &XML_ParserFree);
    if (!parser) {
        LOG(LOG_ERROR, "XmlParser::Read() Error: 0x%x", static_cast<unsigned>(XML_ERROR_NO_MEMORY));
        cause = "out of memory";
        return false;
    }
    // A borrowed pointer for Stop; the unique_ptr keeps ownership.
    self.parser_ = parser.get();
    XML_SetUserData(parser.get(), &self);
    XML_SetElementHandler(parser.get(), &XmlParser::StartHandler, &XmlParser::EndHandler);
    XML_SetCharacterDataHandler(parser.get(), &XmlParser::TextHandler);

    uint64_t total = 0;
    bool looksLikeXml = false;  // the first byte that is not blank opens a document
    bool firstSeen = false;
    std::string readError;
    for (;;) {
        char buffer[kChunkSize];
        std::memset(buffer, 0, sizeof buffer);
        uint32_t count = kChunkSize;
        bool final;
        if (provider.ReadBuffer(buffer, kChunkSize, count)) {
            // The count comes from the provider; a larger one would send the loop and expat past
            // the end of buffer.
            if (count > kChunkSize) count = kChunkSize;
            // A short chunk is taken as the end, so a provider must fill the chunk whenever more
            // bytes follow. A source of exactly 4096 bytes needs a second read, which returns 0
            // and finishes the document.
            final = count < kChunkSize;
        } else {
            // What was read so far counts only if it is a whole document: expat gets the end now
            // and reports a document cut short.
            LOG(LOG_ERROR, "XmlParser::Read() ReadBuffer Error: %d", platform::GetLastError());
            readError = platform::ErrorText(platform::GetLastError());
            count = 0;
            final = true;
        }
        total += count;
        // Checked before parsing, so the chunk that crosses the cap never reaches expat. 256 full
        // chunks are exactly 1048576 bytes and pass; one more byte is refused.
        if (total > kMaxSourceBytes) return tooLarge();
        for (uint32_t i = 0; i < count && !firstSeen; ++i) {
            const unsigned char c = static_cast<unsigned char>(buffer[i]);
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
            firstSeen = true;
            // Serves only to word the error below; it does not decide whether the bytes are
            // parsed.
            looksLikeXml = c == '<' || c == 0xEF || c == 0xFE || c == 0xFF;  // markup or a byte-order mark
        }
        if (XML_Parse(parser.get(), buffer, static_cast<int>(count), final) == XML_STATUS_ERROR) {
            const XML_Error code = XML_GetErrorCode(parser.get());
            LOG(LOG_ERROR, "XmlParser::Read() Error: 0x%x", static_cast<unsigned>(code));
            // The order matters: after a failed read expat merely reports a cut-off document, so
            // the read error is the real cause. Likewise a wrong first byte explains more than the
            // syntax error it leads to.
            if (!readError.empty())
                cause = readError;
            else if (firstSeen && !looksLikeXml && provider.Scrambled())
                cause = "is not a scrambled data file (see skv-scramble)";
            else if (code == XML_ERROR_ABORTED)
                cause = "content refused (see the lines before)";
            else
                cause = std::string("not well-formed XML: ") + XML_ErrorString(code) + " at line " +
                        std::to_string(XML_GetCurrentLineNumber(parser.get()));
            return false;
        }
        if (final) return true;
    }
}

// Handlers cannot return a failure to expat. XML_FALSE makes the stop final, so XML_Parse returns
// an error with XML_ERROR_ABORTED, which Read reports as refused content.
void XmlParser::Stop() {
    stopped_ = true;
    collecting_.clear();
    text_.clear();
    XML_StopParser(static_cast<XML_Parser>(parser_), XML_FALSE);
}

void XmlParser::StartHandler(void* userData, const char* name, const char** attributes) {
    auto* self = static_cast<XmlParser*>(userData);
    if (self->stopped_) return;
    self->collecting_ = platform::Utf8ToUtf16(name);
    // Text is kept for the innermost element only. In <a>x<b>y</b>z</a> the x is dropped here, y
    // is delivered for b, z is ignored because collecting_ is empty by then, and a ends with an
    // empty text.
    self->text_.clear();

    std::vector<std::u16string> strings;
    for (const char** at = attributes; *at; ++at) strings.push_back(platform::Utf8ToUtf16(*at));
    std::vector<const char16_t*> list;
    list.reserve(strings.size() + 1);
    // Pointers are taken only once strings is complete: growing the vector moves its elements, and
    // short strings hold their characters inside themselves. The list is valid only during the
    // OnStartElement call.
    for (const std::u16string& s : strings) list.push_back(s.c_str());
    list.push_back(nullptr);

    if (!self->output_.OnStartElement(self->collecting_.c_str(), list.data())) self->Stop();
}

void XmlParser::EndHandler(void* userData, const char* name) {
    auto* self = static_cast<XmlParser*>(userData);
    if (self->stopped_) return;
    const std::u16string text = platform::Utf8ToUtf16(self->text_);
    const std::u16string element = platform::Utf8ToUtf16(name);
    // Text comes just before its element's end, even when empty. Both results are ignored; an
    // output can refuse content only from OnStartElement.
    self->output_.OnText(text.data(), text.size());
    self->output_.OnEndElement(element.c_str());
    self->collecting_.clear();
    self->text_.clear();
}

void XmlParser::TextHandler(void* userData, const char* text, int length) {
    auto* self = static_cast<XmlParser*>(userData);
    if (self->stopped_ || self->collecting_.empty() || length <= 0) return;
    // Tested before appending, so text_ never exceeds the limit. expat may deliver one text in
    // several pieces, hence the running sum.
    if (self->text_.size() + static_cast<size_t>(length) > kMaxTextBytes) {
        self->Stop();
        return;
    }
    self->text_.append(text, static_cast<size_t>(length));
}

// ---- Reader base ----

void ReportDataFileProblem(const std::u16string& name, const std::string& why) {
    // Saved first, since the conversion and logging below may change it; callers still see the
    // original error.
    const uint32_t error = platform::GetLastError();
    const std::string path = platform::Utf16ToUtf8(name);
    // A cause that is a whole predicate reads after the name; a condition after a colon.
    t_lastDataFileProblem = why.rfind("is ", 0) == 0 ? path + " " + why : path + ": " + why;
    // A missing file is recognised by its wording alone, so Read must pass on ErrorText's result
    // unchanged. Any prefix added there would make absent optional files show up as unreadable.
    const bool missing = why == platform::ErrorText(platform::kErrFileNotFound) ||
                         why == platform::ErrorText(platform::kErrPathNotFound);
    if (!missing) {
        LOG(LOG_ERROR, "Data file unreadable: %s", t_lastDataFileProblem.c_str());
        std::fprintf(stderr, "SKVLauncher: data file %s\n", t_lastDataFileProblem.c_str());
    }
    platform::SetLastError(error);
}

// The reference is to the thread's live string: the next Read on this thread clears it, so copy it
// to keep it.
const std::string& LastDataFileProblem() {
    return t_lastDataFileProblem;
}

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        // Adding 32 takes 'A' (65) to 'a' (97). Letters outside A to Z are left alone, so 'Ä' and
        // 'ä' differ.
        if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x + 32);
        if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y + 32);
        if (x != y) return false;
    }
    return true;
}

std::u16string GetAttribute(const char16_t** attributes, std::u16string_view name) {
    if (!attributes) return {};
    // Steps over name and value pairs, so a value is never mistaken for a name. An attribute
    // present but empty gives the same result as an absent one.
    for (const char16_t** at = attributes; at[0] && at[1]; at += 2) {
        if (EqualsNoCase(at[0], name)) return at[1];
    }
    return {};
}

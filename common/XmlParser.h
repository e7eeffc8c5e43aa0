// The XML reading layer under every data-file reader: byte sources (plain and scrambled), a push
// parser over expat, and the base class of the readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "platform/AtomicFile.h"
#include "platform/FileSystem.h"

// ---- Byte sources ----

class IXmlBufferProvider {
public:
    virtual ~IXmlBufferProvider() = default;
    // Opens the source; false with the last error set when it cannot be opened.
    virtual bool PreRead() = 0;
    // Reads up to size bytes; zero bytes with true is the end of the source.
    virtual bool ReadBuffer(void* buffer, uint32_t size, uint32_t& bytesRead) = 0;
    virtual void PostRead() = 0;
    // Low 32 bits of the open source's size; 0 when nothing is open.
    virtual uint32_t GetSize() = 0;
    virtual bool Seek(int32_t offset) = 0;
    // Whether the bytes are unscrambled on the way: a failure then most likely means a plain file.
    virtual bool Scrambled() const { return false; }
};

// A file as stored.
class DefaultXmlBufferProvider : public IXmlBufferProvider {
public:
    explicit DefaultXmlBufferProvider(std::u16string path) : path_(std::move(path)) {}
    ~DefaultXmlBufferProvider() override { PostRead(); }
    DefaultXmlBufferProvider(const DefaultXmlBufferProvider&) = delete;
    DefaultXmlBufferProvider& operator=(const DefaultXmlBufferProvider&) = delete;

    bool PreRead() override;
    bool ReadBuffer(void* buffer, uint32_t size, uint32_t& bytesRead) override;
    void PostRead() override;
    uint32_t GetSize() override;
    bool Seek(int32_t offset) override;

private:
    std::u16string path_;
    platform::FileHandle file_ = platform::kInvalidFileHandle;
};

// The one-byte scramble of the data files: its own inverse.
void ScrambleBytes(void* data, size_t size);

// A scrambled file: read as stored, then unscrambled in place.
class XOrEncryptBufferProvider : public DefaultXmlBufferProvider {
public:
    using DefaultXmlBufferProvider::DefaultXmlBufferProvider;
    bool ReadBuffer(void* buffer, uint32_t size, uint32_t& bytesRead) override;
    bool Scrambled() const override { return true; }
};

// Bytes already in memory, as stored: data handed over by the caller rather than read from a file
// (the fuzz targets feed every reader this way). Not copied: they must outlive the provider.
class MemoryXmlBufferProvider : public IXmlBufferProvider {
public:
    explicit MemoryXmlBufferProvider(std::string_view bytes) : bytes_(bytes) {}

    bool PreRead() override;
    bool ReadBuffer(void* buffer, uint32_t size, uint32_t& bytesRead) override;
    void PostRead() override { open_ = false; }
    uint32_t GetSize() override { return open_ ? static_cast<uint32_t>(bytes_.size()) : 0; }
    bool Seek(int32_t offset) override;

private:
    std::string_view bytes_;
    size_t position_ = 0;
    bool open_ = false;
};

// ---- Byte sinks: the writing counterparts, used by the deployment tools (the launcher writes no
// data file). The target is replaced in one step only when everything was written. ----

class IXmlBufferConsumer {
public:
    virtual ~IXmlBufferConsumer() = default;
    // Starts a new temporary file beside the target.
    virtual bool PreWrite() = 0;
    // Writes size bytes; the buffer may be changed.
    virtual bool WriteBuffer(void* buffer, uint32_t size) = 0;
    // With commit, makes the file durable and puts it in place of the target; without, or when
    // that fails, removes it and leaves the target as it was.
    virtual bool PostWrite(bool commit) = 0;
};

class DefaultXmlBufferConsumer : public IXmlBufferConsumer {
public:
    explicit DefaultXmlBufferConsumer(std::u16string path) : path_(std::move(path)) {}
    ~DefaultXmlBufferConsumer() override { PostWrite(false); }
    DefaultXmlBufferConsumer(const DefaultXmlBufferConsumer&) = delete;
    DefaultXmlBufferConsumer& operator=(const DefaultXmlBufferConsumer&) = delete;

    bool PreWrite() override;
    bool WriteBuffer(void* buffer, uint32_t size) override;
    bool PostWrite(bool commit) override;

private:
    std::u16string path_;
    platform::AtomicFileWriter writer_;
};

class XOrEncryptBufferConsumer : public DefaultXmlBufferConsumer {
public:
    using DefaultXmlBufferConsumer::DefaultXmlBufferConsumer;
    bool WriteBuffer(void* buffer, uint32_t size) override;
};

// ---- Events ----

class IXmlOutput {
public:
    virtual ~IXmlOutput() = default;
    // attributes: null-terminated, alternating name and value. False stops the parse, which fails.
    virtual bool OnStartElement(const char16_t* name, const char16_t** attributes) = 0;
    virtual bool OnEndElement(const char16_t* name) = 0;
    // The text collected for the element that is ending; not terminated.
    virtual bool OnText(const char16_t* text, size_t length) = 0;
};

class XmlParser {
public:
    static constexpr uint32_t kChunkSize = 4096;
    // A text beyond this many bytes stops the parse: no data file holds texts of this size, and it
    // keeps a hostile file from growing the buffer without bound.
    static constexpr size_t kMaxTextBytes = size_t(1) << 22;
    // A source beyond this many bytes is refused before it is parsed: every data file is small,
    // and expat's cost on one large token fed in chunks grows with the square of its size.
    static constexpr uint32_t kMaxSourceBytes = uint32_t(1) << 20;

    // False on any failure; why (when given) receives its cause in words.
    static bool Read(IXmlBufferProvider& provider, IXmlOutput& output, std::string* why = nullptr);

private:
    explicit XmlParser(IXmlOutput& output) : output_(output) {}
    static void StartHandler(void* userData, const char* name, const char** attributes);
    static void EndHandler(void* userData, const char* name);
    static void TextHandler(void* userData, const char* text, int length);
    // Ends the parse with expat's aborted error; expat may still call a handler, which is ignored.
    void Stop();

    void* parser_ = nullptr;
    bool stopped_ = false;
    IXmlOutput& output_;
    std::u16string collecting_;
    std::string text_;  // as expat hands it (UTF-8), converted when the element ends
};

// ---- Reader base ----

// ASCII letters compared without regard to case; everything else exactly.
bool EqualsNoCase(std::u16string_view a, std::u16string_view b);

// The value of the first attribute whose name matches without regard to case; empty when none.
std::u16string GetAttribute(const char16_t** attributes, std::u16string_view name);

// A data file that could not be read: named with its cause in the log and on standard error, where a
// person running the launcher looks, unless it is simply missing (several are optional, and the
// callers log a missing one their own way). The text is kept for the run's summary
// (LastDataFileProblem) in every case; the last error is kept.
void ReportDataFileProblem(const std::u16string& name, const std::string& why);
// The thread's last reported data-file problem, "NAME: cause"; empty when none.
const std::string& LastDataFileProblem();

template <typename Provider>
class XmlReader : public IXmlOutput {
public:
    ~XmlReader() override = default;

    bool Load(const std::u16string& path) { return LoadThrough<Provider>(path); }

    // Load through a provider of another type: a reader of plain files reading a scrambled one.
    template <typename OtherProvider>
    bool LoadThrough(const std::u16string& path) {
        OtherProvider provider(path);
        return LoadFrom(provider, path);
    }

    // Load from a source made by the caller (bytes in memory, say); name stands for its path.
    [[nodiscard]] bool LoadFrom(IXmlBufferProvider& source, const std::u16string& name) {
        filePath = name;
        ResetElements();
        std::string why;
        if (XmlParser::Read(source, *this, &why)) return true;
        ReportDataFileProblem(name, why);
        return false;
    }

    static std::u16string GetAttribute(const char16_t** attributes, std::u16string_view name) {
        return ::GetAttribute(attributes, name);
    }

protected:
    // The bookkeeping every reader does on its events.
    void PushElement(const char16_t* name) {
        currentElement = name;
        elementStack.emplace_back(name);
    }
    void PopElement(const char16_t* name) {
        if (!elementStack.empty() && elementStack.back() == name) {
            elementStack.pop_back();
            if (!elementStack.empty()) currentElement = elementStack.back();
        }
    }
    void ResetElements() {
        currentElement.clear();
        elementStack.clear();
    }

    std::u16string filePath;
    std::u16string currentElement;
    std::deque<std::u16string> elementStack;
};

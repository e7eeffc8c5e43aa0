// The SHA-256 digests a signature check needs, made in one pass over a file's bytes: the catalog
// look-up's hash of the whole file and, for a file with an appended signature, the digest state
// over the content the signature covers (handed to the signature check as it stands, so the
// content is never hashed again).
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/PinnedFile.h"

namespace platform {

struct FileDigests {
    struct ContextDeleter {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    using ContextPtr = std::unique_ptr<EVP_MD_CTX, ContextDeleter>;

    uint64_t size = 0;
    uint8_t whole[32] = {};
    uint64_t contentLength = 0;
    // SHA-256 after exactly contentLength bytes, not finalised; null when the file carries no
    // appended signature (or its trailer was not where the pass expected it).
    ContextPtr content;
};

namespace posix {

// Where the content covered by an appended signature ends, read from the trailer at the file's end;
// nothing when the file carries no well-formed trailer.
std::optional<uint64_t> AppendedContentLength(int fd);

// Hashes bytes as they stream past in order, keeping the state at the content's end on the way.
class DigestPass {
public:
    // contentLength: where the state is to be kept (the trailer's word, read before the pass).
    explicit DigestPass(std::optional<uint64_t> contentLength);
    [[nodiscard]] bool Add(const uint8_t* data, size_t size);
    // The digests, once the bytes are all added; null when hashing failed. The content state is kept
    // only when actualContentLength (the trailer read after the pass) agrees with the expected one.
    std::shared_ptr<const FileDigests> Finish(std::optional<uint64_t> actualContentLength);

private:
    std::shared_ptr<FileDigests> digests_ = std::make_shared<FileDigests>();
    FileDigests::ContextPtr running_;
    std::optional<uint64_t> contentLength_;
    bool failed_ = false;
};

// The digests of what the pinned file's Handle() reads: from the sealed copy's pass, else made now
// in one pass and kept with the file. Null with the last error set when the file cannot be read.
const FileDigests* DigestsOf(const PinnedFile& file);

}  // namespace posix
}  // namespace platform

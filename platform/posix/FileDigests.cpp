/*
 * Hashes a pinned file in one sequential read and keeps the result with the file, so later
 * requests are answered without reading again. DigestsOf reads the trailer, feeds the blocks to a
 * DigestPass, then reads the trailer again and gives the new length to Finish. A hashing failure
 * sticks in failed_, so it still surfaces in Finish after the read loop has stopped early.
 */
#include "platform/posix/FileDigests.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/LastError.h"
#include "platform/posix/CmsSignature.h"

namespace platform::posix {

std::optional<uint64_t> AppendedContentLength(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_size < 0) return std::nullopt;
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    uint8_t tail[kTrailerSize];
    // A file shorter than a trailer is read whole, which also keeps size - tailSize from wrapping
    // below zero.
    const size_t tailSize = size < kTrailerSize ? static_cast<size_t>(size) : kTrailerSize;
    size_t done = 0;
    while (done < tailSize) {
        // pread leaves the descriptor's own position alone. With a size of 1000, a tail of 24 and
        // 10 bytes done, it reads on from 986.
        ssize_t n = ::pread(fd, tail + done, tailSize - done, static_cast<off_t>(size - tailSize + done));
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes here means the file has shrunk since fstat.
        if (n <= 0) return std::nullopt;
        done += static_cast<size_t>(n);
    }
    Trailer trailer;
    if (ParseTrailer(tail, tailSize, size, trailer) != TrailerState::Present) return std::nullopt;
    return trailer.contentLength;
}

DigestPass::DigestPass(std::optional<uint64_t> contentLength)
    : running_(EVP_MD_CTX_new()), contentLength_(contentLength) {
    failed_ = !running_ || EVP_DigestInit_ex(running_.get(), EVP_sha256(), nullptr) != 1;
    NoteContentDigestPass();
}

bool DigestPass::Add(const uint8_t* data, size_t size) {
    if (failed_) return false;
    const uint64_t at = digests_->size;
    // The state at the content's end is a copy taken on the way, not a second pass.
    if (contentLength_ && !digests_->content && *contentLength_ >= at && *contentLength_ <= at + size) {
        const size_t before = static_cast<size_t>(*contentLength_ - at);
        digests_->content.reset(EVP_MD_CTX_new());
        failed_ = EVP_DigestUpdate(running_.get(), data, before) != 1 || !digests_->content ||
                  EVP_MD_CTX_copy_ex(digests_->content.get(), running_.get()) != 1;
        data += before;
        size -= before;
        digests_->size += before;
    }
    failed_ = failed_ || EVP_DigestUpdate(running_.get(), data, size) != 1;
    digests_->size += size;
    return !failed_;
}

std::shared_ptr<const FileDigests> DigestPass::Finish(std::optional<uint64_t> actualContentLength) {
    unsigned int length = 0;
    if (failed_ || EVP_DigestFinal_ex(running_.get(), digests_->whole, &length) != 1 ||
        length != sizeof digests_->whole) {
        ERR_clear_error();
        return nullptr;
    }
    // If the trailer changed during the pass, the kept state may end at the wrong place and is
    // dropped; the whole-file digest still stands.
    if (digests_->content && actualContentLength == contentLength_) {
        digests_->contentLength = *contentLength_;
    } else {
        digests_->content.reset();
    }
    // Moves the result out, so a pass can be finished only once and takes no data afterwards.
    return std::move(digests_);
}

const FileDigests* DigestsOf(const PinnedFile& file) {
    if (!file.IsOpen()) {
        SetLastError(kErrInvalidHandle);
        return nullptr;
    }
    if (const FileDigests* kept = file.Digests()) return kept;
    const int fd = file.Handle();
    const std::optional<uint64_t> contentLength = AppendedContentLength(fd);
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);  // advice only
    DigestPass pass(contentLength);
    // Large enough to keep the calls few, small enough to stay in the cache between read and hash.
    std::vector<uint8_t> buffer(256 * 1024);
    for (off_t offset = 0;;) {
        ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            SetLastErrorFromErrno();
            return nullptr;
        }
        if (n == 0) break;
        // The failure is not lost: Finish returns null for it below.
        if (!pass.Add(buffer.data(), static_cast<size_t>(n))) break;
        offset += n;
    }
    std::shared_ptr<const FileDigests> digests = pass.Finish(AppendedContentLength(fd));
    if (!digests) {
        SetLastError(kErrNotEnoughMemory);
        return nullptr;
    }
    file.KeepDigests(std::move(digests));
    SetLastError(kErrSuccess);
    // The pointer belongs to the file object, not to the caller.
    return file.Digests();
}

}  // namespace platform::posix

/*
 * Answers two questions about an open file: whether a chosen signer of its appended signature
 * holds, and whether a trusted catalog lists its hash. VerifyEmbeddedSignature keeps the parsed
 * message and its SignatureRun in the caller's check, so further calls for other signers reuse
 * what was read and hashed. For catalogs the caller obtains a context, computes the file's SHA-256
 * and passes it to CatAdminEnumCatalogFromHash, which returns the first catalog that lists the
 * hash and verifies. Contexts and entries belong to the caller until the matching release
 * function.
 */
#include "platform/CodeSignature.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/LastError.h"
#include "platform/PinnedFile.h"
#include "platform/SystemPaths.h"
#include "platform/Text.h"
#include "platform/posix/CmsSignature.h"
#include "platform/posix/FileDigests.h"

namespace platform {

struct CatalogAdmin {
    bool extended;
};

// Holds no link to the CatalogAdmin it was found with, so the two may be released in either order.
struct CatalogEntry {
    CatalogInfo info;
};

namespace {

constexpr uint32_t kCatalogHashSize = 32;

uint32_t Finish(uint32_t result) {
    SetLastError(result);
    return result;
}

// The whole file's SHA-256 from the one pass over its bytes that the signature check shares.
bool HashFile(const PinnedFile& file, uint32_t& hashSize, uint8_t* hash) {
    if (!file.IsOpen()) {
        SetLastError(kErrInvalidHandle);
        return false;
    }
    // hashSize carries the buffer's size in and the needed size out: a call with a null hash fails
    // but tells the caller to provide 32 bytes.
    if (!hash || hashSize < kCatalogHashSize) {
        hashSize = kCatalogHashSize;
        SetLastError(kErrInsufficientBuffer);
        return false;
    }
    const FileDigests* digests = posix::DigestsOf(file);
    if (!digests) return false;
    std::memcpy(hash, digests->whole, kCatalogHashSize);
    hashSize = kCatalogHashSize;
    SetLastError(kErrSuccess);
    return true;
}

bool ReadWhole(const std::string& path, std::vector<uint8_t>& bytes) {
    return ReadWholeFile(path, posix::kMaxCatalogSize, bytes) && !bytes.empty();
}

bool EndsWithCatalogExtension(const std::string& name) {
    // Guards the substr below and refuses a bare .cat; x.CAT is accepted, as the last four
    // characters are lowered first.
    if (name.size() <= 4) return false;
    std::string extension = name.substr(name.size() - 4);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return extension == ".cat";
}

std::vector<std::string> CatalogFiles() {
    std::vector<std::string> names;
    std::string folder = CatalogsFolder();
    if (DIR* directory = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(directory)) {
            if (EndsWithCatalogExtension(entry->d_name)) names.push_back(folder + "/" + entry->d_name);
        }
        ::closedir(directory);
    }
    // Directory order is unspecified; sorting makes the same catalog win when several list the
    // hash.
    std::sort(names.begin(), names.end());
    return names;
}

// A catalog that lists the hash and whose own first signer is trusted; an unsigned, forged or
// unreadable catalog counts as no catalog.
bool CatalogVouchesFor(const std::string& path, const uint8_t* hash, X509_STORE* anchors,
                       std::u16string& signer) {
    std::vector<uint8_t> bytes;
    if (!ReadWhole(path, bytes)) return false;
    posix::CmsPtr cms = posix::ParseCms(bytes.data(), bytes.size());
    // The reverse of an appended signature: the catalog must carry its content, since that is the
    // list itself.
    if (!cms || CMS_is_detached(cms.get()) != 0) return false;
    ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
    if (!content || !*content) return false;
    const uint8_t* data = ASN1_STRING_get0_data(*content);
    size_t size = static_cast<size_t>(ASN1_STRING_length(*content));
    // The text search is cheaper than a signature check and comes first; its yes counts for
    // nothing until VerifySigner has checked the same bytes.
    if (!posix::CatalogListsHash(data, size, hash)) return false;
    auto feed = [&](BIO* sink) {
        return size == 0 || BIO_write(sink, data, static_cast<int>(size)) == static_cast<int>(size);
    };
    return posix::VerifySigner(cms.get(), 0, anchors, feed, &signer) == 0;
}

CatalogAdmin* Acquire(bool extended) {
    CatalogAdmin* context = new (std::nothrow) CatalogAdmin{extended};
    SetLastError(context ? kErrSuccess : kErrNotEnoughMemory);
    return context;
}

}  // namespace

// Members are destroyed in reverse order, so run goes before the anchors and the signature it
// borrows; keep it last.
struct EmbeddedSignatureState {
    dev_t device = 0;
    ino_t inode = 0;
    int handle = -1;
    const PinnedFile* file = nullptr;  // the file of the current call
    uint32_t readResult = 0;
    posix::AppendedSignature signature;
    posix::StorePtr anchors;
    std::unique_ptr<posix::SignatureRun> run;
};

namespace {

// The state of the check's run on this file, made on the first call.
EmbeddedSignatureState& StateFor(const PinnedFile& file, EmbeddedSignatureCheck& check) {
    struct stat info {};
    bool known = ::fstat(file.Handle(), &info) == 0;
    // A descriptor number can be reused after a close, so device and inode must match too. When
    // fstat fails, the state is made anew.
    if (check.state && known && check.state->handle == file.Handle() && check.state->device == info.st_dev &&
        check.state->inode == info.st_ino)
        return *check.state;
    auto state = std::make_shared<EmbeddedSignatureState>();
    state->handle = file.Handle();
    state->device = known ? info.st_dev : 0;
    state->inode = known ? info.st_ino : 0;
    // A failure is remembered as well and leaves run null, so readResult has to be tested before
    // run is used.
    state->readResult = posix::ReadAppendedSignature(file.Handle(), state->signature);
    if (state->readResult == 0) {
        state->anchors = posix::LoadTrustAnchors();
        const int handle = file.Handle();
        const uint64_t length = state->signature.contentLength;
        // A plain pointer, because the lambda lives inside the state: a shared one would form a
        // cycle and never be freed.
        EmbeddedSignatureState* self = state.get();
        // The content's SHA-256 comes from the pass the file shares with the catalog look-up.
        state->run = std::make_unique<posix::SignatureRun>(
            state->signature.cms.get(), state->anchors.get(),
            [handle, length](BIO* sink) { return posix::FeedFileContent(handle, length, sink); },
            [self, length]() -> const EVP_MD_CTX* {
                // The shared digest counts only when it covers exactly the signed length;
                // otherwise null makes the run feed the content itself.
                const FileDigests* digests = self->file ? posix::DigestsOf(*self->file) : nullptr;
                return digests && digests->content && digests->contentLength == length
                           ? digests->content.get()
                           : nullptr;
            });
    }
    check.state = std::move(state);
    return *check.state;
}

}  // namespace

uint32_t VerifyEmbeddedSignature(const PinnedFile& file, EmbeddedSignatureCheck& check) {
    check.secondaryCount = 0;
    check.signer.clear();
    if (!file.IsOpen()) return Finish(kTrustFileError);
    EmbeddedSignatureState& state = StateFor(file, check);
    if (state.readResult) return Finish(state.readResult);
    int signers = posix::SignerCount(state.signature.cms.get());
    if (signers == 0) return Finish(kTrustNoSignature);
    // Set before the index is tested, so a call with an index out of range still reports it. Three
    // signers give 2, with valid indexes 0 to 2.
    check.secondaryCount = static_cast<uint32_t>(signers - 1);
    if (check.index >= static_cast<uint32_t>(signers)) return Finish(kTrustNoSignature);
    if (!state.anchors) return Finish(kTrustChaining);
    // The SHA-256 source reads this pointer during Verify. It is cleared afterwards because the
    // state outlives the call while the PinnedFile may not.
    state.file = &file;
    uint32_t result = state.run->Verify(static_cast<int>(check.index), &check.signer);
    state.file = nullptr;
    return Finish(result);
}

// Checks neither chain nor signature: the name is what the message's certificate claims. On false,
// name is unchanged.
bool GetEmbeddedSignerName(const PinnedFile& file, std::u16string& name) {
    posix::AppendedSignature signature;
    if (!file.IsOpen() || posix::ReadAppendedSignature(file.Handle(), signature) != 0) return false;
    X509* certificate = posix::SignerCertificate(signature.cms.get(), 0);
    if (!certificate) return false;
    std::u16string read = posix::SimpleDisplayName(certificate);
    // A name with NUL in it is no name anyone could compare.
    if (read.find(u'\0') != std::u16string::npos) return false;
    name = std::move(read);
    return true;
}

bool HasExtendedCatalogFunctions() {
    return true;
}

CatalogAdmin* CatAdminAcquireContext() {
    return Acquire(false);
}
CatalogAdmin* CatAdminAcquireContext2() {
    return Acquire(true);
}
void CatAdminReleaseContext(CatalogAdmin* context) {
    delete context;
}

bool CatAdminCalcHashFromFileHandle(const PinnedFile& file, uint32_t& hashSize, uint8_t* hash) {
    return HashFile(file, hashSize, hash);
}

// context is tested for null and has no part in the hash, so both variants give the same bytes.
bool CatAdminCalcHashFromFileHandle2(CatalogAdmin* context, const PinnedFile& file, uint32_t& hashSize,
                                     uint8_t* hash) {
    if (!context) {
        SetLastError(kErrInvalidHandle);
        return false;
    }
    return HashFile(file, hashSize, hash);
}

CatalogEntry* CatAdminEnumCatalogFromHash(CatalogAdmin* context, const uint8_t* hash, uint32_t hashSize) {
    if (!context || !hash || hashSize != kCatalogHashSize) {
        SetLastError(kErrInvalidParameter);
        return nullptr;
    }
    posix::StorePtr anchors = posix::LoadTrustAnchors();
    for (const std::string& path : CatalogFiles()) {
        std::u16string signer;
        // Without a store no catalog can pass, and the search ends in kErrNotFound.
        if (anchors && CatalogVouchesFor(path, hash, anchors.get(), signer)) {
            CatalogEntry* entry = new (std::nothrow) CatalogEntry{CatalogInfo{Utf8ToUtf16(path), signer}};
            SetLastError(entry ? kErrSuccess : kErrNotEnoughMemory);
            return entry;
        }
    }
    SetLastError(kErrNotFound);
    return nullptr;
}

bool CatCatalogInfoFromContext(CatalogEntry* catalog, CatalogInfo& info) {
    if (!catalog) {
        SetLastError(kErrInvalidParameter);
        return false;
    }
    info = catalog->info;
    return true;
}

// A null catalog is accepted, as delete ignores it.
void CatAdminReleaseCatalogContext(CatalogAdmin*, CatalogEntry* catalog) {
    delete catalog;
}

}  // namespace platform

/*
 * Decides whether a file carries a signature that verifies, and whose it is. The checks meet in
 * Check, which opens the file once, asks the catalogs unless told not to, falls back to the
 * embedded signature and hands out the signer's name. Check does not judge that name:
 * _FileSigMultiCheck and VerifyProgramSignature compare it with the signer they want, each by its
 * own rule. The catalog context and the choice between basic and extended variant live in one
 * process-wide state. _GetFileSigner stands apart and reads a name without verifying anything.
 */
#include "common/SignVerifier.h"

#include <cstring>
#include <optional>

#include "common/Logger.h"
#include "platform/CodeSignature.h"
#include "platform/LastError.h"
#include "platform/PinnedFile.h"
#include "platform/Process.h"
#include "platform/Text.h"

namespace {

struct VerifierState {
    // Both optional catalog functions are looked up once, before the entry point runs.
    bool extended = platform::HasExtendedCatalogFunctions();
    // Acquired by the first check that consults a catalog, kept for the process.
    platform::CatalogAdmin* context = nullptr;

    // The state is a global, so this runs at process exit. Catalog entries are released against
    // this context, so it must outlive every check.
    ~VerifierState() {
        if (context) platform::CatAdminReleaseContext(context);
        context = nullptr;
    }
};

VerifierState g_state;

std::string Narrow(std::u16string_view text) {
    return platform::Utf16ToUtf8(text);
}

// Copies a name into a signer buffer, cut to 259 characters.
void CopySigner(const std::u16string& name, SignerBuffer& signer) {
    // One place is kept for the terminator: a name of 300 characters is copied as 259 with the
    // terminator at index 259, while one of 17 ends at index 17. The memcpy length is in bytes,
    // hence the multiplication.
    size_t length = name.size() < SIGNER_BUFFER_CHARS - 1 ? name.size() : SIGNER_BUFFER_CHARS - 1;
    std::memcpy(signer, name.data(), length * sizeof(char16_t));
    signer[length] = u'\0';
}

// The catalog phase; a catalog that verifies the file gives the signer's name. Returns false when the
// whole check must end with verdict 0.
bool CheckCatalogs(bool extended, const platform::PinnedFile& file, const std::string& path,
                   std::optional<std::u16string>& signer) {
    // A failed acquisition leaves the pointer null, so the next check that consults the catalogs
    // tries again.
    if (!g_state.context) {
        g_state.context = extended ? platform::CatAdminAcquireContext2() : platform::CatAdminAcquireContext();
        if (!g_state.context) {
            // The error is saved before any other call can replace it.
            uint32_t error = platform::GetLastError();
            if (extended) {
                LOG(LOG_ERROR,
                    "DigitalSignVerifier::_ZvSigVerifyFileImp() CryptCATAdminAcquireContext2 failed with "
                    "error %lu",
                    error);
            } else {
                LOG(LOG_ERROR,
                    "DigitalSignVerifier::_ZvSigVerifyFileImp() CryptCATAdminAcquireContext failed with "
                    "error %lu",
                    error);
            }
            // This failure ends the whole check, and the embedded signature is not tried. The
            // later failures in this function return true with signer unset, which sends Check on
            // to CheckEmbedded.
            return false;
        }
    }
    uint8_t hash[64] = {};
    // The extended variant offers the whole 64-byte buffer for the hash and the basic one offers
    // 32 bytes. The same variable then tells the catalog search how many bytes to use.
    uint32_t hashSize = extended ? 64 : 32;
    bool hashed = extended ? platform::CatAdminCalcHashFromFileHandle2(g_state.context, file, hashSize, hash)
                           : platform::CatAdminCalcHashFromFileHandle(file, hashSize, hash);
    if (!hashed) return true;  // the embedded signature is still tried

    // The search goes by the hash of the open file's content, so the file's name and folder play
    // no part. A file that has just an embedded signature passes through the branch below and logs
    // an error before its own signature is tried.
    platform::CatalogEntry* catalog = platform::CatAdminEnumCatalogFromHash(g_state.context, hash, hashSize);
    if (!catalog) {
        LOG(LOG_ERROR,
            "DigitalSignVerifier::_ZvSigVerifyFileImp() CryptCATAdminEnumCatalogFromHash failed (%s) with "
            "error %lu",
            path, platform::GetLastError());
        return true;
    }
    platform::CatalogInfo info;
    if (!platform::CatCatalogInfoFromContext(catalog, info)) {
        LOG(LOG_ERROR,
            "DigitalSignVerifier::_ZvSigVerifyFileImp() CryptCATCatalogInfoFromContext failed (%s) with "
            "error %lu",
            path, platform::GetLastError());
    } else {
        // The name is that of the catalog's own verified signer, read from the bytes that were verified.
        signer = std::move(info.signer);
    }
    // The entry is released whether or not its information could be read. The signer's name has
    // been moved into the caller's string by then, so it does not depend on the entry.
    platform::CatAdminReleaseCatalogContext(g_state.context, catalog);
    return true;
}

// The embedded phase. The basic variant checks the primary signature only; the extended one then
// tries the secondary ones until one verifies. The name taken is that of the signature that
// verified, never that of a signature that failed; none when none verified.
std::optional<std::u16string> CheckEmbedded(bool extended, const platform::PinnedFile& file,
                                            const std::string& path) {
    platform::EmbeddedSignatureCheck check;
    uint32_t result = platform::VerifyEmbeddedSignature(file, check);
    if (extended) {
        LOG(LOG_TRACE, "DigitalSignVerifier::_ZvSigVerifyFileImp2() Verifying primary signature... (%lu)",
            platform::GetLastError());
        // The count is read again after every attempt, as the trust provider reports it each time.
        for (uint32_t index = 1; result != 0 && index <= check.secondaryCount; ++index) {
            check.index = index;
            result = platform::VerifyEmbeddedSignature(file, check);
            LOG(LOG_TRACE,
                "DigitalSignVerifier::_ZvSigVerifyFileImp2() Verifying secondary signature[%d]... (%lu)",
                index, platform::GetLastError());
        }
    }
    // Every attempt reuses the same check object and the loop stops at the first success, so the
    // signer held here belongs to the attempt that verified.
    if (result == 0) return std::move(check.signer);
    if (extended) {
        LOG(LOG_ERROR,
            "DigitalSignVerifier::_ZvSigVerifyFileImp2() WinVerifyTrust failed (%s) with error %lu, unable "
            "to "
            "verify embedded signature",
            path, result);
    } else {
        LOG(LOG_ERROR,
            "DigitalSignVerifier::_ZvSigVerifyFileImp() WinVerifyTrust failed (%s) with error %lu, unable to "
            "verify embedded signature",
            path, result);
    }
    return std::nullopt;
}

}  // namespace

uint32_t DigitalSignVerifier::Check(bool extended, const std::u16string& path, SignerBuffer& signer,
                                    uint32_t& signerStatus, uint32_t embeddedOnly,
                                    platform::PinnedFile* opened, std::u16string* fullName) {
    // Clearing the status first makes it 0 on every early return. The signer buffer, opened and
    // fullName are written after the last failure exit, so a verdict of 0 leaves them unchanged.
    signerStatus = 0;
    std::string narrow = Narrow(path);
    // Both phases read through this one open file, and the same object goes to the caller. Opening
    // the path again for either phase would allow the checked content and the delivered content to
    // differ.
    platform::PinnedFile file;
    if (!file.Open(path)) {
        if (extended) {
            LOG(LOG_ERROR, "DigitalSignVerifier::_ZvSigVerifyFileImp() Failed to open file(%s) %d", narrow,
                platform::GetLastError());
        } else {
            LOG(LOG_ERROR, "DigitalSignVerifier::_ZvSigVerifyFileImp() Failed to open file(%s)", narrow);
        }
        return 0;
    }
    // An unset optional means that no signature verified, which is different from a verified
    // signer whose name is empty. The latter still gives verdict 1, and the callers' name
    // comparison has to reject it.
    std::optional<std::u16string> name;
    if (!embeddedOnly && !CheckCatalogs(extended, file, narrow, name)) return 0;
    if (!name) name = CheckEmbedded(extended, file, narrow);
    if (!name) return 0;
    // The buffer is filled before the name is moved into fullName, since the move may leave the
    // string empty.
    CopySigner(*name, signer);
    signerStatus = 1;
    if (opened) *opened = std::move(file);
    if (fullName) *fullName = std::move(*name);
    return 1;
}

// This entry point and the next force one variant whatever the system offers, while CheckSelected
// follows the choice in g_state. Neither passes fullName, so their callers see a long name cut.
uint32_t DigitalSignVerifier::_ZvSigVerifyFileImp(const std::u16string& path, SignerBuffer& signer,
                                                  uint32_t& signerStatus, uint32_t embeddedOnly,
                                                  platform::PinnedFile* opened) {
    return Check(false, path, signer, signerStatus, embeddedOnly, opened);
}

uint32_t DigitalSignVerifier::_ZvSigVerifyFileImp2(const std::u16string& path, SignerBuffer& signer,
                                                   uint32_t& signerStatus, uint32_t embeddedOnly,
                                                   platform::PinnedFile* opened) {
    return Check(true, path, signer, signerStatus, embeddedOnly, opened);
}

uint32_t DigitalSignVerifier::CheckSelected(const std::u16string& path, SignerBuffer& signer,
                                            uint32_t& signerStatus, uint32_t embeddedOnly,
                                            platform::PinnedFile* opened, std::u16string* fullName) {
    return Check(g_state.extended, path, signer, signerStatus, embeddedOnly, opened, fullName);
}

bool DigitalSignVerifier::UsesExtendedVariant() {
    return g_state.extended;
}

bool DigitalSignVerifier::_GetFileSigner(const std::u16string& path, SignerBuffer& signer) {
    platform::PinnedFile file;
    std::u16string name;
    // Opening comes first in the condition, so the name is not read from a file that failed to
    // open.
    if (!file.Open(path) || !platform::GetEmbeddedSignerName(file, name)) return false;
    CopySigner(name, signer);
    return true;
}

bool DigitalSignVerifier::_FileSigMultiCheck(const std::u16string& folder,
                                             const std::vector<std::u16string>& names,
                                             const std::u16string& expectedSigner,
                                             std::vector<platform::PinnedFile>* verified) {
    if (verified) verified->clear();
    std::u16string base = folder;
    if (base.empty()) {
        // The launcher's own folder. (Paths here may be longer than 259 characters: not cut.)
        base = platform::Utf8ToUtf16(platform::GetModuleFileName());
        // The file name is cut off and the separator put back, because names are appended to base
        // with nothing between. With a backslash as separator, "C:\App\run.exe" gives "C:\App\". A
        // folder passed by the caller must bring its own trailing separator.
        size_t cut = base.rfind(platform::kPathSeparator);
        base =
            (cut == std::u16string::npos ? std::u16string() : base.substr(0, cut)) + platform::kPathSeparator;
    }
    bool result = true;
    for (const std::u16string& name : names) {
        std::u16string path = base + name;
        // These are fresh for each name, so a failed file cannot inherit the signer or the open
        // file of the one before it.
        SignerBuffer signer = {};
        uint32_t signerStatus = 0;
        platform::PinnedFile file;
        std::u16string acquired;
        uint32_t verdict =
            CheckSelected(path, signer, signerStatus, 1, verified ? &file : nullptr, &acquired);
        if (verdict == 0) {
            LOG(LOG_ERROR, "DigitalSignVerifier::_FileSigMultiCheck() Failed to verify file(%s)",
                Narrow(path));
            result = false;
            continue;
        }
        // The whole name: the buffer is cut at 259 characters.
        if (expectedSigner != acquired) {
            LOG(LOG_ERROR,
                "DigitalSignVerifier::_FileSigMultiCheck() Invalid library(%s), acquired signer = %s",
                Narrow(path), Narrow(signer));
            result = false;
            continue;
        }
        if (verified) verified->push_back(std::move(file));
    }
    // The list is all or nothing: if the second of three files fails, the first and third have
    // been added by now and are dropped again.
    if (!result && verified) verified->clear();
    return result;
}

bool VerifyProgramSignature(const std::u16string& path, platform::PinnedFile* verified) {
    SignerBuffer signer = {};
    uint32_t signerStatus = 0;
    platform::PinnedFile file;
    // Passing 0 lets a catalog vouch for the program, so the name tested below may be that of a
    // catalog's signer.
    uint32_t verdict = DigitalSignVerifier::CheckSelected(path, signer, signerStatus, 0, &file);
    if (verdict == 0 || signerStatus == 0) {
        LOG(LOG_ERROR, "Cannot verify digital signature of program %S.", path);
        return false;
    }
    // The search sees the cut buffer up to its terminator, so the maker's name must lie within the
    // first 259 characters to be found.
    if (std::u16string_view(signer).find(MAKER_SIGNER_NAME) == std::u16string_view::npos) {
        LOG(LOG_ERROR, "Program %S is not signed by %S.", path, MAKER_SIGNER_NAME);
        return false;
    }
    LOG(LOG_TRACE, "Image %S verified.", path);
    // The caller's object is replaced on success alone. After a false result it still holds what
    // it held before, unlike the list in _FileSigMultiCheck, which is emptied.
    if (verified) *verified = std::move(file);
    return true;
}

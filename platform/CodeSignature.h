// Code signatures and signed catalogs: the trust services behind the signature checks.
//
// Here a file's embedded signature is an appended CMS signature in the kernel's module-signing
// layout (file content, DER CMS SignedData over the content, a 12-byte header with id_type 2 and the
// big-endian DER length, "~Module signature appended~\n"). The first CMS signer is the primary
// signature, further signers are the secondary ones. A signer is trusted when its certificate
// chains to a certificate in platform::TrustedRootsPath(), carries the code-signing extended key
// usage, and its signature covers the file's content with SHA-256, -384 or -512.
//
// A catalog is a file "*.cat" in platform::CatalogsFolder(): a DER CMS SignedData whose content
// lists SHA-256 hashes of whole files in hex, one per line (text after the hash is ignored). A
// catalog counts only when its first signer is trusted as above; any other catalog is skipped.
//
// On Windows these are Authenticode signatures and the system's catalogs, checked by WinTrust; a
// signer that WinTrust accepts must also pass the same certificate checks here (a trusted root, the
// code-signing usage, validity), and a catalog's own first signer likewise.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

class PinnedFile;

// Trust results, numbered as the Windows trust provider numbers them (0 is success).
inline constexpr uint32_t kTrustNoSignature = 0x800B0100;    // TRUST_E_NOSIGNATURE
inline constexpr uint32_t kTrustNoSignerCert = 0x800B0004;   // TRUST_E_NO_SIGNER_CERT
inline constexpr uint32_t kTrustBadDigest = 0x80096010;      // TRUST_E_BAD_DIGEST
inline constexpr uint32_t kTrustBadMessage = 0x8009200D;     // CRYPT_E_BAD_MSG
inline constexpr uint32_t kTrustFileError = 0x80092003;      // CRYPT_E_FILE_ERROR
inline constexpr uint32_t kTrustBadAlgorithm = 0x80090008;   // NTE_BAD_ALGID
inline constexpr uint32_t kTrustUntrustedRoot = 0x800B0109;  // CERT_E_UNTRUSTEDROOT
inline constexpr uint32_t kTrustChaining = 0x800B010A;       // CERT_E_CHAINING
inline constexpr uint32_t kTrustExpired = 0x800B0101;        // CERT_E_EXPIRED
inline constexpr uint32_t kTrustCertSignature = 0x80096004;  // TRUST_E_CERT_SIGNATURE
inline constexpr uint32_t kTrustWrongUsage = 0x800B0110;     // CERT_E_WRONG_USAGE
inline constexpr uint32_t kTrustInvalidName = 0x800B0114;    // CERT_E_INVALID_NAME

struct EmbeddedSignatureState;

struct EmbeddedSignatureCheck {
    uint32_t index = 0;           // in: 0 for the primary signature, 1.. for the secondary ones
    uint32_t secondaryCount = 0;  // out: how many secondary signatures the file carries
    std::u16string signer;        // out: the checked signer's simple display name, once trusted
    // Kept between the calls on one file with the same check (the trust provider's state data):
    // the signature is read, and the content hashed, once for all its signers.
    std::shared_ptr<EmbeddedSignatureState> state;
};

// WinVerifyTrust with the generic verify action (no user interface, no revocation checks) on the
// signature `check.index` of an opened file. Returns 0 or a trust result above; the last error
// is set to the same value. A signer is refused before its signature is checked when its
// certificate fails, and its display name must hold no NUL (kTrustInvalidName).
uint32_t VerifyEmbeddedSignature(const PinnedFile& file, EmbeddedSignatureCheck& check);

// The simple display name of the first signer of the file's embedded signature, without any trust
// decision (CryptQueryObject and CertGetNameStringW). False when the file has no readable signature.
bool GetEmbeddedSignerName(const PinnedFile& file, std::u16string& name);

// ---- Catalog administrator ----
struct CatalogAdmin;
struct CatalogEntry;

struct CatalogInfo {
    std::u16string path;    // the catalog file
    std::u16string signer;  // its verified first signer's simple display name
};

// Whether the extended functions (CryptCATAdminAcquireContext2, CryptCATAdminCalcHashFromFileHandle2)
// exist on this system.
bool HasExtendedCatalogFunctions();

// Null with the last error set when no context can be had.
CatalogAdmin* CatAdminAcquireContext();
CatalogAdmin* CatAdminAcquireContext2();
void CatAdminReleaseContext(CatalogAdmin* context);

// The catalog hash of an opened file (SHA-256 of its whole content; on Windows the system's hash),
// read without moving the file position. hashSize holds the buffer's size on entry and the hash's size on
// return. False with the last error set (122 when the buffer is too small).
bool CatAdminCalcHashFromFileHandle(const PinnedFile& file, uint32_t& hashSize, uint8_t* hash);
bool CatAdminCalcHashFromFileHandle2(CatalogAdmin* context, const PinnedFile& file, uint32_t& hashSize,
                                     uint8_t* hash);

// The first trusted catalog (in file-name order; on Windows the system's order) that lists the hash; null
// with last error 1168 when none does.
CatalogEntry* CatAdminEnumCatalogFromHash(CatalogAdmin* context, const uint8_t* hash, uint32_t hashSize);
bool CatCatalogInfoFromContext(CatalogEntry* catalog, CatalogInfo& info);
void CatAdminReleaseCatalogContext(CatalogAdmin* context, CatalogEntry* catalog);

}  // namespace platform

// Signature checks: a library of the maker's is loaded, and a program is run, only when a
// signature by the maker vouches for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {
class PinnedFile;
}

// The simple display name of the maker's code-signing certificate.
inline constexpr const char16_t* MAKER_SIGNER_NAME = u"Zorvik Labs, Inc.";

// Receives a signer's display name: at most 259 characters and always terminated.
inline constexpr size_t SIGNER_BUFFER_CHARS = 260;
using SignerBuffer = char16_t[SIGNER_BUFFER_CHARS];

// Static operations over one process-wide state (the catalog context and the choice of variant).
class DigitalSignVerifier {
public:
    // Checks every listed file (folder + name, joined unchanged; an empty folder stands for the
    // launcher's own folder): only the embedded signature counts and its signer must be exactly
    // expectedSigner. Every file is checked and logged even after a failure. True for an empty
    // list. When `verified` is given and the result is true, it receives the open files, in list
    // order, so that what is loaded or run is what was checked; on false it is left empty.
    static bool _FileSigMultiCheck(const std::u16string& folder, const std::vector<std::u16string>& names,
                                   const std::u16string& expectedSigner,
                                   std::vector<platform::PinnedFile>* verified = nullptr);

    // The check of one file, basic and extended variant. Returns the verdict (non-zero when a trust
    // decision was reached); signerStatus becomes non-zero only when a signer name was written.
    // embeddedOnly non-zero skips the catalogs. When `opened` is given and the verdict is non-zero,
    // it receives the open file the check read.
    static uint32_t _ZvSigVerifyFileImp(const std::u16string& path, SignerBuffer& signer,
                                        uint32_t& signerStatus, uint32_t embeddedOnly,
                                        platform::PinnedFile* opened = nullptr);
    static uint32_t _ZvSigVerifyFileImp2(const std::u16string& path, SignerBuffer& signer,
                                         uint32_t& signerStatus, uint32_t embeddedOnly,
                                         platform::PinnedFile* opened = nullptr);

    // The display name of the file's first signer, unverified. False leaves the buffer as it was.
    static bool _GetFileSigner(const std::u16string& path, SignerBuffer& signer);

    // Whether the checks use the extended variant (both extended catalog functions exist).
    static bool UsesExtendedVariant();

private:
    // fullName (when given) receives the signer's name uncut.
    static uint32_t Check(bool extended, const std::u16string& path, SignerBuffer& signer,
                          uint32_t& signerStatus, uint32_t embeddedOnly, platform::PinnedFile* opened,
                          std::u16string* fullName = nullptr);
    static uint32_t CheckSelected(const std::u16string& path, SignerBuffer& signer, uint32_t& signerStatus,
                                  uint32_t embeddedOnly, platform::PinnedFile* opened,
                                  std::u16string* fullName = nullptr);
    friend bool VerifyProgramSignature(const std::u16string& path, platform::PinnedFile* verified);
};

// Checks a program: a trusted catalog that lists it counts as well as its embedded signature, and
// the signer name only has to contain MAKER_SIGNER_NAME. When `verified` is given and the result
// is true, it receives the open file that was checked, to be started with platform::StartPinnedProgram.
bool VerifyProgramSignature(const std::u16string& path, platform::PinnedFile* verified = nullptr);

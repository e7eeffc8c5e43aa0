// A test certificate authority, made with OpenSSL once per test run: a trusted root with a
// code-signing intermediate, and a second root that no system trusts. It issues leaf
// certificates on demand and signs through the same code as tools/skv-sign.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/Signing.h"
#include "support/TestSupport.h"

namespace skvtest {

enum class CertUsage {
    CodeSigning,
    NoCodeSigning,
    CodeSigningExpired,           // code signing, but its validity ended an hour ago
    CodeSigningWithoutSignature,  // code signing, but its key usage lacks digitalSignature
};

struct SigningIdentity {
    std::string name;  // the certificate's common name
    platform::signing::SignerFiles files;
};

class TestPki {
public:
    // The run's authority, made on first use.
    static TestPki& Get();

    // A leaf certificate with that common name, under the trusted intermediate or the untrusted
    // root. The same arguments give the same identity.
    const SigningIdentity& Issue(const std::string& commonName, CertUsage usage = CertUsage::CodeSigning,
                                 bool trusted = true);

    const SigningIdentity& Maker() { return Issue("Zorvik Labs, Inc."); }
    const SigningIdentity& MakerEurope() { return Issue("Zorvik Labs, Inc. Europe"); }
    const SigningIdentity& MakerLowerCase() { return Issue("zorvik labs, inc."); }
    const SigningIdentity& MakerWithoutCodeSigning() {
        return Issue("Zorvik Labs, Inc.", CertUsage::NoCodeSigning);
    }
    const SigningIdentity& MakerUntrusted() {
        return Issue("Zorvik Labs, Inc.", CertUsage::CodeSigning, false);
    }

    // Writes the trusted root as the trust anchors of a system root ($ROOT/etc/skyvane/trusted-roots.pem).
    void InstallTrustAnchors(const std::string& systemRoot) const;

    // Signing through platform/Signing.h; a failure also fails the current test.
    static bool Sign(const std::string& path, const SigningIdentity& signer);
    static bool AddSigner(const std::string& path, const SigningIdentity& signer);
    static bool WriteCatalog(const std::string& catalogPath, const std::vector<std::string>& files,
                             const SigningIdentity& signer);

    ~TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

private:
    TestPki();
    struct Authority;

    TempDir dir_;
    Authority* trusted_;    // root and intermediate
    Authority* untrusted_;  // a root only
    std::string trustedRootPem_;
    std::map<std::string, SigningIdentity> issued_;
    int counter_ = 0;
};

// A system root (ScopedSystemRoot) that trusts the test authority and has an empty catalogs folder.
class TrustedSystemRoot : public ScopedSystemRoot {
public:
    TrustedSystemRoot();
    std::string CatalogsFolder() const { return (root() / "etc/skyvane/catalogs").string(); }
};

}  // namespace skvtest

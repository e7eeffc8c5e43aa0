// skv-sign: signs deployment files, writes signed catalogs and shows who signed a file.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Signing.h"
#include "platform/Text.h"

namespace {

// Reads a command, its options and a list of files, then hands the work to the signing library and
// reports the results. Options and files may be mixed in any order after the command. The show
// command needs no key and branches off before the signer is checked. Signing and showing go file
// by file and carry on after a failure, while a catalog is one operation over all the files.
const char kUsage[] =
    "Usage:\n"
    "  skv-sign sign --key KEY.pem --cert CHAIN.pem FILE...\n"
    "      Appends a signature by the key's certificate to each FILE, replacing any earlier\n"
    "      signature. The signature is a CMS SignedData (SHA-256, certificates included) over the\n"
    "      file's content, in the kernel's module-signing layout.\n"
    "  skv-sign add-signer --key KEY.pem --cert CHAIN.pem FILE...\n"
    "      Adds a further signer to each FILE's signature. The first signer stays the primary\n"
    "      signature; the new one is a secondary signature.\n"
    "  skv-sign catalog --key KEY.pem --cert CHAIN.pem --out CATALOG.cat FILE...\n"
    "      Writes a catalog signed by the key's certificate that lists the SHA-256 hash of each\n"
    "      FILE as it is now (sign files before cataloguing them). Catalogs are looked for in\n"
    "      $SKYVANE_SYSTEM_ROOT/etc/skyvane/catalogs/.\n"
    "  skv-sign show FILE...\n"
    "      Prints the signers of each FILE's signature, or of a catalog, each checked against the\n"
    "      trust anchors in $SKYVANE_SYSTEM_ROOT/etc/skyvane/trusted-roots.pem.\n"
    "  skv-sign --help\n"
    "\n"
    "KEY.pem is an unencrypted PEM private key; CHAIN.pem holds the signer's certificate first,\n"
    "then any intermediate certificates to carry in the signature. Every file is replaced\n"
    "atomically: a file that fails is left as it was.\n"
    "Exit status: 0 when every file succeeded, 1 when any failed, 2 on a usage error.\n";

int UsageError(const char* message) {
    std::fprintf(stderr, "skv-sign: %s\n%s", message, kUsage);
    return 2;
}

// Pads to eight digits, so 5 becomes 0x00000005. The longest result takes 11 bytes with its
// terminator, which fits the buffer.
std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// A file that can't be described sets the status to 1 but doesn't stop the rest. An untrusted
// signer is only printed and leaves the status at 0.
int Show(const std::vector<std::string>& files) {
    int status = 0;
    for (const std::string& file : files) {
        // Declared inside the loop so that no signers or error text carry over from the file
        // before.
        std::vector<platform::signing::SignerReport> signers;
        bool isCatalog = false;
        std::string error;
        if (!platform::signing::DescribeSignatures(file, signers, isCatalog, error)) {
            std::fprintf(stderr, "skv-sign: %s\n", error.c_str());
            status = 1;
            continue;
        }
        std::printf("%s: %s, %zu signer(s)\n", file.c_str(), isCatalog ? "catalog" : "signed file",
                    signers.size());
        for (size_t k = 0; k < signers.size(); ++k) {
            const auto& signer = signers[k];
            // The name is UTF-16 and must be converted, while subject and issuer are printed as
            // they are. The temporary strings behind the c_str() calls live until the end of this
            // statement, so the pointers hold for the whole printf.
            std::printf("  [%zu] %s%s\n      subject: %s\n      issuer:  %s\n      %s\n", k,
                        platform::Utf16ToUtf8(signer.name).c_str(), k == 0 ? " (primary)" : "",
                        signer.subject.c_str(), signer.issuer.c_str(),
                        signer.trust == 0 ? "trusted" : ("not trusted, error " + Hex(signer.trust)).c_str());
        }
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return UsageError("no command given");
    std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    platform::signing::SignerFiles signer;
    std::string out;
    std::vector<std::string> files;
    for (int k = 2; k < argc; ++k) {
        std::string argument = argv[k];
        // Takes the next argument as the option's value and moves k past it, so the loop doesn't
        // also read it as a file. Returns false, with target unchanged, when the option comes
        // last.
        auto value = [&](std::string& target) {
            if (k + 1 >= argc) return false;
            target = argv[++k];
            return true;
        };
        if (argument == "--key") {
            if (!value(signer.keyPath)) return UsageError("--key needs a file");
        } else if (argument == "--cert") {
            if (!value(signer.chainPath)) return UsageError("--cert needs a file");
        } else if (argument == "--out") {
            if (!value(out)) return UsageError("--out needs a file");
        } else if (argument == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (argument.rfind("--", 0) == 0) {
            // The search from position 0 is a prefix test. Only a double dash marks an option, so
            // "-x" is taken as a file name.
            return UsageError(("unknown option " + argument).c_str());
        } else {
            files.push_back(argument);
        }
    }
    // Tested before the command's name, so an unknown command without files is reported as a
    // missing file.
    if (files.empty()) return UsageError("no file given");
    if (command == "show") return Show(files);

    bool isSigning = command == "sign" || command == "add-signer" || command == "catalog";
    if (!isSigning) return UsageError(("unknown command " + command).c_str());
    if (signer.keyPath.empty() || signer.chainPath.empty())
        return UsageError("--key and --cert are required");

    std::string error;
    if (command == "catalog") {
        if (out.empty()) return UsageError("catalog needs --out");
        // A single call covers the whole list, so there is one result for all the files and no
        // status for each.
        if (!platform::signing::WriteCatalog(out, files, signer, error)) {
            std::fprintf(stderr, "skv-sign: %s\n", error.c_str());
            return 1;
        }
        std::printf("%s: catalog of %zu file(s) written\n", out.c_str(), files.size());
        return 0;
    }
    // One failure is enough for status 1, yet the remaining files are still tried. Files signed
    // before it stay signed.
    int status = 0;
    for (const std::string& file : files) {
        // Only sign and add-signer get this far, so anything other than "sign" means adding a
        // signer.
        bool ok = command == "sign" ? platform::signing::SignFile(file, signer, error)
                                    : platform::signing::AddSigner(file, signer, error);
        if (ok) {
            std::printf("%s: %s\n", file.c_str(), command == "sign" ? "signed" : "signer added");
        } else {
            std::fprintf(stderr, "skv-sign: %s\n", error.c_str());
            status = 1;
        }
    }
    return status;
}

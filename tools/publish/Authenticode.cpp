/*
 * Runs an external signer over a finished file and, separately, tells whether a file names a
 * certificate table. Signing builds a command line, starts the child, reads what it prints, waits
 * for it and turns a missing program, a failed start, a timeout or a nonzero exit into one error
 * text. The table test shares nothing with that: it hands the PE parser a callback that reads at a
 * given offset.
 */
#include "tools/publish/Authenticode.h"

#include <unistd.h>

#include <fstream>

#include "maker/PeCertificateTable.h"
#include "platform/ChildProcess.h"
#include "platform/LastError.h"
#include "platform/Process.h"

namespace publish {

namespace {

// A package of a few hundred MiB is hashed well within this.
constexpr uint32_t kSignerDeadlineMs = 10 * 60 * 1000;

}  // namespace

bool SignWithAuthenticode(const std::string& in, const std::string& out, const AuthenticodeSigner& signer,
                          std::string& error) {
    platform::ProcessStart start;
    start.program = platform::FindProgramOnPath("osslsigncode");
    if (start.program.empty()) {
        error = "Authenticode: no osslsigncode on the PATH (package osslsigncode)";
        return false;
    }
    start.arguments = {"osslsigncode", "sign",         "-h",  "sha256", "-certs", signer.chainPath,
                       "-key",         signer.keyPath, "-in", in,       "-out",   out};
    start.input = platform::ChildStream::Null;
    start.output = platform::ChildStream::Pipe;
    start.error = platform::ChildStream::Pipe;
    start.deadlineMs = kSignerDeadlineMs;
    platform::ChildProcess child;
    if (!child.Start(start)) {
        error = "Authenticode: " + start.program + " could not be started (error " +
                std::to_string(platform::GetLastError()) + ")";
        return false;
    }
    std::string output;
    int exitCode = -1;
    // Read before waiting: a child that fills the pipe blocks until somebody empties it, and so
    // would not exit.
    const bool read = child.ReadOutput(output, 64 * 1024);
    // Wait stands first so that it runs even when reading failed. A failed read counts as failure
    // even with exit code 0.
    if (!child.Wait(exitCode) || !read || exitCode != 0) {
        ::unlink(out.c_str());
        while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
        error = "Authenticode: osslsigncode " +
                (child.TimedOut() ? std::string("did not finish")
                                  : "failed (exit code " + std::to_string(exitCode) + ")") +
                (output.empty() ? std::string() : ": " + output);
        return false;
    }
    return true;
}

bool HasCertificateTable(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    const auto read = [&](void* buffer, size_t size, uint64_t offset) {
        // An earlier short read leaves the end-of-file and fail bits set, and later reads would
        // fail until they are cleared.
        file.clear();
        file.seekg(static_cast<std::streamoff>(offset));
        file.read(static_cast<char*>(buffer), static_cast<std::streamsize>(size));
        return file.gcount() == static_cast<std::streamsize>(size);
    };
    uint64_t offset = 0, size = 0;
    // A file that did not open gives false, as does a table of size 0.
    return file && pe::FindCertificateTable(read, offset, size) && size != 0;
}

}  // namespace publish

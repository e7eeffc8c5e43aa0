/*
 * Fills a temporary folder and renames it onto its target, hashing the files it copies. Create
 * must succeed first, since it sets the target and staging paths the other methods build on;
 * CopyIn, WriteText and MakeFolders then add content below the staging path, and Commit puts it in
 * place. HashFile and CopyIn share one streaming loop, so standalone and copied files are hashed
 * alike. The staging path doubles as the cleanup record: whatever it names when the object dies is
 * deleted, so a successful Commit leaves it naming the earlier publication or nothing.
 */
#include "tools/publish/StagedFolder.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "platform/AtomicFile.h"
#include "platform/UniqueFd.h"

namespace fs = std::filesystem;

namespace publish {
namespace {

using DigestPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Two digits per byte, high half first: 0x3c gives 3 and then 12, so "3c". A SHA-256 of 32 bytes
// becomes 64 characters.
std::string Hex(const unsigned char* bytes, unsigned int size) {
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (unsigned int k = 0; k < size; ++k) {
        out += kHex[bytes[k] >> 4];
        out += kHex[bytes[k] & 15];
    }
    return out;
}

// Streams the regular file at path through the digest and, when writer is given, into it.
bool Stream(const std::string& path, platform::AtomicFileWriter* writer, HashedFile& hashed,
            std::string& error) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the regular-file check
    // below then turns it away.
    platform::UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    if (!in || ::fstat(in.Get(), &info) != 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        error = path + ": not a regular file";
        return false;
    }
    DigestPtr digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
        error = "SHA-256 is not available";
        return false;
    }
    // Static, so a megabyte stays off the stack. All calls share it, so two threads must not run
    // Stream at once.
    static char buffer[1 << 20];
    uint64_t size = 0;
    for (;;) {
        ssize_t got = ::read(in.Get(), buffer, sizeof buffer);
        // A signal that interrupts the read is no failure; the same read is tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = path + ": " + std::strerror(errno);
            return false;
        }
        if (got == 0) break;
        // The digest and the writer get the same bytes from one read, so the hash describes the
        // copy even if the source changes meanwhile.
        EVP_DigestUpdate(digest.get(), buffer, static_cast<size_t>(got));
        if (writer && !writer->Write(buffer, static_cast<size_t>(got))) {
            error = std::strerror(writer->SystemError());
            return false;
        }
        // Counts the bytes really read rather than trusting the size fstat gave before the loop.
        size += static_cast<uint64_t>(got);
    }
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(digest.get(), hash, &length) != 1) {
        error = "SHA-256 failed";
        return false;
    }
    hashed.sha256 = Hex(hash, length);
    hashed.size = size;
    return true;
}

// The mask can only be read by setting it, so it is set and put back at once. It belongs to the
// whole process: a file another thread creates in between gets 022. With a mask of 027, 0666 &
// ~027 gives 0640.
mode_t Umask() {
    mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

}  // namespace

bool HashFile(const std::string& path, HashedFile& hashed, std::string& error) {
    return Stream(path, nullptr, hashed, error);
}

StagedFolder::~StagedFolder() {
    // Empty when Create never succeeded or when Commit moved the folder to a target that did not
    // exist.
    if (staging_.empty()) return;
    std::error_code ignored;
    fs::remove_all(staging_, ignored);
}

bool StagedFolder::Create(const std::string& target, std::string& error) {
    fs::path path = fs::path(target).lexically_normal();
    // A trailing slash leaves no file name: "out/" becomes "out", so the temporary folder's name
    // can be built from the last part.
    if (path.has_filename() == false) path = path.parent_path();
    if (path.empty() || path == "." || path == "/" || path.filename() == "..") {
        error = target + " cannot be the output folder; name a folder of its own";
        return false;
    }
    std::error_code code;
    // Links are not followed, so a target that is a link to a folder is refused as not a folder.
    fs::file_status status = fs::symlink_status(path, code);
    if (fs::exists(status)) {
        if (!fs::is_directory(status)) {
            error = target + " exists and is not a folder";
            return false;
        }
        for (fs::directory_iterator it(path, code), end; !code && it != end; it.increment(code)) {
            const std::string name = it->path().filename().string();
            if (!IsPublishedEntry(name)) {
                error = target + " holds " + name +
                        ", which a publication does not write; publish into a new or empty folder";
                return false;
            }
        }
        // The loop also ends when listing fails, so without this check an unread entry could pass
        // as acceptable.
        if (code) {
            error = target + ": " + code.message();
            return false;
        }
    }
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    fs::create_directories(parent, code);
    if (code) {
        error = parent.string() + ": " + code.message();
        return false;
    }
    std::string pattern = (parent / ("." + path.filename().string() + ".publish-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) {
        error = parent.string() + ": " + std::strerror(errno);
        return false;
    }
    // Both members are set only after every step succeeded, so a failed Create leaves the
    // destructor nothing to remove.
    target_ = path.string();
    staging_ = pattern;
    return true;
}

bool StagedFolder::MakeFolders(const std::string& relative, std::string& error) {
    std::error_code code;
    fs::create_directories(fs::path(staging_) / relative, code);
    if (code) error = relative + ": " + code.message();
    return !code;
}

bool StagedFolder::CopyIn(const std::string& from, const std::string& relative, HashedFile& hashed,
                          std::string& error) {
    const fs::path to = fs::path(staging_) / relative;
    // The parent is made relative again because MakeFolders adds the staging path itself; for a
    // file at the top level this is ".".
    if (!MakeFolders(to.parent_path().lexically_relative(staging_).string(), error)) return false;
    platform::AtomicFileWriter writer;
    if (!writer.Open(to.string(), {0666 & ~Umask(), false})) {
        error = to.string() + ": " + std::strerror(writer.SystemError());
        return false;
    }
    if (!Stream(from, &writer, hashed, error)) {
        error = "copying " + from + ": " + error;
        return false;
    }
    if (!writer.Commit()) {
        error = to.string() + ": " + std::strerror(writer.SystemError());
        return false;
    }
    // The name is the path inside the folder, not the source path, as a checksum list needs it.
    hashed.name = relative;
    return true;
}

// Gives back no hash, unlike CopyIn; a caller that needs one has to compute it from the text or
// with HashFile on the written file.
bool StagedFolder::WriteText(const std::string& relative, const std::string& text, std::string& error) {
    const fs::path to = fs::path(staging_) / relative;
    if (!MakeFolders(to.parent_path().lexically_relative(staging_).string(), error)) return false;
    int systemError = 0;
    if (!platform::ReplaceFile(to.string(), text.data(), text.size(), {0666 & ~Umask(), false},
                               &systemError)) {
        error = to.string() + ": " + std::strerror(systemError);
        return false;
    }
    return true;
}

bool StagedFolder::Commit(std::string& error) {
    // mkdtemp made the staging folder for its owner alone; the web server's user reads it.
    const mode_t folderMode = 0777 & ~Umask();
    std::error_code code;
    fs::permissions(staging_, static_cast<fs::perms>(folderMode), code);
    for (fs::recursive_directory_iterator it(staging_, code), end; !code && it != end; it.increment(code))
        if (it->is_directory(code) && !it->is_symlink(code))
            fs::permissions(it->path(), static_cast<fs::perms>(folderMode), code);
    if (code) {
        error = staging_ + ": " + code.message();
        return false;
    }
    // An earlier publication is swapped out in one step, so the target is never missing.
    bool swapped = false;
    // The exchange needs both names to exist. ENOENT therefore stands for a first publication,
    // where a plain rename is enough.
    if (::renameat2(AT_FDCWD, staging_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) == 0) {
        swapped = true;
    } else if (errno == ENOENT) {
        if (::rename(staging_.c_str(), target_.c_str()) != 0) {
            error = target_ + ": " + std::strerror(errno);
            return false;
        }
    } else if (errno == EINVAL) {
        // A file system without the exchange: the earlier publication steps aside for a moment.
        const std::string aside = staging_ + ".old";
        if (::rename(target_.c_str(), aside.c_str()) != 0) {
            error = target_ + ": " + std::strerror(errno);
            return false;
        }
        // If this second rename fails, the earlier publication is moved back under the target's
        // name.
        if (::rename(staging_.c_str(), target_.c_str()) != 0) {
            error = target_ + ": " + std::strerror(errno);
            (void)::rename(aside.c_str(), target_.c_str());
            return false;
        }
        // The new folder has left the staging path, so the cleanup is pointed at the set-aside
        // one.
        staging_ = aside;
        swapped = true;
    } else {
        error = target_ + ": " + std::strerror(errno);
        return false;
    }
    // The folder holding the target records the rename.
    const std::string parent =
        fs::path(target_).has_parent_path() ? fs::path(target_).parent_path().string() : ".";
    // The new folder is already in place here, so the result stays true whether or not the parent
    // can be opened and synced.
    platform::UniqueFd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) ::fsync(folder.Get());
    // After a plain rename nothing is left under the staging name.
    if (!swapped) staging_.clear();
    // Otherwise the staging path now holds the earlier publication, which the destructor removes.
    return true;
}

}  // namespace publish

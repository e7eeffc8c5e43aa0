/*
 * Mounts a tmpfs of a chosen size over a folder and carries the folder's contents across, so that
 * a test can run out of space there. The mount lives in a new mount namespace that the caller
 * enters and stays in, which is why the support check makes its attempt in a child.
 */
#include "support/SmallDisk.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "support/TestSupport.h"
#include "support/Unprivileged.h"

namespace fs = std::filesystem;

namespace skvtest {

bool MountSmallDisk(const fs::path& folder, size_t bytes, std::string& why) {
    if (::unshare(CLONE_NEWNS) != 0) {
        why = std::string("unshare: ") + std::strerror(errno);
        return false;
    }
    // Mounts made here must not propagate back into the machine's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why = std::string("making mounts private: ") + std::strerror(errno);
        return false;
    }
    // The mount will hide what the folder holds, so the contents are set aside first and copied
    // back on top.
    TempDir saved;
    std::error_code error;
    fs::copy(folder, saved.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
    if (error) {
        why = "saving " + folder.string() + ": " + error.message();
        return false;
    }
    // The size is in bytes: 1 << 20 gives "size=1048576,mode=0755".
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        why = std::string("mounting a tmpfs: ") + std::strerror(errno);
        return false;
    }
    fs::copy(saved.path(), folder, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
    if (error) {
        why = "restoring " + folder.string() + " on the small disk: " + error.message();
        return false;
    }
    return true;
}

bool CanMountSmallDisk() {
    // Tried once per process, and the answer is kept for later calls.
    static const bool can = [] {
        TempDir dir;  // removed here, once the child and its mount have ended
        SubjectResult tried =
            RunInChild([&dir](std::string& detail) { return MountSmallDisk(dir.path(), 1 << 20, detail); });
        return tried.ran && tried.value;
    }();
    return can;
}

}  // namespace skvtest

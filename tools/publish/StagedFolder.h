// A folder written whole or not at all: it is filled as a temporary folder beside its target and
// put in place of the target by one rename, so a web server serving the target never sees half of
// it and a failed publication leaves the earlier one as it was.
#pragma once

#include <cstdint>
#include <string>

#include "tools/publish/PublishedFiles.h"

namespace publish {

// The SHA-256 and size of a whole file; false with the reason when it cannot be read.
bool HashFile(const std::string& path, HashedFile& hashed, std::string& error);

class StagedFolder {
public:
    StagedFolder() = default;
    // A folder not committed is removed with everything in it.
    ~StagedFolder();
    StagedFolder(const StagedFolder&) = delete;
    StagedFolder& operator=(const StagedFolder&) = delete;

    // Checks that target may be replaced (absent, or a folder holding only what a publication writes),
    // creates its parent folders and the temporary folder beside it.
    [[nodiscard]] bool Create(const std::string& target, std::string& error);
    const std::string& path() const { return staging_; }

    // Copies the regular file from to relative (folders made as needed), hashing what it copies.
    [[nodiscard]] bool CopyIn(const std::string& from, const std::string& relative, HashedFile& hashed,
                              std::string& error);
    [[nodiscard]] bool WriteText(const std::string& relative, const std::string& text, std::string& error);
    // Makes the folders of relative.
    [[nodiscard]] bool MakeFolders(const std::string& relative, std::string& error);

    // Gives the folder and its files the modes a web server's user can read (as the umask allows),
    // then puts it in place of the target; an earlier publication there is removed afterwards.
    [[nodiscard]] bool Commit(std::string& error);

private:
    std::string target_;
    std::string staging_;
};

}  // namespace publish

// Runs a test's subject as an unprivileged user, so that a test whose meaning depends on permissions
// proves something when the suite runs as root. The subject runs in a forked child that drops to
// "nobody" (supplementary groups cleared, then group, then user: no way back); its result comes back
// through a pipe, since assertions made in the child never reach the test.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace skvtest {

// The unprivileged user's ids (the user "nobody" and its group).
struct UserIds {
    uid_t uid = 0;
    gid_t gid = 0;
};
UserIds UnprivilegedUser();

// True when this process can drop to another user (runs as root). Tests that need a second user
// (a folder owned by someone else, a lock held by someone else) skip themselves otherwise.
bool CanDropPrivileges();

// What the subject said: ran is false when the child could not drop its rights, crashed, or missed
// the deadline (detail says which); otherwise value and detail are the subject's.
struct SubjectResult {
    bool ran = false;
    bool value = false;
    std::string detail;
};

// The subject reports its result and may fill detail with text for the test's message.
using Subject = std::function<bool(std::string& detail)>;

// Runs subject as the unprivileged user in a child and waits for it, at most deadlineMs (a stuck
// subject is killed: the test sees ran false with detail "timed out" instead of hanging).
SubjectResult RunUnprivileged(const Subject& subject, int deadlineMs = 20000);

// The same without dropping rights: for a subject that must not touch the test's own process (resource
// limits, a call that may hang).
SubjectResult RunInChild(const Subject& subject, int deadlineMs = 20000);

// A child that runs setup as the unprivileged user and then stays alive, keeping whatever setup opened
// or locked, until this object ends. Lets a test play another user who holds a lock or a file.
class UnprivilegedHolder {
public:
    explicit UnprivilegedHolder(const Subject& setup, int deadlineMs = 20000);
    ~UnprivilegedHolder();
    UnprivilegedHolder(const UnprivilegedHolder&) = delete;
    UnprivilegedHolder& operator=(const UnprivilegedHolder&) = delete;

    // The setup's report, available once the constructor returns.
    const SubjectResult& setup() const { return result_; }
    // Ends the child now (the destructor does it otherwise).
    void Stop();

private:
    pid_t pid_ = -1;
    int release_ = -1;  // closed to let the child end
    SubjectResult result_;
};

}  // namespace skvtest

// The named mutex across processes: a second copy of this program holds it, releases it or ends
// while holding it.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "Win32TestSupport.h"
#include "platform/LastError.h"
#include "platform/NamedMutex.h"
#include "platform/Text.h"

namespace {

using platform::win32::ToHandle;
using win32test::ChildParameter;
using win32test::NamedEvent;

constexpr DWORD kChildOk = 0;
constexpr DWORD kChildNotOwned = 10;
constexpr DWORD kChildNoEvent = 11;

std::string Narrow(const std::wstring& text) {
    return platform::Utf16ToUtf8(win32test::ToU16(text));
}

// Holds the mutex until told to let go; "abandon" ends the process while still holding it.
TEST(DISABLED_Win32Child, HoldsMutex) {
    platform::NamedMutex mutex;
    if (!mutex.Create(Narrow(ChildParameter(L"SKV_MUTEX"))) || !mutex.TryAcquire())
        ::ExitProcess(kChildNotOwned);
    HANDLE ready = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, ChildParameter(L"SKV_READY").c_str());
    HANDLE go = ::OpenEventW(SYNCHRONIZE, FALSE, ChildParameter(L"SKV_GO").c_str());
    if (!ready || !go) ::ExitProcess(kChildNoEvent);
    ::SetEvent(ready);
    ::WaitForSingleObject(go, win32test::kChildTimeoutMs);
    if (ChildParameter(L"SKV_MODE") == L"abandon") ::ExitProcess(kChildOk);  // still the owner
    mutex.Release();
    ::ExitProcess(kChildOk);
}

// Tries the mutex once and reports whether it was obtained; hands it back before it ends.
TEST(DISABLED_Win32Child, TriesMutex) {
    platform::NamedMutex mutex;
    if (!mutex.Create(Narrow(ChildParameter(L"SKV_MUTEX")))) ::ExitProcess(kChildNoEvent);
    const bool obtained = mutex.TryAcquire();
    mutex.Close();
    ::ExitProcess(obtained ? kChildOk : kChildNotOwned);
}

class Win32NamedMutex : public ::testing::Test {
protected:
    // Starts a child that holds the mutex and waits until it does.
    void StartHolder(const wchar_t* mode) {
        ready_ = NamedEvent(readyName_);
        go_ = NamedEvent(goName_);
        ASSERT_TRUE(ready_ && go_);
        child_ = win32test::StartChild(
            L"HoldsMutex",
            {{L"SKV_MUTEX", name_}, {L"SKV_READY", readyName_}, {L"SKV_GO", goName_}, {L"SKV_MODE", mode}});
        ASSERT_TRUE(child_);
        HANDLE waits[] = {ToHandle(ready_.Get()), ToHandle(child_.Get())};
        ASSERT_EQ(::WaitForMultipleObjects(2, waits, FALSE, win32test::kChildTimeoutMs), WAIT_OBJECT_0)
            << "the child ended without holding the mutex, code " << win32test::WaitForChild(child_);
    }
    void LetGo() {
        ::SetEvent(ToHandle(go_.Get()));
        EXPECT_EQ(win32test::WaitForChild(child_), kChildOk);
    }

    std::wstring name_ = win32test::UniqueName(L"skv-mutex");
    std::wstring readyName_ = name_ + L"-ready";
    std::wstring goName_ = name_ + L"-go";
    platform::UniqueFd ready_, go_, child_;
};

TEST_F(Win32NamedMutex, AMutexHeldByAnotherProcessIsNotObtainedUntilReleased) {
    StartHolder(L"release");
    platform::NamedMutex mutex;
    ASSERT_TRUE(mutex.Create(Narrow(name_)));
    EXPECT_EQ(platform::GetLastError(), platform::kErrAlreadyExists);
    EXPECT_FALSE(mutex.TryAcquire());
    EXPECT_EQ(platform::GetLastError(), platform::kErrWaitTimeout);
    LetGo();
    EXPECT_TRUE(mutex.TryAcquire());
}

TEST_F(Win32NamedMutex, AMutexAbandonedByItsHolderCountsAsNotObtainedOnceThenIsFree) {
    StartHolder(L"abandon");
    platform::NamedMutex mutex;
    ASSERT_TRUE(mutex.Create(Narrow(name_)));
    LetGo();
    EXPECT_FALSE(mutex.TryAcquire());
    EXPECT_EQ(platform::GetLastError(), 735u);  // ERROR_ABANDONED_WAIT_0
    // Handed back at once: another process finds it free, and so does the next try here.
    EXPECT_EQ(win32test::RunChild(L"TriesMutex", {{L"SKV_MUTEX", name_}}), kChildOk);
    EXPECT_TRUE(mutex.TryAcquire());
}

TEST_F(Win32NamedMutex, AWaitingAcquireOwnsAnAbandonedMutex) {
    StartHolder(L"abandon");
    platform::NamedMutex mutex;
    ASSERT_TRUE(mutex.Create(Narrow(name_)));
    LetGo();
    ASSERT_TRUE(mutex.Acquire());
    EXPECT_EQ(win32test::RunChild(L"TriesMutex", {{L"SKV_MUTEX", name_}}), kChildNotOwned);
    mutex.Release();
    EXPECT_EQ(win32test::RunChild(L"TriesMutex", {{L"SKV_MUTEX", name_}}), kChildOk);
}

TEST_F(Win32NamedMutex, TheOwnerMayTryAgainAndOneReleaseFreesIt) {
    platform::NamedMutex mutex;
    ASSERT_TRUE(mutex.Create(Narrow(name_)));
    EXPECT_EQ(platform::GetLastError(), platform::kErrSuccess);
    ASSERT_TRUE(mutex.TryAcquire());
    ASSERT_TRUE(mutex.TryAcquire());
    ASSERT_TRUE(mutex.Acquire());
    EXPECT_EQ(win32test::RunChild(L"TriesMutex", {{L"SKV_MUTEX", name_}}), kChildNotOwned);
    mutex.Release();
    EXPECT_EQ(win32test::RunChild(L"TriesMutex", {{L"SKV_MUTEX", name_}}), kChildOk);
    mutex.Release();  // not owned any more: harmless
}

TEST_F(Win32NamedMutex, ClosingTheOwnerReleasesTheMutex) {
    platform::NamedMutex mutex;
    ASSERT_TRUE(mutex.Create(Narrow(name_)));
    ASSERT_TRUE(mutex.TryAcquire());
    mutex.Close();
    EXPECT_FALSE(mutex.IsCreated());
    EXPECT_EQ(win32test::RunChild(L"TriesMutex", {{L"SKV_MUTEX", name_}}), kChildOk);
}

TEST(Win32NamedMutexHandle, WithoutAHandleNothingIsObtained) {
    platform::NamedMutex mutex;
    EXPECT_FALSE(mutex.TryAcquire());
    EXPECT_EQ(platform::GetLastError(), platform::kErrInvalidHandle);
    EXPECT_FALSE(mutex.Acquire());
    EXPECT_EQ(platform::GetLastError(), platform::kErrInvalidHandle);
    // A backslash names a namespace that does not exist.
    EXPECT_FALSE(mutex.Create("NoSuchNamespace\\skv"));
    EXPECT_FALSE(mutex.IsCreated());
}

}  // namespace

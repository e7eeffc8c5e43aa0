// The lock classes shared by the whole program.
#pragma once

#include <mutex>

class CLock {
public:
    virtual ~CLock() = default;
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
};

// Owns one critical section (recursive, like a Windows critical section).
class CCriticalSectionLock : public CLock {
public:
    void Lock() override { section_.lock(); }
    void Unlock() override { section_.unlock(); }

private:
    std::recursive_mutex section_;
};

// Owns one critical section that its users enter and leave themselves, through CLockEvent::Guard.
class CLockEvent {
public:
    virtual ~CLockEvent() = default;

    class Guard {
    public:
        explicit Guard(CLockEvent& event) : event_(event) { event_.section_.lock(); }
        ~Guard() { event_.section_.unlock(); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        CLockEvent& event_;
    };

    std::recursive_mutex& Section() { return section_; }

private:
    std::recursive_mutex section_;
};

// An owned, zero-filled buffer with its element count, freed by its destructor. Used with 260
// characters to start, grown to the size a system call reports.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>

class IAutoCleanBuf {
public:
    virtual ~IAutoCleanBuf() = default;
    virtual size_t GetCount() const = 0;
    virtual size_t GetByteSize() const = 0;
    virtual size_t GetElementSize() const = 0;
    // Both return false when the memory cannot be had; the old contents are then kept.
    virtual bool Resize(size_t count) = 0;
    virtual bool EnsureByteSize(size_t bytes) = 0;
    virtual void* GetRawData() = 0;
};

template <typename T>
class AutoCleanBuf : public IAutoCleanBuf {
public:
    explicit AutoCleanBuf(size_t count = 0) { Resize(count); }

    size_t GetCount() const override { return count_; }
    size_t GetByteSize() const override { return count_ * sizeof(T); }
    size_t GetElementSize() const override { return sizeof(T); }

    // A resize starts over with zeros: callers refill the buffer after growing it.
    bool Resize(size_t count) override {
        if (count == count_) return true;
        std::unique_ptr<T[]> fresh(new (std::nothrow) T[count]());
        if (!fresh && count != 0) return false;
        data_ = std::move(fresh);
        count_ = count;
        return true;
    }
    bool EnsureByteSize(size_t bytes) override {
        if (bytes <= GetByteSize()) return true;
        return Resize((bytes + sizeof(T) - 1) / sizeof(T));
    }
    void* GetRawData() override { return data_.get(); }
    T* GetData() { return data_.get(); }

private:
    std::unique_ptr<T[]> data_;
    size_t count_ = 0;
};

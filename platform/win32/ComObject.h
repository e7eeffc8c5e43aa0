// A COM interface pointer with one owner: released exactly once, like UniqueFd for handles.
#pragma once

#include <string>

// clang-format off
#include "platform/win32/WindowsApi.h"
#include <ole2.h>
// clang-format on

namespace platform::win32 {

template <typename Interface>
class ComObject {
public:
    ComObject() = default;
    ~ComObject() { Reset(); }
    ComObject(ComObject&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    ComObject& operator=(ComObject&& other) noexcept {
        if (this != &other) {
            Reset();
            object_ = other.object_;
            other.object_ = nullptr;
        }
        return *this;
    }
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    Interface* operator->() const { return object_; }
    Interface* Get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    // For the calls that hand out an interface: whatever was held is released first.
    Interface** Out() {
        Reset();
        return &object_;
    }
    void Reset() {
        if (object_) object_->Release();
        object_ = nullptr;
    }

private:
    Interface* object_ = nullptr;
};

// A BSTR with one owner.
class ComText {
public:
    ComText() = default;
    explicit ComText(const wchar_t* text) : text_(::SysAllocString(text)) {}
    ~ComText() { ::SysFreeString(text_); }
    ComText(const ComText&) = delete;
    ComText& operator=(const ComText&) = delete;

    BSTR Get() const { return text_; }
    BSTR* Out() {
        ::SysFreeString(text_);
        text_ = nullptr;
        return &text_;
    }
    std::wstring Text() const { return text_ ? std::wstring(text_, ::SysStringLen(text_)) : std::wstring(); }

private:
    BSTR text_ = nullptr;
};

}  // namespace platform::win32

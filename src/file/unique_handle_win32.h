// A Windows HANDLE that closes itself: the counterpart of UniqueFd.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

class UniqueHandle {
  public:
    explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { Close(); }
    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    // Closes now and reports the outcome; true when nothing was open.
    bool Close() {
        bool ok = true;
        if (valid()) {
            ok = CloseHandle(handle_) != 0;
        }
        handle_ = INVALID_HANDLE_VALUE;
        return ok;
    }

  private:
    HANDLE handle_;
};

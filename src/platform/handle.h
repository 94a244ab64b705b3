#pragma once
// An owned operating-system handle (a Windows HANDLE, a POSIX file descriptor), closed when
// its owner drops it, and plain reading and writing through one.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace belvanto::platform {

#ifdef _WIN32
using NativeHandle = void*;
#else
using NativeHandle = int;
#endif

class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(NativeHandle handle) : handle_(handle) {}
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(std::exchange(other.handle_, none())) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, none());
    }
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { reset(); }

  bool valid() const { return handle_ != none(); }
  explicit operator bool() const { return valid(); }
  NativeHandle get() const { return handle_; }
  NativeHandle release() { return std::exchange(handle_, none()); }
  // Closes the handle now; the result of closing is ignored.
  void reset();

  static NativeHandle none() {
#ifdef _WIN32
    return nullptr;
#else
    return -1;
#endif
  }

 private:
  NativeHandle handle_ = none();
};

// Writes every byte, retrying short writes. A pipe whose reader is gone fails with
// ERROR_BROKEN_PIPE (109) and never raises a signal.
Status write_all(const OwnedHandle& handle, std::string_view bytes);

// Reads up to buffer.size() bytes; 0 at the end of the data (a pipe whose writer closed).
Result<std::size_t> read_some(const OwnedHandle& handle, std::span<char> buffer);

// Waits up to `timeout` until a read of the pipe would not block: data are there, or the
// writer closed its end. False when the time ran out. For a handle that is no pipe, true at once.
bool wait_readable(const OwnedHandle& handle, std::chrono::milliseconds timeout);

// A file for bytes that wait on disk instead of in memory: in the user's folder for temporary
// files, open to this handle alone, and gone once the handle is closed or the process ends.
Result<OwnedHandle> open_scratch_file();

// Makes the file hold room for `size` bytes from its start, so that writes within it do not
// fail for want of space (posix_fallocate; on Windows the file is made that long), and leaves
// its position where it was: the error names why not, ERROR_DISK_FULL (112) when the folder has
// no room.
Status reserve_file_space(const OwnedHandle& handle, std::uint64_t size);

// Moves a file's position to `offset` bytes from its start.
Status seek_to(const OwnedHandle& handle, std::uint64_t offset);

// Writes the file's data through to the disk (FlushFileBuffers, fsync).
Status flush_to_disk(const OwnedHandle& handle);

}  // namespace belvanto::platform

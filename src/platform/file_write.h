#pragma once
// Writing a new file: created only when no entry of that name exists, written whole and
// flushed to disk (FlushFileBuffers on Windows, fsync on Linux). Other processes may read,
// write and delete the file while it is open.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/error.h"

namespace belvanto::platform {

class NewFile {
 public:
  NewFile() = default;
  ~NewFile();
  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  SysResult<void> write_all(std::string_view bytes);
  SysResult<void> flush();
  void close();

 private:
  friend SysResult<NewFile> create_new_file(const std::filesystem::path& path);
  std::intptr_t handle_ = -1;  // a file descriptor or a HANDLE; -1 when closed
};

// Opened for writing only; fails with the system's code when any entry of that name exists.
SysResult<NewFile> create_new_file(const std::filesystem::path& path);

SysResult<void> remove_file(const std::filesystem::path& path);

}  // namespace belvanto::platform

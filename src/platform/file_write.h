#pragma once
// Writing a new file: created only when no entry of that name exists, written whole and
// flushed to disk (FlushFileBuffers on Windows, fsync on Linux). Other processes may read,
// write and delete the file while it is open.
#include <filesystem>
#include <string_view>

#include "platform/error.h"
#include "platform/handle.h"

namespace belvanto::platform {

class NewFile {
 public:
  NewFile() = default;
  explicit NewFile(OwnedHandle handle) : handle_(std::move(handle)) {}

  Status write_all(std::string_view bytes);
  Status flush();
  void close() { handle_.reset(); }

 private:
  OwnedHandle handle_;
};

// Opened for writing only; fails with the system's code when any entry of that name exists.
Result<NewFile> create_new_file(const std::filesystem::path& path);

Status remove_file(const std::filesystem::path& path);

}  // namespace belvanto::platform

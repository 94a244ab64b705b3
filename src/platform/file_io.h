#pragma once
// Folders and entry sizes as the coordination folder needs them (new files: file_write.h), and
// the bounded read of record files that other users can write.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/error.h"
#include "platform/handle.h"

namespace belvanto::platform {

// One folder; its parent must exist.
Status create_folder(const std::filesystem::path& path);

// The size of the entry itself, without following a link.
Result<std::uint64_t> size_nofollow(const std::filesystem::path& path);

// Whether a bounded read opens a symbolic link (or junction) that the path itself names, or
// refuses it as no regular file.
enum class LinkRule { follow, refuse };

enum class ReadOutcome {
  read,         // a regular file of at most the limit; the bytes are its whole content
  too_large,    // a regular file with more than the limit, by its size or by what reading gave
  not_regular,  // a folder, pipe, device or socket, or a link that the rule refuses
};

struct BoundedRead {
  ReadOutcome outcome = ReadOutcome::read;
  std::string bytes;  // only with ReadOutcome::read
};

// A file the user chose, opened once for reading. A symbolic link counts as the file it leads
// to; the size is the open file's (fstat, GetFileInformationByHandle), so that what is counted
// is what is read. Anything but a regular file is refused with ERROR_ACCESS_DENIED.
struct OpenedFile {
  OwnedHandle handle;
  std::uint64_t size = 0;
};
Result<OpenedFile> open_file_to_read(const std::filesystem::path& path);

// Reads the open file from its start: exactly `size` bytes, or the error ERROR_FILE_INVALID
// (1006) when it ended earlier or holds more (it changed since it was opened).
Result<std::string> read_opened_file(const OpenedFile& file);

// Reads a file that someone else may have put in place. The open never waits (a pipe without a
// writer, a device), the kind and the size are judged on the open handle, and at most
// limit + 1 bytes are ever read, so a huge, sparse or growing file costs no more than that.
// Failures of the open itself (a missing file: is_not_found) are the error.
Result<BoundedRead> read_regular_file(const std::filesystem::path& path, std::size_t limit, LinkRule links);

// The first count bytes of a file opened and judged as read_regular_file does (fewer when the
// file is shorter), whatever its size: the outcome is read or not_regular, never too_large.
Result<BoundedRead> read_regular_file_head(const std::filesystem::path& path, std::size_t count, LinkRule links);

}  // namespace belvanto::platform

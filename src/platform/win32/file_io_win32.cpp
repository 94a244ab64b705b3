/*
 * Reads files with checks on what was actually opened: only regular disk files, only up to a size
 * limit, and optionally without following links. read_regular carries both bounded readers.
 * open_file_to_read and read_opened_file work as a pair: the first fixes the handle and the size,
 * and the second rereads from the start and fails if the file has grown or shrunk since.
 */
#include <windows.h>

#include <algorithm>

#include "platform/file_io.h"

namespace belvanto::platform {

namespace {

// A reparse tag with this bit set is a name surrogate, meaning it points to another name, as a
// symbolic link or a junction does.
constexpr DWORD kReadNameSurrogateBit = 0x20000000;
// Size of the read buffer, which sits on the stack in read_regular.
constexpr DWORD kReadChunk = 65536;

// Closes its handle on destruction or reset. INVALID_HANDLE_VALUE, not null, marks it empty, which
// matches the value CreateFileW returns on failure.
class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE h) : h_(h) {}
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ~ScopedHandle() { reset(INVALID_HANDLE_VALUE); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  void reset(HANDLE h) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_;
};

BoundedRead refused(ReadOutcome outcome) { return BoundedRead{outcome, {}}; }

// Backup semantics let a folder open too, so that it is judged on its handle like the rest.
HANDLE open_for_reading(const std::filesystem::path& path, bool open_reparse_point) {
  // With the reparse-point flag, a link is opened itself rather than the file it names.
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (open_reparse_point ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, flags, nullptr);
}

// What is read beyond the limit: one byte, to tell a file of more than the limit, or nothing,
// when only the head is wanted.
enum class Beyond { one_byte, nothing };

// Refuses non-disk files, folders, devices and, under LinkRule::refuse, name-surrogate links. It
// then reads at most limit bytes, or limit+1 bytes to detect a file that is too large.
Result<BoundedRead> read_regular(const std::filesystem::path& path, std::size_t limit, LinkRule links, Beyond beyond) {
  ScopedHandle file(open_for_reading(path, links == LinkRule::refuse));
  if (!file.valid()) return fail_win32(last_error());
  // A pipe or a character device is never read: a read could wait for ever.
  if (GetFileType(file.get()) != FILE_TYPE_DISK) return refused(ReadOutcome::not_regular);
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
    return fail_win32(last_error());
  }
  if (tag.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) {
    return refused(ReadOutcome::not_regular);
  }
  if (links == LinkRule::refuse && (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    if (tag.ReparseTag & kReadNameSurrogateBit) return refused(ReadOutcome::not_regular);
    // A reparse point of another kind (deduplicated or cloud file) holds its data behind the
    // filter that the reparse-point open bypassed.
    file.reset(open_for_reading(path, false));
    if (!file.valid()) return fail_win32(last_error());
    if (GetFileType(file.get()) != FILE_TYPE_DISK) return refused(ReadOutcome::not_regular);
    if (!GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
      return fail_win32(last_error());
    }
    if (tag.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) {
      return refused(ReadOutcome::not_regular);
    }
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size)) return fail_win32(last_error());
  const bool whole = beyond == Beyond::one_byte;
  // For a whole read the reported size is checked first, so a 10 MB file against a 1 MB limit is
  // refused without reading any of it.
  if (whole && (size.QuadPart < 0 || static_cast<std::uint64_t>(size.QuadPart) > limit)) {
    return refused(ReadOutcome::too_large);
  }

  // The size is only a hint: the file may grow while it is read.
  const std::size_t most = whole ? limit + 1 : limit;
  BoundedRead result;
  const std::uint64_t hinted = size.QuadPart > 0 ? static_cast<std::uint64_t>(size.QuadPart) : 0;
  // Reserves at most limit+1 bytes, however large the file claims to be.
  result.bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(hinted, limit)) + 1);
  char buffer[kReadChunk];
  while (result.bytes.size() < most) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(kReadChunk, most - result.bytes.size()));
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer, want, &got, nullptr)) return fail_win32(last_error());
    // A read of zero bytes means the end of the file.
    if (got == 0) break;
    result.bytes.append(buffer, got);
  }
  // With limit 100 and a file that grew to 150 bytes after the size check, the loop stops at 101
  // bytes and the read is refused here. A head read never goes past limit, so it is never refused
  // here.
  if (result.bytes.size() > limit) return refused(ReadOutcome::too_large);
  return result;
}

}  // namespace

Result<OpenedFile> open_file_to_read(const std::filesystem::path& path) {
  // Without FILE_FLAG_OPEN_REPARSE_POINT a link is followed to the file it names.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fail_win32(last_error());
  OwnedHandle handle(file);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) return fail_win32(last_error());
  // A folder or a handle to anything other than a disk file is refused as access denied.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || GetFileType(file) != FILE_TYPE_DISK) {
    return fail_win32(ERROR_ACCESS_DENIED);
  }
  const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return OpenedFile{std::move(handle), size};
}

Result<std::string> read_opened_file(const OpenedFile& file) {
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(file.handle.get(), start, nullptr, FILE_BEGIN)) return fail_win32(last_error());
  std::string bytes;
  bool changed = false;
  Win32Code failed = 0;
  // The string is sized to the size recorded at opening and then cut back to the number of bytes
  // actually read.
  bytes.resize_and_overwrite(static_cast<std::size_t>(file.size), [&](char* out, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
      DWORD n = 0;
      // Each read asks for at most 1 MiB.
      if (!ReadFile(file.handle.get(), out + got, static_cast<DWORD>(std::min<std::size_t>(size - got, 1 << 20)), &n, nullptr)) {
        failed = last_error();
        break;
      }
      if (n == 0) break;
      got += n;
    }
    changed = got != size;
    return got;
  });
  if (failed != 0) return fail_win32(failed);
  char beyond = 0;
  DWORD n = 0;
  // If one more byte can be read past the expected size, the file has grown. Both growth and
  // shrinkage fail with kErrorFileInvalid.
  if (!changed && ReadFile(file.handle.get(), &beyond, 1, &n, nullptr) && n != 0) changed = true;
  if (changed) return fail_win32(kErrorFileInvalid);
  return bytes;
}

Status create_folder(const std::filesystem::path& path) {
  if (!CreateDirectoryW(path.c_str(), nullptr)) return fail_win32(last_error());
  return {};
}

// Opens the entry itself, not what a link names, with attribute access only, and closes the handle
// before returning.
Result<std::uint64_t> size_nofollow(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail_win32(last_error());
  LARGE_INTEGER size{};
  const BOOL got = GetFileSizeEx(h, &size);
  // The error is captured before CloseHandle, which could overwrite it.
  const Win32Code code = got ? 0 : last_error();
  CloseHandle(h);
  if (!got) return fail_win32(code);
  return static_cast<std::uint64_t>(size.QuadPart);
}

Result<BoundedRead> read_regular_file(const std::filesystem::path& path, std::size_t limit, LinkRule links) {
  return read_regular(path, limit, links, Beyond::one_byte);
}

// A head read returns up to count bytes and never refuses a file that is longer.
Result<BoundedRead> read_regular_file_head(const std::filesystem::path& path, std::size_t count, LinkRule links) {
  return read_regular(path, count, links, Beyond::nothing);
}

}  // namespace belvanto::platform

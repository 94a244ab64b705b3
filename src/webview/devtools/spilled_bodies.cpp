#include "webview/devtools/spilled_bodies.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace belvanto::webview::devtools {

namespace {

// The subtype of the binary value that stands for spilled bytes: the message reader gives
// binary fields as strings, so no value of the browser's is ever a binary value.
constexpr std::uint8_t kSpilled = 0x5b;
constexpr std::size_t kChunk = 1 << 16;

// Offset first, then size, each low byte first: offset 5 and size 3 give 05 and seven zeros, then
// 03 and seven zeros.
json stand_in(std::uint64_t offset, std::uint64_t size) {
  std::vector<std::uint8_t> where(16);
  for (int i = 0; i < 8; ++i) {
    where[i] = static_cast<std::uint8_t>(offset >> (8 * i));
    where[8 + i] = static_cast<std::uint8_t>(size >> (8 * i));
  }
  return json::binary(std::move(where), kSpilled);
}

}  // namespace

std::shared_ptr<SpilledBodies> SpilledBodies::open(platform::Win32Code* cause) {
  auto file = platform::open_scratch_file();
  if (!file) {
    if (cause != nullptr) *cause = file.error().code;
    return nullptr;
  }
  return std::make_shared<SpilledBodies>(std::move(*file));
}

SpilledBodies::Outcome SpilledBodies::append(std::size_t size, const Source& source, json& standing_in) {
  // Room covers every byte taken so far plus these, so a refusal comes before any byte is read
  // from the source.
  if (auto room = platform::reserve_file_space(file_, size_ + size); !room) {
    cause_ = room.error().code;
    return Outcome::refused;
  }
  standing_in = stand_in(size_, size);
  // The buffer is never larger than the body, so a small body allocates only its own size.
  std::string chunk(std::min(size, kChunk), '\0');
  for (std::size_t left = size; left > 0;) {
    const std::size_t step = std::min(left, chunk.size());
    if (!source(chunk.data(), step)) return Outcome::ended;
    // After a failed write the source is still read to the end of these bytes, so the message's
    // reader stays in step past them.
    if (!lost_) {
      if (auto wrote = platform::write_all(file_, std::string_view(chunk.data(), step)); !wrote) {
        lost_ = true;
        cause_ = wrote.error().code;
      }
    }
    left -= step;
  }
  size_ += size;
  return Outcome::taken;
}

SpilledBodies::Outcome SpilledBodies::append_value(json& value) {
  std::string bytes = std::move(value.get_ref<std::string&>());
  std::size_t at = 0;
  const auto outcome = append(bytes.size(), [&](char* out, std::size_t step) {
    std::memcpy(out, bytes.data() + at, step);
    at += step;
    return true;
  }, value);
  // On refusal or end the string goes back into value, so the message keeps its bytes.
  if (outcome != Outcome::taken) value = std::move(bytes);
  return outcome;
}

bool SpilledBodies::restore(json& message) { return restore_value(message); }

bool SpilledBodies::restore_value(json& value) {
  if (value.is_object() || value.is_array()) {
    bool whole = true;
    // Every child is restored, even after one has failed.
    for (auto& item : value) whole = restore_value(item) && whole;
    return whole;
  }
  if (!value.is_binary()) return true;
  const auto& binary = value.get_binary();
  if (!binary.has_subtype() || binary.subtype() != kSpilled || binary.size() != 16) return true;
  if (lost_) return false;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  // Reverses stand_in: the highest byte is shifted in first.
  for (int i = 7; i >= 0; --i) {
    offset = (offset << 8) | binary[i];
    size = (size << 8) | binary[8 + i];
  }
  if (offset + size > size_ || !platform::seek_to(file_, offset)) return false;
  std::string bytes;
  bool whole = true;
  bytes.resize_and_overwrite(static_cast<std::size_t>(size), [&](char* out, std::size_t) {
    std::size_t got = 0;
    while (got < size) {
      auto read = platform::read_some(file_, std::span<char>(out + got, static_cast<std::size_t>(size) - got));
      if (!read || *read == 0) break;
      got += *read;
    }
    whole = got == size;
    return got;
  });
  if (!whole) return false;
  value = std::move(bytes);
  return true;
}

}  // namespace belvanto::webview::devtools

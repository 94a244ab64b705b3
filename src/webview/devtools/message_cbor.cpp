#include "webview/devtools/message_cbor.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "common/text.h"

namespace belvanto::webview::devtools {

namespace {

constexpr unsigned char kEnvelopeTag[] = {0xD8, 0x18};  // tag 24: encoded CBOR data item
constexpr unsigned char kByteString32 = 0x5A;          // byte string, 32-bit length follows
constexpr unsigned char kMapStart = 0xBF;
constexpr unsigned char kArrayStart = 0x9F;
constexpr unsigned char kStop = 0xFF;
constexpr unsigned char kBinaryTag = 0xD6;  // tag 22: bytes the JSON form writes as Base64
constexpr unsigned char kDouble = 0xFB;
constexpr int kMaxDepth = 200;
constexpr std::string_view kLossyBodyField = "postData";

// ---- writing -------------------------------------------------------------------------------

void put_head(std::string& out, unsigned major, std::uint64_t value) {
  const auto first = static_cast<char>(major << 5);
  if (value < 24) {
    out.push_back(static_cast<char>(first | static_cast<char>(value)));
    return;
  }
  int bytes = 8;
  char info = 27;
  if (value <= 0xFF) {
    bytes = 1;
    info = 24;
  } else if (value <= 0xFFFF) {
    bytes = 2;
    info = 25;
  } else if (value <= 0xFFFFFFFF) {
    bytes = 4;
    info = 26;
  }
  out.push_back(static_cast<char>(first | info));
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void put_double(std::string& out, double value) {
  out.push_back(static_cast<char>(kDouble));
  const auto bits = std::bit_cast<std::uint64_t>(value);
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
}

void put_text(std::string& out, std::string_view text) {
  put_head(out, 3, text.size());
  out.append(text);
}

void put_binary(std::string& out, std::string_view bytes) {
  out.push_back(static_cast<char>(kBinaryTag));
  put_head(out, 2, bytes.size());
  out.append(bytes);
}

// Opens an envelope; close_envelope writes its length once the map is complete.
std::size_t open_envelope(std::string& out) {
  out.push_back(static_cast<char>(kEnvelopeTag[0]));
  out.push_back(static_cast<char>(kEnvelopeTag[1]));
  out.push_back(static_cast<char>(kByteString32));
  const std::size_t at = out.size();
  out.append(4, '\0');
  out.push_back(static_cast<char>(kMapStart));
  return at;
}

// `outside` counts bytes of the map that are not in out (a body written apart).
void close_envelope(std::string& out, std::size_t at, std::size_t outside = 0) {
  out.push_back(static_cast<char>(kStop));
  const auto size = static_cast<std::uint32_t>(out.size() + outside - at - 4);
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((size >> (8 * (3 - i))) & 0xFF);
}

void put_value(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::object: {
      const std::size_t at = open_envelope(out);
      for (const auto& [key, member] : value.items()) {
        put_text(out, key);
        put_value(out, member);
      }
      close_envelope(out, at);
      return;
    }
    case json::value_t::array:
      out.push_back(static_cast<char>(kArrayStart));
      for (const auto& item : value) put_value(out, item);
      out.push_back(static_cast<char>(kStop));
      return;
    case json::value_t::string:
      put_text(out, value.get_ref<const std::string&>());
      return;
    case json::value_t::binary: {
      const auto& bytes = value.get_binary();
      put_binary(out, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      return;
    }
    case json::value_t::boolean:
      out.push_back(static_cast<char>(value.get<bool>() ? 0xF5 : 0xF4));
      return;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: {
      // The browser reads 32-bit integers only; larger ones go as doubles.
      if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return put_head(out, 0, number);
        return put_double(out, static_cast<double>(number));
      }
      const auto number = value.get<std::int64_t>();
      if (number >= 0 && number <= std::numeric_limits<std::int32_t>::max()) return put_head(out, 0, static_cast<std::uint64_t>(number));
      if (number < 0 && number >= std::numeric_limits<std::int32_t>::min()) {
        return put_head(out, 1, static_cast<std::uint64_t>(-(number + 1)));
      }
      return put_double(out, static_cast<double>(number));
    }
    case json::value_t::number_float:
      put_double(out, value.get<double>());
      return;
    case json::value_t::null:
    case json::value_t::discarded:
      out.push_back(static_cast<char>(0xF6));
      return;
  }
}

// ---- reading -------------------------------------------------------------------------------

constexpr std::uint32_t kReplacement = 0xFFFD;

// UTF-8 text as it came, with U+FFFD for each byte that starts no well-formed sequence.
std::string readable_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    int length = 0;
    std::uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      cp = c & 0x07;
    }
    bool good = length > 0 && i + static_cast<std::size_t>(length) <= in.size();
    for (int k = 1; good && k < length; ++k) {
      const auto next = static_cast<unsigned char>(in[i + static_cast<std::size_t>(k)]);
      good = (next & 0xC0) == 0x80;
      cp = (cp << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are no UTF-8 either.
    good = good && !(length == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) && !(length == 4 && (cp < 0x10000 || cp > 0x10FFFF));
    if (!good) {
      append_utf8(out, kReplacement);
      ++i;
      continue;
    }
    out.append(in.substr(i, static_cast<std::size_t>(length)));
    i += static_cast<std::size_t>(length);
  }
  return out;
}

// UTF-16 little-endian units as UTF-8; a surrogate without its partner becomes U+FFFD.
std::string utf16_to_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const std::size_t units = in.size() / 2;
  const auto unit = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(in[2 * k])) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(in[2 * k + 1])) << 8);
  };
  for (std::size_t k = 0; k < units; ++k) {
    const std::uint32_t u = unit(k);
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units && unit(k + 1) >= 0xDC00 && unit(k + 1) <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(k + 1) - 0xDC00));
      ++k;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
  if (in.size() % 2 != 0) append_utf8(out, kReplacement);
  return out;
}

struct Malformed {};
struct StreamEnded {};

// Reads the items of one message from its source, never past `limit` bytes of it.
class Reader {
 public:
  Reader(CborSource& source, std::size_t limit) : source_(source), limit_(limit) {}

  json item(int depth) {
    if (depth > kMaxDepth) throw Malformed{};
    const unsigned char first = byte();
    const unsigned major = first >> 5;
    const unsigned info = first & 0x1F;
    switch (major) {
      case 0:
        return json(argument(info));
      case 1: {
        const std::uint64_t n = argument(info);
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) throw Malformed{};
        return json(-1 - static_cast<std::int64_t>(n));
      }
      case 2:
        return json(utf16_to_utf8(bytes(info)));
      case 3:
        return json(readable_utf8(bytes(info)));
      case 4: {
        json out = json::array();
        if (info == 31) {
          while (!stop()) out.push_back(item(depth + 1));
        } else {
          for (std::uint64_t n = argument(info); n > 0; --n) out.push_back(item(depth + 1));
        }
        return out;
      }
      case 5: {
        // The members are gathered first and the object made once at its size: an ordered
        // object keeps its members in a vector whose growth copies every member (its key is
        // const, so a member cannot move), a request body among them.
        std::vector<std::pair<std::string, json>> members;
        const auto member = [&] {
          json key = item(depth + 1);
          if (!key.is_string()) throw Malformed{};
          std::string name = std::move(key.get_ref<std::string&>());
          if (name == kLossyBodyField) {
            // Read past, never kept: a binary body's lossy text form is twice the body's size
            // as UTF-16 and is used nowhere.
            skip(depth + 1);
            members.emplace_back(std::move(name), "");
            return;
          }
          json value = item(depth + 1);
          members.emplace_back(std::move(name), std::move(value));
        };
        if (info == 31) {
          while (!stop()) member();
        } else {
          for (std::uint64_t n = argument(info); n > 0; --n) member();
        }
        json out = json::object();
        out.get_ref<json::object_t&>().reserve(members.size());
        for (auto& [name, value] : members) out[name] = std::move(value);  // a repeated name: the last one
        return out;
      }
      case 6: {
        const std::uint64_t tag = argument(info);
        if (tag == 22) {
          const unsigned char head = byte();
          if ((head >> 5) != 2) throw Malformed{};
          return binary(head & 0x1F);
        }
        if (tag == 24) {
          // An envelope: a byte string that holds exactly one item.
          const unsigned char head = byte();
          if ((head >> 5) != 2) throw Malformed{};
          const std::uint64_t size = argument(head & 0x1F);
          if (size > limit_ - at_) throw Malformed{};
          const std::size_t outer = limit_;
          limit_ = at_ + static_cast<std::size_t>(size);
          json value = item(depth + 1);
          if (at_ != limit_) throw Malformed{};
          limit_ = outer;
          return value;
        }
        return item(depth + 1);
      }
      default:
        return simple(info);
    }
  }

  // Reads past one item without keeping it: text and bytes are never held.
  void skip(int depth) {
    const unsigned char first = peek();
    const unsigned major = first >> 5;
    const unsigned info = first & 0x1F;
    if ((major == 2 || major == 3) && info != 31) {
      static_cast<void>(byte());
      const std::uint64_t n = argument(info);
      if (n > limit_ - at_) throw Malformed{};
      if (!source_.skip(static_cast<std::size_t>(n))) throw StreamEnded{};
      at_ += static_cast<std::size_t>(n);
      return;
    }
    static_cast<void>(item(depth));
  }

  std::size_t consumed() const { return at_; }

 private:
  unsigned char byte() {
    const unsigned char c = peek();
    static_cast<void>(source_.take(nullptr, 1));
    ++at_;
    return c;
  }
  unsigned char peek() {
    if (at_ >= limit_) throw Malformed{};
    const auto c = source_.peek();
    if (!c) throw StreamEnded{};
    return *c;
  }
  // The end of an indefinite-length container, read past when it is there.
  bool stop() {
    if (peek() != kStop) return false;
    static_cast<void>(byte());
    return true;
  }
  std::uint64_t fixed(int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 8) | byte();
    return value;
  }
  std::uint64_t argument(unsigned info) {
    if (info < 24) return info;
    if (info == 24) return fixed(1);
    if (info == 25) return fixed(2);
    if (info == 26) return fixed(4);
    if (info == 27) return fixed(8);
    throw Malformed{};
  }
  // A byte or text string's bytes, taken from the source straight into their own buffer (not
  // cleared first: a body of many megabytes is written once, by the read).
  std::string bytes(unsigned info) {
    const std::uint64_t n = argument(info);
    if (n > limit_ - at_) throw Malformed{};
    return sized_bytes(static_cast<std::size_t>(n));
  }
  std::string sized_bytes(std::size_t n) {
    std::string out;
    bool taken = false;
    const std::size_t size = n;
    // The size asked for, not the one handed in: GCC 12's library hands in the capacity.
    out.resize_and_overwrite(size, [&](char* data, std::size_t) {
      taken = source_.take(data, size);
      return taken ? size : 0;
    });
    if (!taken) throw StreamEnded{};
    at_ += out.size();
    return out;
  }
  // A binary field's bytes, announced to the source before they are read.
  json binary(unsigned info) {
    const std::uint64_t n = argument(info);
    if (n > limit_ - at_) throw Malformed{};
    json standing_in;
    switch (source_.before_binary(static_cast<std::size_t>(n), standing_in)) {
      case CborSource::Binary::read_it:
        return json(sized_bytes(static_cast<std::size_t>(n)));
      case CborSource::Binary::taken:
        at_ += n;
        return standing_in;
      case CborSource::Binary::ended:
        break;
    }
    throw StreamEnded{};
  }
  json simple(unsigned info) {
    switch (info) {
      case 20:
        return json(false);
      case 21:
        return json(true);
      case 22:
      case 23:
        return json(nullptr);
      case 25: {
        // Half precision.
        const auto half = static_cast<std::uint32_t>(fixed(2));
        const int exponent = static_cast<int>((half >> 10) & 0x1F);
        const double mantissa = static_cast<double>(half & 0x3FF);
        double value = exponent == 0    ? std::ldexp(mantissa, -24)
                       : exponent == 31 ? (mantissa == 0 ? std::numeric_limits<double>::infinity()
                                                         : std::numeric_limits<double>::quiet_NaN())
                                        : std::ldexp(mantissa + 1024, exponent - 25);
        return json((half & 0x8000) != 0 ? -value : value);
      }
      case 26:
        return json(static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(fixed(4)))));
      case 27:
        return json(std::bit_cast<double>(fixed(8)));
      default:
        throw Malformed{};
    }
  }

  CborSource& source_;
  std::size_t limit_;
  std::size_t at_ = 0;
};


}  // namespace

namespace {

// The frame of a command; with `apart`, the binary field's bytes are left out and the frame
// is cut where they belong (the envelopes' lengths count them all the same).
std::string command_frame(long long id, const std::string& method, const json& params, const std::string& session,
                          const std::string& binary_field, std::string_view bytes, bool apart, std::size_t* cut) {
  std::string out;
  out.reserve(256 + (apart ? 0 : bytes.size()));
  const std::size_t message = open_envelope(out);
  put_text(out, "id");
  append_cbor_value(out, json(id));
  put_text(out, "method");
  put_text(out, method);
  if (!session.empty()) {
    put_text(out, "sessionId");
    put_text(out, session);
  }
  put_text(out, "params");
  const std::size_t inner = open_envelope(out);
  if (params.is_object()) {
    for (const auto& [key, member] : params.items()) {
      put_text(out, key);
      append_cbor_value(out, member);
    }
  }
  std::size_t outside = 0;
  if (!binary_field.empty()) {
    put_text(out, binary_field);
    if (apart) {
      out.push_back(static_cast<char>(kBinaryTag));
      put_head(out, 2, bytes.size());
      *cut = out.size();
      outside = bytes.size();
    } else {
      put_binary(out, bytes);
    }
  }
  close_envelope(out, inner, outside);
  close_envelope(out, message, outside);
  return out;
}

}  // namespace

std::string cbor_command_frame(long long id, const std::string& method, const json& params, const std::string& session,
                               const std::string& binary_field, std::string_view bytes) {
  return command_frame(id, method, params, session, binary_field, bytes, false, nullptr);
}

CborFrameAround cbor_command_frame_around(long long id, const std::string& method, const json& params,
                                          const std::string& session, const std::string& binary_field,
                                          std::string_view bytes) {
  std::size_t cut = 0;
  std::string whole = command_frame(id, method, params, session, binary_field, bytes, true, &cut);
  CborFrameAround frame;
  frame.tail = whole.substr(cut);
  whole.resize(cut);
  frame.head = std::move(whole);
  return frame;
}

std::optional<std::size_t> cbor_message_size(std::string_view data) {
  if (data.size() < kCborEnvelopeHead) return std::nullopt;
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
  if (at(0) != kEnvelopeTag[0] || at(1) != kEnvelopeTag[1] || at(2) != kByteString32) return 0;
  const std::size_t size = (std::size_t{at(3)} << 24) | (std::size_t{at(4)} << 16) | (std::size_t{at(5)} << 8) | at(6);
  return kCborEnvelopeHead + size;
}

void append_cbor_value(std::string& out, const json& value) { put_value(out, value); }

bool CborSource::skip(std::size_t size) {
  char piece[4096];
  while (size > 0) {
    const std::size_t step = std::min(size, sizeof(piece));
    if (!take(piece, step)) return false;
    size -= step;
  }
  return true;
}

std::optional<json> read_cbor_message(CborSource& source) {
  if (!source.peek()) return std::nullopt;  // the end of the stream, between messages
  char head[kCborEnvelopeHead];
  if (!source.take(head, sizeof(head))) return std::nullopt;
  const auto size = cbor_message_size(std::string_view(head, sizeof(head)));
  if (!size || *size == 0) return std::nullopt;
  const std::size_t rest = *size - kCborEnvelopeHead;
  Reader reader(source, rest);
  try {
    json value = reader.item(0);
    if (reader.consumed() == rest) return value;
  } catch (const Malformed&) {
  } catch (const StreamEnded&) {
    return std::nullopt;
  }
  // A malformed message is read past as a whole: the next one begins after it.
  if (!source.skip(rest - reader.consumed())) return std::nullopt;
  return json(json::value_t::discarded);
}


}  // namespace belvanto::webview::devtools

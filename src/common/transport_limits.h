#pragma once
// The limits of what the request transport carries, each stated once: every layer
// from the HTTP client to the browser adapter reads them here.
#include <cstddef>

namespace belvanto {

// The largest body taken each way: an answer's body, and an upload's (its content and chosen
// files together).
inline constexpr std::size_t kLargestBody = 268435456;  // 256 MiB
// From this length on an answer's body goes to the page as it arrives (beside the pipe to the
// browser) where the page takes it so; a smaller one goes in one message.
inline constexpr std::size_t kStreamedBodyFrom = 1048576;  // 1 MiB
// What every answer may hold without waiting for room that large bodies hold: its first MiB
// comes from a reserve that they cannot take.
inline constexpr std::size_t kSmallHolding = 1048576;  // 1 MiB
// The bytes that the answers of all requests in flight may hold together in memory, and the part
// of it kept for the first MiB of each answer.
inline constexpr std::size_t kAnswerBudget = 536870912;      // 512 MiB
inline constexpr std::size_t kSmallAnswerReserve = 67108864;  // 64 MiB
// The bytes that the uploads of all requests in flight may hold together.
inline constexpr std::size_t kUploadBudget = kLargestBody;
// The bytes an answer streamed to the page holds at most in memory: beyond them the shell stops
// reading from the backend until the page has taken some.
inline constexpr std::size_t kStreamWindow = 8388608;  // 8 MiB
// The largest raw head of an answer taken, measured as WinHTTP reports its size.
inline constexpr std::size_t kLargestHead = 1048576;  // 1 MiB
// The piece in which a body is read from the backend.
inline constexpr std::size_t kBodyReadPiece = 65536;

}  // namespace belvanto

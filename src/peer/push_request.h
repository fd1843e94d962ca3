// PushRequest: the request text of a push, built once per push and patched
// for each block: the 148-byte head
//
//   POST /VorEzoRoduvad/post_file_data HTTP/1.1\r\n
//   Accept: *.*\r\n
//   Connection: keep-alive\r\n
//   Content-Type: application/octet-stream\r\n
//   Content-Length: 131072\r\n
//   \r\n
//
// then the provider's descriptor copy (d bytes, d its first byte) and a
// 16-byte block header (u64 offset, u32 reserved 0, u32 length), which start
// the post_file_data body (push_body.h). The block's data follows in a write
// of its own, so the text never holds it.
//
// The Content-Length value always takes six characters: the decimal body
// length (header length d + 16, plus the block's length; at most 131343),
// padded with blanks, then CR LF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnwick::peer {

inline constexpr char kPushHead[] =
    "POST /VorEzoRoduvad/post_file_data HTTP/1.1\r\n"
    "Accept: *.*\r\n"
    "Connection: keep-alive\r\n"
    "Content-Type: application/octet-stream\r\n"
    "Content-Length: 131072\r\n"
    "\r\n";
inline constexpr size_t kPushHeadLength = sizeof(kPushHead) - 1;
inline constexpr size_t kLengthDigitsOffset = 138;
inline constexpr size_t kLengthDigits = 6;
static_assert(kPushHeadLength == 148);

class PushRequest {
 public:
  // For the disk of `descriptor` (its first byte is its length).
  explicit PushRequest(const uint8_t* descriptor);

  // The block header's offset field.
  void SetOffset(uint64_t offset);
  // The block header's length field and the Content-Length value.
  void SetLength(uint32_t length);

  const uint8_t* data() const { return text_.data(); }
  size_t size() const { return text_.size(); }
  // The push header's length: d + 16.
  uint32_t header_length() const { return header_length_; }

 private:
  std::vector<uint8_t> text_;
  uint32_t header_length_;
  size_t block_header_;   // where the block header starts in text_
  size_t length_digits_;  // where the six Content-Length characters start
};

}  // namespace tarnwick::peer

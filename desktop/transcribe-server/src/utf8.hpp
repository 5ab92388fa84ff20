// Whisper emits text token by token, and a token can end in the middle of a
// multi-byte character; the rest of it arrives with the next segment.
#pragma once

#include <string>
#include <string_view>

namespace nembrosa::server {

// Holds back an incomplete character at the end of each piece and puts it in
// front of the next one. Bytes that can never form a character become U+FFFD,
// so every piece it gives out is valid UTF-8.
class Utf8Carry {
 public:
  std::string feed(std::string_view piece);
  // What is still held back can no longer complete: U+FFFD for it, if any.
  std::string finish();

 private:
  std::string pending_;
};

// Replaces every invalid sequence with U+FFFD.
std::string sanitize_utf8(std::string_view text);

}  // namespace nembrosa::server

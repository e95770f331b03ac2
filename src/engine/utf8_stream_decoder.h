// UTF-8 decoding of a byte stream that arrives in chunks of any size.
//
// A character split across chunks is completed by the next chunk: an
// incomplete trailing sequence (at most three bytes) waits for it. Invalid
// bytes become U+FFFD, one per maximal invalid subpart, as the Unicode
// standard recommends, so nothing is silently dropped.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace mirn {

class Utf8StreamDecoder {
 public:
  // The text of `bytes` that is complete so far, in valid UTF-8.
  std::string decode(std::span<const std::byte> bytes);
  // What is still pending at the end of the stream (U+FFFD for an incomplete
  // sequence, else nothing); the decoder is then ready for a new stream.
  std::string finish();

 private:
  std::vector<unsigned char> pending_;
};

}  // namespace mirn

// The one interface between whatever produces bytes (an HTTP answer's body) and whatever
// consumes them as they come (the JSON reader), so that neither has to know the other.
#pragma once

#include <cstddef>

#include "platform/error.h"

namespace platform {

// A pull source of bytes. Read returns as soon as some bytes are there, 0 at the end. Its error
// is passed on as the cause of the reader's error, so a cancellation stays recognisable.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

}  // namespace platform

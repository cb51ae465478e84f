// Cooperative cancellation of long native loops.
#pragma once

namespace tessaline_core {

// Asked between iterations of an eigen solve; an implementation may look at a
// clock, a flag or the caller's pending signals. Once it has said yes, the loop
// ends and its caller reports the interruption instead of a result.
class Interruption {
 public:
  virtual ~Interruption() = default;
  virtual bool requested() = 0;
};

}  // namespace tessaline_core

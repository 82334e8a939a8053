#include "../module/binding.h"
#include "../module/members.h"
#include "signature.h"

namespace pixmill {

// Argument 0: the buffer to test. A value that is not a view is no PNG.
NAN_METHOD(IsPng) {
  ByteView input = ViewOf(info[0]);
  info.GetReturnValue().Set(HasPngSignature(input.data, input.length));
}

}  // namespace pixmill

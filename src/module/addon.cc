// Module entry. The runtime finds node_register_module_v<ABI> by name after
// loading the library; nothing registers itself at load time, so the entry
// runs once per environment (the main thread and each worker thread).
#include <nan.h>

#include "binding.h"
#include "members.h"

namespace pixmill {
namespace {

void InitModule(v8::Local<v8::Object> exports) {
  InitPngImage(exports);
  SetFunction(exports, "__native_isPng", IsPng);
  SetFunction(exports, "__native_encode", Encode);
  SetFunction(exports, "__native_resize", Resize);
  SetFunction(exports, "__native_copy", Copy);
  SetFunction(exports, "__native_fill", Fill);
  SetFunction(exports, "__native_encode_async", EncodeAsync, EncodeAsyncData());
}

}  // namespace
}  // namespace pixmill

extern "C" NODE_MODULE_EXPORT void NODE_MODULE_INITIALIZER(
    v8::Local<v8::Object> exports, v8::Local<v8::Value> /*module*/,
    v8::Local<v8::Context> /*context*/) {
  Nan::HandleScope scope;
  pixmill::InitModule(exports);
}

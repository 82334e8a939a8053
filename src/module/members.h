// The handlers behind the module's exported members, one per member.
// Each runs on the script thread of the environment that loaded the module.
#ifndef PIXMILL_MODULE_MEMBERS_H_
#define PIXMILL_MODULE_MEMBERS_H_

#include <nan.h>

namespace pixmill {

// Builds the class __native_PngImage for the calling environment and sets it
// on `exports`.
void InitPngImage(v8::Local<v8::Object> exports);

NAN_METHOD(IsPng);
NAN_METHOD(Encode);
NAN_METHOD(Resize);
NAN_METHOD(Copy);
NAN_METHOD(Fill);
NAN_METHOD(EncodeAsync);

// Registers the per-environment bookkeeping of the asynchronous encode and
// returns the value its function template carries as data.
v8::Local<v8::Value> EncodeAsyncData();

}  // namespace pixmill

#endif  // PIXMILL_MODULE_MEMBERS_H_

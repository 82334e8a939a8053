// The handlers behind the second module's members. Each runs on the script
// thread of the environment that loaded the module.
#ifndef PIXMILL_MODULE_EXTRA_MEMBERS_H_
#define PIXMILL_MODULE_EXTRA_MEMBERS_H_

#include <nan.h>

namespace pixmill {

NAN_METHOD(DecodeFull);
NAN_METHOD(DecodeFullAsync);
NAN_METHOD(ReadInfo);

// Registers the per-environment bookkeeping of the asynchronous decode and
// returns the value its function template carries as data.
v8::Local<v8::Value> DecodeAsyncData();

}  // namespace pixmill

#endif  // PIXMILL_MODULE_EXTRA_MEMBERS_H_

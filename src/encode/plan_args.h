// Reading an encode plan object (see lib/encode-plan.js) into an EncodePlan,
// for every handler that takes one. Script thread only.
#ifndef PIXMILL_ENCODE_PLAN_ARGS_H_
#define PIXMILL_ENCODE_PLAN_ARGS_H_

#include <nan.h>

#include "../module/binding.h"
#include "encode_plan.h"

namespace pixmill {

// Fills `plan` from `object`; conversions that throw are kept in `in`.
// May throw std::bad_alloc.
void ReadPlan(Args& in, v8::Local<v8::Value> object, EncodePlan* plan);

}  // namespace pixmill

#endif  // PIXMILL_ENCODE_PLAN_ARGS_H_

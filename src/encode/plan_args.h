// Reading an encode plan object (see lib/encode-plan.js) into an EncodePlan,
// for every handler that takes one. Script thread only.
#ifndef PIXMILL_ENCODE_PLAN_ARGS_H_
#define PIXMILL_ENCODE_PLAN_ARGS_H_

#include "../module/napi_binding.h"
#include "encode_plan.h"

namespace pixmill {

// Fills `plan` from `object`; conversions that throw are kept in `in`.
// May throw std::bad_alloc.
void ReadPlan(Args& in, napi_value object, EncodePlan* plan);

// Reads argument `index` as the plan: true when it was read; false, with
// the call's exception thrown (a conversion's, or a TypeError when no memory
// was found), and the handler then returns.
bool ReadPlanArg(Args& in, int index, EncodePlan* plan);

}  // namespace pixmill

#endif  // PIXMILL_ENCODE_PLAN_ARGS_H_

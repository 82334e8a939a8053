#include "binding.h"

#include <cstdlib>

namespace pixmill {

void Args::Keep(const Nan::TryCatch& caught) {
  if (threw_) return;
  threw_ = true;
  exception_ = caught.Exception();
}

uint32_t Args::Uint32(int i, uint32_t fallback) {
  Nan::TryCatch caught;
  Nan::Maybe<uint32_t> value = Nan::To<uint32_t>(info_[i]);
  if (value.IsNothing()) {
    Keep(caught);
    return fallback;
  }
  return value.FromJust();
}

bool Args::Bool(int i) { return Nan::To<bool>(info_[i]).FromJust(); }

bool Args::Uint32Array(v8::Local<v8::Array> array, std::vector<uint32_t>& out) {
  out.clear();
  for (uint32_t k = 0; k < array->Length(); ++k) {
    Nan::TryCatch caught;
    v8::Local<v8::Value> entry;
    if (!Nan::Get(array, k).ToLocal(&entry)) {
      Keep(caught);
      return false;
    }
    Nan::Maybe<uint32_t> value = Nan::To<uint32_t>(entry);
    if (value.IsNothing()) Keep(caught);
    out.push_back(value.FromMaybe(0));
  }
  return true;
}

bool Args::RethrowPending() {
  if (!threw_) return false;
  Nan::ThrowError(exception_);
  return true;
}

ByteView ViewOf(v8::Local<v8::Value> value) {
  ByteView view;
  if (value.IsEmpty() || !value->IsArrayBufferView()) return view;
  view.data = reinterpret_cast<uint8_t*>(node::Buffer::Data(value));
  view.length = node::Buffer::Length(value);
  view.valid = true;
  return view;
}

v8::Local<v8::Object> AdoptBuffer(uint8_t* data, size_t size) {
  return Nan::NewBuffer(reinterpret_cast<char*>(data),
                        static_cast<uint32_t>(size))
      .ToLocalChecked();
}

}  // namespace pixmill

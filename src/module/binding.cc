#include "binding.h"

#include <cstdlib>

namespace pixmill {

uint32_t ArgUint32(const Nan::FunctionCallbackInfo<v8::Value>& info, int i,
                   uint32_t fallback) {
  return Nan::To<uint32_t>(info[i]).FromMaybe(fallback);
}

bool ArgBool(const Nan::FunctionCallbackInfo<v8::Value>& info, int i) {
  return Nan::To<bool>(info[i]).FromJust();
}

ByteView ViewOf(v8::Local<v8::Value> value) {
  ByteView view;
  if (value.IsEmpty() || !value->IsArrayBufferView()) return view;
  view.data = reinterpret_cast<uint8_t*>(node::Buffer::Data(value));
  view.length = node::Buffer::Length(value);
  view.valid = true;
  return view;
}

bool ReadUint32Array(v8::Local<v8::Array> array, std::vector<uint32_t>& out) {
  out.clear();
  for (uint32_t k = 0; k < array->Length(); ++k) {
    Nan::MaybeLocal<v8::Value> entry = Nan::Get(array, k);
    if (entry.IsEmpty()) return false;
    out.push_back(Nan::To<uint32_t>(entry.ToLocalChecked()).FromMaybe(0));
  }
  return true;
}

v8::Local<v8::Object> AdoptBuffer(uint8_t* data, size_t size) {
  return Nan::NewBuffer(reinterpret_cast<char*>(data),
                        static_cast<uint32_t>(size))
      .ToLocalChecked();
}

v8::Local<v8::Object> CopyToBuffer(const uint8_t* data, size_t size) {
  return Nan::CopyBuffer(reinterpret_cast<const char*>(data),
                         static_cast<uint32_t>(size))
      .ToLocalChecked();
}

}  // namespace pixmill

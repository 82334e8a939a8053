/*
 * Decodes a PNG buffer inside a script constructor and answers the instance's properties from the
 * libpng structures that stay alive behind it. New checks the input, creates the structures, hands
 * them to a PngImage wrapped in the instance, decodes, and moves the pixels into a Buffer stored
 * as `data`. The getters then query libpng on each access and cache nothing. Init ties the class
 * to one environment through a data object holding the constructor and a registry of live images;
 * an image is deleted either after its instance is collected or by ReleaseAll at teardown, and its
 * destructor needs the registry in both cases.
 */
#include "png_image.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "../module/binding.h"
#include "../module/members.h"
#include "../common/sizes.h"
#include "decoder.h"
#include "metadata.h"
#include "signature.h"

namespace pixmill {
namespace {

const char kInvalidBuffer[] = "Invalid PNG buffer.";
const char kTooLarge[] = "PNG image is too large to decode.";

// The keys under which the class's template data keeps the class function,
// so that a plain call constructs through the class of its own environment,
// and that environment's registry of live images.
v8::Local<v8::Private> ConstructorKey() {
  // ForApi looks the key up by name in the isolate, so Init and New get the same key from separate
  // calls. Private::New would give a different one each time, and the lookup in New would find
  // nothing. Private keys are also invisible to scripts.
  return v8::Private::ForApi(v8::Isolate::GetCurrent(),
                             Nan::New("pixmill:PngImage").ToLocalChecked());
}

v8::Local<v8::Private> RegistryKey() {
  return v8::Private::ForApi(v8::Isolate::GetCurrent(),
                             Nan::New("pixmill:PngImage:registry").ToLocalChecked());
}

// V8 12.5 and later install template accessors as native data properties,
// which an assignment without a setter would replace by a plain value. There
// the accessors get a setter that ignores the assignment, so that they stay
// read-only as they are on older runtimes, where no setter is given.
#if V8_MAJOR_VERSION > 12 || (V8_MAJOR_VERSION == 12 && V8_MINOR_VERSION >= 5)
NAN_SETTER(IgnoreAssignment) {}
const Nan::SetterCallback kAccessorSetter = IgnoreAssignment;
#else
const Nan::SetterCallback kAccessorSetter = nullptr;
#endif

// Owns what one decode allocates until the result takes it over.
struct DecodeOwner {
  PngReadState state;
  bool structsOwned = true;  // false once a PngImage holds them
  // Runs on every return from New, early or late, which is why the error paths there free nothing
  // themselves. The rows are always handled here; the structures only until a PngImage has taken
  // them.
  ~DecodeOwner() {
    FreeDecodedRows(state, false);
    if (structsOwned) DestroyReadStructs(&state.read, &state.info);
  }
};

}  // namespace

// Every PngImage of one environment, so that its cleanup hook can release
// those the collector never got to.
struct ImageRegistry {
  // Kept for the image destructor, which has to give back its reported memory.
  v8::Isolate* isolate;
  // The constructor adds an image and the destructor removes it, so no pointer here outlives its
  // image.
  std::unordered_set<PngImage*> live;
};

void InitPngImage(v8::Local<v8::Object> exports) { PngImage::Init(exports); }

// Takes over both structures; from here the destructor destroys them, and the caller must not.
PngImage::PngImage(png_structp read, png_infop info, ImageRegistry* registry)
    : readStruct(read), infoStruct(info), registry_(registry) {
  registry_->live.insert(this);
}

// Uses registry_, so the registry has to outlive each image registered in it.
PngImage::~PngImage() {
  registry_->live.erase(this);
  DestroyReadStructs(&readStruct, &infoStruct);
  // Zero means ReportMemory never ran, and there is nothing to take back.
  if (reported_ != 0) registry_->isolate->AdjustAmountOfExternalAllocatedMemory(-reported_);
}

// Must run at most once per image: it overwrites reported_ instead of adding to it, and the
// destructor returns only the last figure. For 100 by 50 pixels of 8-bit RGBA, rowBytes is 400,
// the rows take 401 * 50 = 20050 bytes, under the window's 32768, and the report is 8192 + 20050 +
// 2 * 448 = 29138.
void PngImage::ReportMemory() {
  // libpng keeps zlib's inflate state (about 7 KiB) and its window (at most
  // 32 KiB, and no larger than the image data needs), the read and info
  // structures, and two buffers of a row plus 48 bytes each.
  constexpr uint64_t kFixed = 8 * 1024;
  constexpr uint64_t kWindow = 32 * 1024;
  const uint64_t rowBytes = png_get_rowbytes(readStruct, infoStruct);
  const uint64_t height = png_get_image_height(readStruct, infoStruct);
  uint64_t rows;
  // The added 1 is the filter byte that precedes each row in the image data. If the product cannot
  // be formed, the image is far larger than the window, so the window's full size stands in.
  if (!MulSize(rowBytes + 1, height, &rows)) rows = kWindow;
  reported_ = static_cast<int64_t>(kFixed + std::min(rows, kWindow) + 2 * (rowBytes + 48));
  registry_->isolate->AdjustAmountOfExternalAllocatedMemory(reported_);
}

void PngImage::ReleaseAll(void* arg) {
  ImageRegistry* registry = static_cast<ImageRegistry*>(arg);
  // Iterates over a copy, because each delete erases the image from `live` and would invalidate an
  // iterator into it.
  const std::vector<PngImage*> left(registry->live.begin(), registry->live.end());
  for (PngImage* image : left) delete image;
  // Comes last, since the destructors above still use the registry.
  delete registry;
}

void PngImage::Init(v8::Local<v8::Object> exports) {
  Nan::HandleScope scope;
  // Passed to New as its callback data on each call. It is filled further down, once the
  // constructor function exists, and gives each environment its own class and registry without any
  // global state.
  v8::Local<v8::Object> data = Nan::New<v8::Object>();
  v8::Local<v8::FunctionTemplate> tpl = Nan::New<v8::FunctionTemplate>(New, data);
  v8::Local<v8::ObjectTemplate> instance = tpl->InstanceTemplate();
  tpl->SetClassName(Nan::New("__native_PngImage").ToLocalChecked());
  // Wrap stores the native pointer in slot 0, where FromHolder looks for it.
  instance->SetInternalFieldCount(2);

  struct Accessor {
    const char* name;
    Nan::GetterCallback getter;
  };
  const Accessor accessors[] = {
      {"bitDepth", GetBitDepth},
      {"channels", GetChannels},
      {"colorType", GetColorType},
      {"height", GetHeight},
      {"width", GetWidth},
      {"interlaceType", GetInterlaceType},
      {"rowBytes", GetRowBytes},
      {"offsetX", GetOffsetX},
      {"offsetY", GetOffsetY},
      {"pixelsPerMeterX", GetPixelsPerMeterX},
      {"pixelsPerMeterY", GetPixelsPerMeterY},
      {"time", GetTime},
      {"backgroundColor", GetBackgroundColor},
      {"palette", GetPalette},
      {"gamma", GetGamma},
  };
  // Installed before GetFunction, because a template should not change once functions or objects
  // have been made from it.
  for (const Accessor& accessor : accessors) {
    Nan::SetAccessor(instance, Nan::New(accessor.name).ToLocalChecked(),
                     accessor.getter, kAccessorSetter);
  }

  v8::Local<v8::Function> constructor = Nan::GetFunction(tpl).ToLocalChecked();
  data->SetPrivate(Nan::GetCurrentContext(), ConstructorKey(), constructor).Check();
  // Owned by the cleanup hook: ReleaseAll deletes it. The External stored below merely carries the
  // pointer and frees nothing when collected.
  ImageRegistry* registry = new ImageRegistry;
  registry->isolate = v8::Isolate::GetCurrent();
  node::AddEnvironmentCleanupHook(v8::Isolate::GetCurrent(), ReleaseAll, registry);
  data->SetPrivate(Nan::GetCurrentContext(), RegistryKey(), Nan::New<v8::External>(registry))
      .Check();
  Nan::Set(exports, Nan::New("__native_PngImage").ToLocalChecked(), constructor);
}

// Construct call: decode argument 0 into this instance. Plain call: construct
// through the class with the same arguments and return that instance.
NAN_METHOD(PngImage::New) {
  if (!info.IsConstructCall()) {
    v8::Local<v8::Value> stored;
    if (!info.Data().As<v8::Object>()
             ->GetPrivate(Nan::GetCurrentContext(), ConstructorKey())
             .ToLocal(&stored)) {
      return;
    }
    const int argc = info.Length();
    std::vector<v8::Local<v8::Value>> argv(argc);
    for (int i = 0; i < argc; ++i) argv[i] = info[i];
    v8::Local<v8::Object> instance;
    // If the constructor throws, the result is empty and the exception stays pending, so nothing
    // is returned here.
    if (Nan::NewInstance(stored.As<v8::Function>(), argc, argv.data())
            .ToLocal(&instance)) {
      info.GetReturnValue().Set(instance);
    }
    return;
  }

  ByteView input = ViewOf(info[0]);
  v8::Local<v8::Object> self = info.This();
  // Everything is checked before anything is allocated. The order matters: the signature is read
  // only from a valid view, and Wrap below needs an internal slot.
  if (!input.valid || !HasPngSignature(input.data, input.length) ||
      self->InternalFieldCount() < 1) {
    return Nan::ThrowTypeError(kInvalidBuffer);
  }

  // Declared before the structures are created, so its destructor covers each return that follows.
  DecodeOwner owner;
  switch (CreateReadStructs(owner.state)) {
    case DecodeStatus::kReadStructFailed:
      return Nan::ThrowTypeError("Could not create PNG read struct.");
    case DecodeStatus::kInfoStructFailed:
      return Nan::ThrowTypeError("Could not create PNG info struct.");
    default:
      break;
  }

  v8::Local<v8::Value> registry;
  if (!info.Data().As<v8::Object>()
           ->GetPrivate(Nan::GetCurrentContext(), RegistryKey())
           .ToLocal(&registry)) {
    return;
  }

  // From here the instance owns the structures; a failed decode leaves it
  // attached and unreachable, and the collector releases both.
  PngImage* image = new PngImage(owner.state.read, owner.state.info,
                                 static_cast<ImageRegistry*>(registry.As<v8::External>()->Value()));
  // Cleared as soon as the image exists. Otherwise the destructors of both owner and image would
  // destroy the same structures.
  owner.structsOwned = false;
  image->Wrap(self);

  const DecodeStatus status = ReadPng(owner.state, input.data, input.length);
  // Reported before the status is looked at, since an image whose decode failed also holds its
  // structures until it is collected.
  image->ReportMemory();
  switch (status) {
    case DecodeStatus::kOk:
      break;
    case DecodeStatus::kTooLarge:
      return Nan::ThrowTypeError(kTooLarge);
    default:
      return Nan::ThrowTypeError("Error decoding PNG buffer.");
  }

  // The Buffer owns the pixel block from here and frees it when collected.
  v8::Local<v8::Object> pixels = AdoptBuffer(owner.state.pixels, owner.state.size);
  // On success FreeDecodedRows runs twice on this state: here with true, after the Buffer has
  // taken the pixels, and again with false when owner goes out of scope. It must not come before
  // AdoptBuffer, which reads the pixel pointer and size from the state.
  FreeDecodedRows(owner.state, true);
  Nan::Set(self, Nan::New("data").ToLocalChecked(), pixels);
  info.GetReturnValue().Set(self);
}

// The accessors live on the instance template, so the holder is always an
// instance; an instance without a record reads as carrying no values.
PngImage* PngImage::FromHolder(v8::Local<v8::Object> holder) {
  if (holder->InternalFieldCount() < 1) return nullptr;
  void* wrapped = Nan::GetInternalFieldPointer(holder, 0);
  if (wrapped == nullptr) return nullptr;
  // Wrap stored an ObjectWrap pointer, so the void pointer goes back to that type first and only
  // then down to PngImage.
  return static_cast<PngImage*>(static_cast<Nan::ObjectWrap*>(wrapped));
}

// Declares the image pointer in the getter's own scope and leaves the property undefined when
// there is no record. It expands to two statements, so it cannot be the body of an if without
// braces.
#define PIXMILL_IMAGE_OR_RETURN(image)                  \
  PngImage* image = FromHolder(info.Holder());          \
  if (image == nullptr) return

NAN_GETTER(PngImage::GetBitDepth) {
  PIXMILL_IMAGE_OR_RETURN(image);
  info.GetReturnValue().Set(Nan::New<v8::Number>(
      png_get_bit_depth(image->readStruct, image->infoStruct)));
}

NAN_GETTER(PngImage::GetChannels) {
  PIXMILL_IMAGE_OR_RETURN(image);
  info.GetReturnValue().Set(Nan::New<v8::Number>(
      png_get_channels(image->readStruct, image->infoStruct)));
}

NAN_GETTER(PngImage::GetColorType) {
  PIXMILL_IMAGE_OR_RETURN(image);
  const char* name = ColorTypeName(png_get_color_type(image->readStruct, image->infoStruct));
  info.GetReturnValue().Set(Nan::New(name).ToLocalChecked());
}

NAN_GETTER(PngImage::GetHeight) {
  PIXMILL_IMAGE_OR_RETURN(image);
  double height = png_get_image_height(image->readStruct, image->infoStruct);
  // PNG forbids a zero height, so 0 can only mean that libpng has no header to answer from.
  // GetWidth applies the same rule.
  if (height == 0) return Nan::ThrowError("Unable to read height from PNG.");
  info.GetReturnValue().Set(Nan::New<v8::Number>(height));
}

NAN_GETTER(PngImage::GetWidth) {
  PIXMILL_IMAGE_OR_RETURN(image);
  double width = png_get_image_width(image->readStruct, image->infoStruct);
  if (width == 0) return Nan::ThrowError("Unable to read width from PNG.");
  info.GetReturnValue().Set(Nan::New<v8::Number>(width));
}

NAN_GETTER(PngImage::GetInterlaceType) {
  PIXMILL_IMAGE_OR_RETURN(image);
  const char* name = InterlaceName(png_get_interlace_type(image->readStruct, image->infoStruct));
  info.GetReturnValue().Set(Nan::New(name).ToLocalChecked());
}

NAN_GETTER(PngImage::GetRowBytes) {
  PIXMILL_IMAGE_OR_RETURN(image);
  // A double holds whole numbers exactly up to 2^53, far above any row size met here.
  info.GetReturnValue().Set(Nan::New<v8::Number>(static_cast<double>(
      png_get_rowbytes(image->readStruct, image->infoStruct))));
}

NAN_GETTER(PngImage::GetOffsetX) {
  PIXMILL_IMAGE_OR_RETURN(image);
  // The offset is signed and may be negative. libpng also answers 0 when there is no oFFs chunk or
  // its unit is not pixels, so scripts cannot tell these cases from a true 0.
  info.GetReturnValue().Set(Nan::New<v8::Number>(
      png_get_x_offset_pixels(image->readStruct, image->infoStruct)));
}

NAN_GETTER(PngImage::GetOffsetY) {
  PIXMILL_IMAGE_OR_RETURN(image);
  info.GetReturnValue().Set(Nan::New<v8::Number>(
      png_get_y_offset_pixels(image->readStruct, image->infoStruct)));
}

NAN_GETTER(PngImage::GetPixelsPerMeterX) {
  PIXMILL_IMAGE_OR_RETURN(image);
  // Gives 0 without a pHYs chunk, and also when the chunk states only an aspect ratio with no
  // unit. An image at 72 dpi reads as about 2835.
  info.GetReturnValue().Set(Nan::New<v8::Number>(
      png_get_x_pixels_per_meter(image->readStruct, image->infoStruct)));
}

NAN_GETTER(PngImage::GetPixelsPerMeterY) {
  PIXMILL_IMAGE_OR_RETURN(image);
  info.GetReturnValue().Set(Nan::New<v8::Number>(
      png_get_y_pixels_per_meter(image->readStruct, image->infoStruct)));
}

NAN_GETTER(PngImage::GetTime) {
  PIXMILL_IMAGE_OR_RETURN(image);
  png_timep time = nullptr;
  // Without a tIME chunk the property reads as undefined.
  if (!png_get_tIME(image->readStruct, image->infoStruct, &time) || time == nullptr) {
    return;
  }
  v8::Local<v8::Object> result = Nan::New<v8::Object>();
  Nan::Set(result, Nan::New("year").ToLocalChecked(), Nan::New<v8::Number>(time->year));
  // PNG counts months from 1, unlike a script Date, which counts from 0.
  Nan::Set(result, Nan::New("month").ToLocalChecked(), Nan::New<v8::Number>(time->month));
  Nan::Set(result, Nan::New("day").ToLocalChecked(), Nan::New<v8::Number>(time->day));
  Nan::Set(result, Nan::New("hour").ToLocalChecked(), Nan::New<v8::Number>(time->hour));
  Nan::Set(result, Nan::New("minute").ToLocalChecked(), Nan::New<v8::Number>(time->minute));
  Nan::Set(result, Nan::New("second").ToLocalChecked(), Nan::New<v8::Number>(time->second));
  info.GetReturnValue().Set(result);
}

NAN_GETTER(PngImage::GetBackgroundColor) {
  PIXMILL_IMAGE_OR_RETURN(image);
  png_color_16p color = nullptr;
  if (!png_get_bKGD(image->readStruct, image->infoStruct, &color) || color == nullptr) {
    return;
  }
  v8::Local<v8::Object> result = Nan::New<v8::Object>();
  // The colour type decides which fields of the bKGD value carry meaning, and only those are
  // shown. Samples are in the image's own bit depth: in a 1-bit gray image, a gray of 1 is white.
  switch (png_get_color_type(image->readStruct, image->infoStruct)) {
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      Nan::Set(result, Nan::New("gray").ToLocalChecked(), Nan::New<v8::Number>(color->gray));
      break;
    case PNG_COLOR_TYPE_RGB:
    case PNG_COLOR_TYPE_RGB_ALPHA:
      Nan::Set(result, Nan::New("red").ToLocalChecked(), Nan::New<v8::Number>(color->red));
      Nan::Set(result, Nan::New("green").ToLocalChecked(), Nan::New<v8::Number>(color->green));
      Nan::Set(result, Nan::New("blue").ToLocalChecked(), Nan::New<v8::Number>(color->blue));
      break;
    case PNG_COLOR_TYPE_PALETTE:
      Nan::Set(result, Nan::New("index").ToLocalChecked(), Nan::New<v8::Number>(color->index));
      break;
    default:
      break;
  }
  info.GetReturnValue().Set(result);
}

NAN_GETTER(PngImage::GetPalette) {
  PIXMILL_IMAGE_OR_RETURN(image);
  png_colorp palette = nullptr;
  int count = 0;
  // Tests for the chunk, not the colour type, since an RGB image may carry a suggested palette.
  if (!png_get_PLTE(image->readStruct, image->infoStruct, &palette, &count) ||
      palette == nullptr) {
    return;
  }
  // Sized by the entries in the file, not by the bit depth: 3 colours at 2 bits give a length of
  // 3, not 4. Each access builds a new array, so changes made by a script never reach libpng's
  // copy.
  v8::Local<v8::Array> result = Nan::New<v8::Array>(count);
  for (int i = 0; i < count; ++i) {
    v8::Local<v8::Object> entry = Nan::New<v8::Object>();
    Nan::Set(entry, Nan::New("red").ToLocalChecked(), Nan::New<v8::Number>(palette[i].red));
    Nan::Set(entry, Nan::New("green").ToLocalChecked(), Nan::New<v8::Number>(palette[i].green));
    Nan::Set(entry, Nan::New("blue").ToLocalChecked(), Nan::New<v8::Number>(palette[i].blue));
    Nan::Set(result, i, entry);
  }
  info.GetReturnValue().Set(result);
}

NAN_GETTER(PngImage::GetGamma) {
  PIXMILL_IMAGE_OR_RETURN(image);
  double gamma = 0;
  // The value is the file's own encoding gamma: a stored 45455 reads as 0.45455. Without a gAMA
  // chunk the property is undefined, not 0.
  if (!png_get_gAMA(image->readStruct, image->infoStruct, &gamma)) return;
  info.GetReturnValue().Set(Nan::New<v8::Number>(gamma));
}

}  // namespace pixmill

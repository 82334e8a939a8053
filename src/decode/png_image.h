// The script class __native_PngImage: construction decodes a PNG buffer, and
// the instance answers fifteen read-only accessors from libpng's structures.
#ifndef PIXMILL_DECODE_PNG_IMAGE_H_
#define PIXMILL_DECODE_PNG_IMAGE_H_

#include <nan.h>
#include <png.h>

namespace pixmill {

struct ImageRegistry;

// The native object behind one instance. It owns the libpng read and info
// structures of its decode and is deleted by nan's weak callback when the
// instance is collected; it never owns the decoded pixels, which belong to
// the instance's `data` Buffer and may outlive it.
class PngImage : public Nan::ObjectWrap {
 public:
  static void Init(v8::Local<v8::Object> exports);

 private:
  PngImage(png_structp read, png_infop info, ImageRegistry* registry);
  ~PngImage() override;

  // Environment cleanup hook: deletes the images still alive when their
  // environment (a worker thread, say) is torn down, since the collector
  // never runs their weak callbacks then.
  static void ReleaseAll(void* registry);

  static NAN_METHOD(New);
  static PngImage* FromHolder(v8::Local<v8::Object> holder);

  static NAN_GETTER(GetBitDepth);
  static NAN_GETTER(GetChannels);
  static NAN_GETTER(GetColorType);
  static NAN_GETTER(GetHeight);
  static NAN_GETTER(GetWidth);
  static NAN_GETTER(GetInterlaceType);
  static NAN_GETTER(GetRowBytes);
  static NAN_GETTER(GetOffsetX);
  static NAN_GETTER(GetOffsetY);
  static NAN_GETTER(GetPixelsPerMeterX);
  static NAN_GETTER(GetPixelsPerMeterY);
  static NAN_GETTER(GetTime);
  static NAN_GETTER(GetBackgroundColor);
  static NAN_GETTER(GetPalette);
  static NAN_GETTER(GetGamma);

  // Tells the collector how much memory libpng's structures hold for this
  // image (its inflate window and two row buffers), so that many live images
  // are collected in time; the destructor takes it back.
  void ReportMemory();

  png_structp readStruct;
  png_infop infoStruct;
  ImageRegistry* registry_;  // the live images of this image's environment
  int64_t reported_ = 0;     // bytes announced to the collector
};

}  // namespace pixmill

#endif  // PIXMILL_DECODE_PNG_IMAGE_H_

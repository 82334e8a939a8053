// Times the addon's own cores (the decoder's libpng calls and EncodePng)
// inside Node, with libpng bound to the same zlib as the addon, so that the
// benchmark can tell what the binding adds.
#include <nan.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "../../src/decode/decoder.h"
#include "../../src/encode/encoder.h"
#include "../../src/decode/fast/inflate.h"
#include "../../src/decode/fast/unfilter.h"
#include "../../src/encode/strips.h"

#include <libdeflate.h>

namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <typename F>
double TimeRuns(uint32_t runs, F&& body) {
  std::vector<double> ms;
  for (uint32_t i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    body();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return Median(ms);
}

// decodeCore(buffer, runs): median milliseconds of the decoder core.
NAN_METHOD(DecodeCore) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(node::Buffer::Data(info[0]));
  const size_t length = node::Buffer::Length(info[0]);
  const uint32_t runs = Nan::To<uint32_t>(info[1]).FromMaybe(1);
  bool ok = true;
  double ms = TimeRuns(runs, [&] {
    pixmill::PngReadState state;
    if (pixmill::CreateReadStructs(state) != pixmill::DecodeStatus::kOk) { ok = false; return; }
    if (pixmill::ReadPng(state, bytes, length) != pixmill::DecodeStatus::kOk) ok = false;
    pixmill::FreeDecodedRows(state, false);
    pixmill::DestroyReadStructs(&state.read, &state.info);
  });
  if (!ok) return Nan::ThrowError("decode failed");
  info.GetReturnValue().Set(ms);
}

// encodeCore(pixels, width, height, alpha, level, inputFormat, runs).
NAN_METHOD(EncodeCore) {
  const uint8_t* pixels = reinterpret_cast<const uint8_t*>(node::Buffer::Data(info[0]));
  const size_t length = node::Buffer::Length(info[0]);
  const uint32_t width = Nan::To<uint32_t>(info[1]).FromJust();
  const uint32_t height = Nan::To<uint32_t>(info[2]).FromJust();
  const bool alpha = Nan::To<bool>(info[3]).FromJust();
  const int32_t level = Nan::To<int32_t>(info[4]).FromJust();
  const int32_t format = Nan::To<int32_t>(info[5]).FromJust();
  const uint32_t runs = Nan::To<uint32_t>(info[6]).FromMaybe(1);
  const char* failure = nullptr;
  double ms = TimeRuns(runs, [&] {
    try {
      pixmill::EncodePng(pixels, length, width, height, alpha, level, format);
    } catch (const char* message) {
      failure = message;
    }
  });
  if (failure) return Nan::ThrowError(failure);
  info.GetReturnValue().Set(ms);
}

// inflateLibdeflate(zlibStream, outputBytes, runs): median milliseconds of
// libdeflate's zlib inflate of the whole stream into a block allocated
// (fresh, like a decode's result) each run; the fast decoder's limit.
NAN_METHOD(InflateLibdeflate) {
  const uint8_t* in = reinterpret_cast<const uint8_t*>(node::Buffer::Data(info[0]));
  const size_t length = node::Buffer::Length(info[0]);
  const size_t out = static_cast<size_t>(Nan::To<double>(info[1]).FromJust());
  const uint32_t runs = Nan::To<uint32_t>(info[2]).FromMaybe(1);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  bool ok = true;
  double ms = TimeRuns(runs, [&] {
    std::vector<uint8_t> buffer(out);
    size_t produced = 0;
    if (libdeflate_zlib_decompress(d, in, length, buffer.data(), out, &produced) != LIBDEFLATE_SUCCESS) ok = false;
  });
  libdeflate_free_decompressor(d);
  if (!ok) return Nan::ThrowError("inflate failed");
  info.GetReturnValue().Set(ms);
}

// fastProfile(png, runs): the fast path's parts on one file, median
// milliseconds each, into blocks written once before (no page faults):
// { inflate, libdeflate, unfilter, adler32, crc32, level } where inflate is
// the fast path's own, libdeflate libdeflate_zlib_decompress of the same
// bytes, unfilter the rows unfiltered in place (less the copy that restores
// them each run), adler32 the check of the rows and crc32 that of the file.
NAN_METHOD(FastProfile) {
  const uint8_t* png = reinterpret_cast<const uint8_t*>(node::Buffer::Data(info[0]));
  const size_t length = node::Buffer::Length(info[0]);
  const uint32_t runs = Nan::To<uint32_t>(info[1]).FromMaybe(1);
  auto be32 = [](const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; };
  if (length < 33) return Nan::ThrowError("not a PNG");
  const uint32_t width = be32(png + 16), height = be32(png + 20);
  const unsigned depth = png[24], type = png[25];
  const unsigned channels = type == 2 ? 3 : type == 6 ? 4 : type == 4 ? 2 : 1;
  const unsigned bpp = channels * depth / 8;
  if (bpp == 0 || png[28] != 0) return Nan::ThrowError("8- or 16-bit, not interlaced");
  std::vector<uint8_t> z;
  for (size_t o = 8; o + 12 <= length;) {
    const uint32_t n = be32(png + o);
    if (n > length - o - 12) break;
    if (std::memcmp(png + o + 4, "IDAT", 4) == 0) z.insert(z.end(), png + o + 8, png + o + 8 + n);
    o += 12 + size_t(n);
  }
  const size_t rowBytes = size_t(width) * bpp, filtered = (rowBytes + 1) * height;
  std::vector<uint8_t> out(filtered + 64, 1), work(filtered + 64, 1);
  pixmill::fast::InflateTables* tables = pixmill::fast::NewInflateTables();
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  bool ok = pixmill::fast::InflateZlib(tables, z.data(), z.size(), out.data(), filtered);
  const double inflate = TimeRuns(runs, [&] { ok = pixmill::fast::InflateZlib(tables, z.data(), z.size(), work.data(), filtered) && ok; });
  size_t produced = 0;
  const double reference = TimeRuns(runs, [&] {
    ok = libdeflate_zlib_decompress(d, z.data(), z.size(), work.data(), filtered, &produced) == LIBDEFLATE_SUCCESS && ok;
  });
  const pixmill::fast::UnfilterSet& set = pixmill::fast::Unfilters();
  const double copy = TimeRuns(runs, [&] { std::memcpy(work.data(), out.data(), filtered); });
  const double unfilter = TimeRuns(runs, [&] {
    std::memcpy(work.data(), out.data(), filtered);
    // As the fast path goes: rows of one filter type two at a time where the
    // level has a routine for it.
    const uint8_t* prev = nullptr;
    for (uint32_t r = 0; r < height;) {
      uint8_t* row = work.data() + size_t(r) * (rowBytes + 1) + 1;
      if (r + 1 < height && pixmill::fast::PairsRows(set, row[-1], row[rowBytes], prev)) {
        pixmill::fast::UnfilterPair(set, row[-1], row, row + rowBytes + 1, prev, rowBytes, bpp);
        prev = row + rowBytes + 1;
        r += 2;
        continue;
      }
      pixmill::fast::UnfilterRow(set, row[-1], row, prev, rowBytes, bpp);
      prev = row;
      ++r;
    }
  });
  volatile uint32_t sink = 0;
  const double adler = TimeRuns(runs, [&] { sink = sink + libdeflate_adler32(1, out.data(), filtered); });
  const double crc = TimeRuns(runs, [&] { sink = sink + libdeflate_crc32(0, png, length); });
  libdeflate_free_decompressor(d);
  pixmill::fast::FreeInflateTables(tables);
  if (!ok) return Nan::ThrowError("inflate failed");
  v8::Local<v8::Object> result = Nan::New<v8::Object>();
  Nan::Set(result, Nan::New("inflate").ToLocalChecked(), Nan::New(inflate));
  Nan::Set(result, Nan::New("libdeflate").ToLocalChecked(), Nan::New(reference));
  Nan::Set(result, Nan::New("unfilter").ToLocalChecked(), Nan::New(unfilter > copy ? unfilter - copy : 0));
  Nan::Set(result, Nan::New("adler32").ToLocalChecked(), Nan::New(adler));
  Nan::Set(result, Nan::New("crc32").ToLocalChecked(), Nan::New(crc));
  Nan::Set(result, Nan::New("level").ToLocalChecked(), Nan::New(set.level).ToLocalChecked());
  info.GetReturnValue().Set(result);
}

// deflateAlone(pixels, width, height, channels, level, runs): median
// milliseconds of the deflater alone that encode's route takes for these
// 8-bit pixels at `level` (null for the default), writing into a block
// allocated once: the rows filtered beforehand, no PNG around it. Returns
// [ms, deflater name, library level, stream bytes].
NAN_METHOD(DeflateAlone) {
  const uint8_t* pixels = reinterpret_cast<const uint8_t*>(node::Buffer::Data(info[0]));
  const size_t length = node::Buffer::Length(info[0]);
  pixmill::EncodePlan plan;
  plan.width = Nan::To<uint32_t>(info[1]).FromJust();
  plan.height = Nan::To<uint32_t>(info[2]).FromJust();
  const uint32_t channels = Nan::To<uint32_t>(info[3]).FromJust();
  plan.colorType = channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY;
  plan.level = info[4]->IsNumber() ? Nan::To<int32_t>(info[4]).FromJust() : 6;
  plan.deflater = -1;
  const uint32_t runs = Nan::To<uint32_t>(info[5]).FromMaybe(1);
  const pixmill::DeflateRoute route = pixmill::RouteFor(plan, 1, pixels, length);
  std::vector<uint8_t> filtered;
  if (!pixmill::FilterRowsWith(pixmill::Filters(), plan, pixels, 0, plan.height, &filtered)) return Nan::ThrowError("filter failed");
  const size_t row = pixmill::InputRowBytes(plan) + 1;
  std::vector<uint8_t> stream;
  size_t produced = 0;
  bool ok = true;
  double ms;
  if (route.deflater->wholeInto != nullptr) {
    stream.resize(route.deflater->bound(route.level, filtered.size()));
    ms = TimeRuns(runs, [&] {
      produced = route.deflater->wholeInto(route.level, row, filtered.data(), filtered.size(), stream.data(), stream.size());
      ok = ok && produced > 0;
    });
  } else {
    ms = TimeRuns(runs, [&] {
      stream.clear();
      ok = ok && route.deflater->whole(route.level, -1, row, filtered.data(), filtered.size(), &stream);
      produced = stream.size();
    });
  }
  if (!ok) return Nan::ThrowError("deflate failed");
  v8::Local<v8::Array> result = Nan::New<v8::Array>(4);
  Nan::Set(result, 0, Nan::New(ms));
  Nan::Set(result, 1, Nan::New(route.deflater->name).ToLocalChecked());
  Nan::Set(result, 2, Nan::New(route.level));
  Nan::Set(result, 3, Nan::New(double(produced)));
  info.GetReturnValue().Set(result);
}

NAN_MODULE_INIT(Init) {
  Nan::SetMethod(target, "deflateAlone", DeflateAlone);
  Nan::SetMethod(target, "decodeCore", DecodeCore);
  Nan::SetMethod(target, "encodeCore", EncodeCore);
  Nan::SetMethod(target, "inflateLibdeflate", InflateLibdeflate);
  Nan::SetMethod(target, "fastProfile", FastProfile);
}

}  // namespace

NODE_MODULE(pixmill_bench_core, Init)

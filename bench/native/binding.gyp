{
  "targets": [
    {
      "target_name": "bench_core",
      "sources": [
        "bench_core.cc",
        "../../src/decode/decoder.cc",
        "../../src/decode/libpng_sessions.cc",
        "../../src/decode/image_data.cc",
        "../../src/decode/formats.cc",
        "../../src/decode/metadata.cc",
        "../../src/decode/fast/idat.cc",
        "../../src/decode/fast/inflate.cc",
        "../../src/decode/fast/inflate_tables.cc",
        "../../src/decode/fast/unfilter.cc",
        "../../src/decode/fast/unfilter_x86.cc",
        "../../src/decode/fast/fast_decode.cc",
        "../../src/encode/encoder.cc",
        "../../src/encode/filter.cc",
        "../../src/encode/filter_x86.cc",
        "../../src/encode/deflate_zlib.cc",
        "../../src/encode/deflate_libdeflate.cc",
        "../../src/encode/deflate_isal.cc",
        "../../src/encode/deflate_rows.cc",
        "../../src/encode/deflate_rows_x86.cc",
        "../../src/encode/deflate_levels.cc",
        "../../src/encode/strips.cc",
        "../../src/common/result_blocks.cc"
      ],
      "include_dirs": [
        "<!(node -p \"require('path').dirname(require.resolve('nan/nan.h', { paths: ['../..'] }))\")"
      ],
      "cflags!": ["-fno-exceptions"],
      "cflags_cc!": ["-fno-exceptions"],
      "cflags": ["<!@(pkg-config --cflags libpng16)", "-fexceptions"],
      "cflags_cc": ["-fexceptions"],
      "libraries": ["<!@(pkg-config --libs libpng16)", "-ldeflate", "<!@(pkg-config --libs libisal)"]
    }
  ]
}

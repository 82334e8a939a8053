{
  "variables": {
    "pixmill_sanitize%": "0",
    "pixmill_static%": "0"
  },
  "target_defaults": {
    "include_dirs": [
      "<!(node -p \"require('path').dirname(require.resolve('nan/nan.h'))\")"
    ],
    "cflags!": ["-fno-exceptions"],
    "cflags_cc!": ["-fno-exceptions"],
    "cflags": [
      "<!@(pkg-config --cflags libpng16)",
      "-fPIC",
      "-fexceptions",
      "-fvisibility=hidden",
      "-Wall",
      "-Wextra",
      "-Werror"
    ],
    "cflags_cc": [
      "-fexceptions",
      "-fvisibility-inlines-hidden"
    ],
    "conditions": [
      ["pixmill_sanitize==1", {
        "cflags": ["-fsanitize=address,undefined", "-fno-sanitize-recover=undefined", "-fno-omit-frame-pointer", "-g"],
        "ldflags": ["-fsanitize=address,undefined"]
      }]
    ]
  },
  # The seven-member module is linked with -z nodelete: a worker's result
  # Buffers are freed, by a deleter of its code (src/module/binding.cc), after
  # Node has unloaded the worker's addons; it must stay mapped until then. The
  # Node-API module needs none: the runtime runs its Buffers' finalisers
  # before it unloads it.
  "targets": [
    {
      "target_name": "pixmill_core",
      "type": "static_library",
      "sources": [
        "src/common/result_blocks.cc",
        "src/common/fiber.cc",
        "src/decode/signature.cc",
        "src/decode/decoder.cc",
        "src/decode/libpng_sessions.cc",
        "src/decode/image_data.cc",
        "src/decode/formats.cc",
        "src/decode/metadata.cc",
        "src/decode/frames.cc",
        "src/decode/frames_table.cc",
        "src/decode/frames_compose.cc",
        "src/decode/chunks.cc",
        "src/decode/fast/idat.cc",
        "src/decode/fast/inflate.cc",
        "src/decode/fast/inflate_tables.cc",
        "src/decode/fast/unfilter.cc",
        "src/decode/fast/unfilter_x86.cc",
        "src/decode/fast/unfilter_arm.cc",
        "src/decode/fast/fast_decode.cc",
        "src/decode/stream_decoder.cc",
        "src/decode/stream_read.cc",
        "src/decode/fast/stream_fast.cc",
        "src/encode/encoder.cc",
        "src/encode/filter.cc",
        "src/encode/filter_x86.cc",
        "src/encode/filter_arm.cc",
        "src/encode/deflate_zlib.cc",
        "src/encode/deflate_libdeflate.cc",
        "src/encode/deflate_isal.cc",
        "src/encode/deflate_rows.cc",
        "src/encode/deflate_rows_x86.cc",
        "src/encode/deflate_levels.cc",
        "src/encode/strips.cc",
        "src/encode/stream_encoder.cc",
        "src/ops/pixels.cc",
        "src/ops/scale.cc",
        "src/ops/scale_x86.cc",
        "src/ops/scale_arm.cc",
        "src/ops/scale_bands.cc",
        "src/ops/transform.cc",
        "src/ops/composite.cc",
        "src/ops/quantize.cc",
        "src/encode/frames_encode.cc",
        "src/encode/deflate_zopfli.cc",
        "src/encode/optimize.cc"
      ],
      "cflags": ["-ffp-contract=off"]
    },
    {
      "target_name": "pixmill",
      "dependencies": ["pixmill_core"],
      "sources": [
        "src/module/addon.cc",
        "src/module/binding.cc",
        "src/decode/is_png.cc",
        "src/decode/png_image.cc",
        "src/encode/encode_sync.cc",
        "src/encode/encode_async.cc",
        "src/ops/op_args.cc",
        "src/ops/resize.cc",
        "src/ops/copy.cc",
        "src/ops/fill.cc"
      ],
      "ldflags": [
        "-Wl,--version-script=<(module_root_dir)/src/module/exports.map",
        "-Wl,-z,nodelete"
      ],
      "conditions": [
        ["pixmill_static==1", {
          "sources": ["src/common/static_stderr.cc"],
          "libraries": [
            "<!(node scripts/static-lib.js libpng16)",
            "<!(node scripts/static-lib.js libdeflate)"
          ],
          "ldflags": ["-Wl,--exclude-libs,ALL"]
        }, {
          "libraries": ["<!@(pkg-config --libs libpng16)", "-ldeflate"]
        }]
      ]
    },
    {
      "target_name": "pixmill_extra",
      "dependencies": ["pixmill_core"],
      "defines": ["NAPI_VERSION=8"],
      "sources": [
        "src/module/extra.cc",
        "src/module/napi_binding.cc",
        "src/common/thread_pool.cc",
        "src/ops/pixels_extra.cc",
        "src/decode/decode_result.cc",
        "src/decode/decode_extra.cc",
        "src/decode/stream_decode_extra.cc",
        "src/encode/encode_extra.cc",
        "src/encode/plan_args.cc",
        "src/encode/stream_encode_extra.cc",
        "src/ops/ops_extra.cc",
        "src/ops/transform_extra.cc",
        "src/decode/stream_fast_extra.cc",
        "src/decode/frames_extra.cc",
        "src/decode/extras_result.cc",
        "src/encode/frames_encode_extra.cc",
        "src/encode/optimize_extra.cc"
      ],
      "ldflags": [
        "-Wl,--version-script=<(module_root_dir)/src/module/exports_napi.map"
      ],
      "conditions": [
        ["pixmill_static==1", {
          "sources": ["src/common/static_stderr.cc"],
          "libraries": [
            "<!(node scripts/static-lib.js libpng16)",
            "<!(node scripts/static-lib.js libdeflate)",
            "<!@(node scripts/static-lib.js libisal)",
            "<!(node scripts/static-lib.js libzopfli)",
            # zlib: under Node.js its own, which the executable exports and
            # the loader finds first; Bun and Deno export none, and the
            # system's libz.so.1 serves there.
            "-lz"
          ],
          "ldflags": ["-Wl,--exclude-libs,ALL", "-Wl,-rpath,'$$ORIGIN'"]
        }, {
          "libraries": ["<!@(pkg-config --libs libpng16)", "-ldeflate", "<!@(pkg-config --libs libisal)", "-lzopfli"]
        }]
      ]
    }
  ]
}

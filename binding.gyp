{
  "variables": {
    "pixmill_sanitize%": "0"
  },
  "targets": [
    {
      "target_name": "pixmill",
      "sources": [
        "src/module/addon.cc",
        "src/module/binding.cc",
        "src/decode/signature.cc",
        "src/decode/is_png.cc",
        "src/decode/decoder.cc",
        "src/decode/png_image.cc",
        "src/encode/encoder.cc",
        "src/encode/encode_sync.cc",
        "src/encode/encode_async.cc",
        "src/ops/pixels.cc",
        "src/ops/op_args.cc",
        "src/ops/resize.cc",
        "src/ops/copy.cc",
        "src/ops/fill.cc"
      ],
      "include_dirs": [
        "<!(node -p \"require('path').dirname(require.resolve('nan/nan.h'))\")"
      ],
      "cflags!": ["-fno-exceptions"],
      "cflags_cc!": ["-fno-exceptions"],
      "cflags": [
        "<!@(pkg-config --cflags libpng16)",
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
      "ldflags": [
        "-Wl,--version-script=<(module_root_dir)/src/module/exports.map"
      ],
      "libraries": ["<!@(pkg-config --libs libpng16)"],
      "conditions": [
        ["pixmill_sanitize==1", {
          "cflags": ["-fsanitize=address,undefined", "-fno-sanitize-recover=undefined", "-fno-omit-frame-pointer", "-g"],
          "ldflags": ["-fsanitize=address,undefined"]
        }]
      ]
    }
  ]
}

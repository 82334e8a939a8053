/* Inflates one zlib stream (the file named first) with libdeflate and with
 * ISA-L's igzip, for the tests: writes libdeflate's output, then igzip's, to
 * standard output (each the expected size, the second argument), and exits
 * with 1 when libdeflate refuses the stream, 2 when igzip does. */
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc != 3) return 9;
  FILE* f = fopen(argv[1], "rb");
  if (f == NULL) return 9;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  unsigned char* in = malloc(n > 0 ? n : 1);
  if (in == NULL || fread(in, 1, n, f) != (size_t)n) return 9;
  fclose(f);
  size_t size = strtoul(argv[2], NULL, 10);
  unsigned char* out = malloc(size + 1);
  size_t got = 0;
  struct libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  if (libdeflate_zlib_decompress(d, in, n, out, size, &got) != LIBDEFLATE_SUCCESS || got != size) return 1;
  fwrite(out, 1, size, stdout);
  struct inflate_state s;
  isal_inflate_init(&s);
  s.crc_flag = ISAL_ZLIB;
  s.next_in = in;
  s.avail_in = (uint32_t)n;
  s.next_out = out;
  s.avail_out = (uint32_t)size + 1;
  if (isal_inflate(&s) != ISAL_DECOMP_OK || s.block_state != ISAL_BLOCK_FINISH || s.total_out != size) return 2;
  fwrite(out, 1, size, stdout);
  return 0;
}

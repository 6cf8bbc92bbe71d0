/* Preloaded into sgitool by the tests: the compressor that the variable
 * SGITOOL_TEST_FAIL_COMPRESSOR numbers (0 the first made) fails to start,
 * as it would out of memory; every other is zlib's own. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <zlib.h>

typedef int (*Init2)(z_streamp, int, int, int, int, int, const char*, int);

int deflateInit2_(z_streamp stream, int level, int method, int windowBits, int memLevel,
                  int strategy, const char* version, int streamSize) {
  static atomic_int made;
  const int number = atomic_fetch_add(&made, 1);
  const char* failing = getenv("SGITOOL_TEST_FAIL_COMPRESSOR");
  if (failing != NULL && atoi(failing) == number) return Z_MEM_ERROR;
  Init2 real = (Init2)dlsym(RTLD_NEXT, "deflateInit2_");
  if (real == NULL) return Z_MEM_ERROR;
  return real(stream, level, method, windowBits, memLevel, strategy, version, streamSize);
}

// Internals of the SGI module, for the unit tests, fuzzers and benchmarks that
// link it directly. Nothing here is exported from the module. The format and
// the row work are the codec core's (sgi_core.h).
#ifndef SGI_CODEC_INTERNAL_H
#define SGI_CODEC_INTERNAL_H

#include <cstdint>

#include "filter.h"
#include "sgi_core.h"

namespace sgi {

// The 512-byte file header as it stands in the file.
struct SgiHeader {
  uint8_t bytes[kHeaderSize];
};

// FLT_SUCCESS when the header is acceptable (CheckHeader finds no format
// error), FLT_ERR_BAD_FORMAT otherwise.
int32_t ValidateSgiHeader(const SgiHeader* header);

// starttab and lengthtab of a run-length file, entries big-endian as in the file.
struct RleTables {
  uint8_t* starttab;
  uint8_t* lengthtab;
};

int32_t AllocRleTables(RleTables* tables, uint32_t size);
void FreeRleTables(RleTables* tables);

}  // namespace sgi

extern "C" {
int32_t fltInfo(InfoRequest* request);
int32_t fltLoad(LoadRequest* request);
int32_t fltSave(SaveRequest* request);
// Exported under the name "_ORCA_Load@0".
int32_t FLT_STDCALL ORCA_Load(void);
}

#endif

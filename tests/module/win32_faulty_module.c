/* Stand-in modules whose export tables are wrong on purpose: the export
 * check must reject them. Nothing here is ever loaded. */
#include <stdint.h>

int32_t fltInfo(void* request) { return request != 0; }
int32_t fltLoad(void* request) { return request != 0; }
int32_t fltSave(void* request) { return request != 0; }
#if defined(_WIN64)
int32_t ORCA_Load(void) { return 1; }
#else
int32_t __stdcall ORCA_Load(void) { return 1; }
#endif
int32_t fltExtra(void) { return 0; }

/* A module with fltInfo alone, to check that the tool refuses a module that
 * lacks an export. */
#include "filter.h"

__attribute__((visibility("default"))) int32_t fltInfo(InfoRequest* request) {
  (void)request;
  return FLT_ERR_BAD_FORMAT;
}

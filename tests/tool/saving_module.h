/* The exports shared by the test modules that only save: they know no
 * format, so every probe and load fails, and the load notification, which the
 * tool requires and calls once, succeeds. Each module is a library of its
 * own, so the definitions stand in this header. */
#ifndef SGITOOL_TEST_SAVING_MODULE_H
#define SGITOOL_TEST_SAVING_MODULE_H

#include "filter.h"

#define EXPORT __attribute__((visibility("default")))

EXPORT int32_t fltInfo(InfoRequest* request) {
  (void)request;
  return FLT_ERR_BAD_FORMAT;
}

EXPORT int32_t fltLoad(LoadRequest* request) {
  (void)request;
  return FLT_ERR_BAD_FORMAT;
}

/* Exported as "_ORCA_Load@0" through the linker. */
EXPORT int32_t ORCA_Load(void) { return 1; }

#endif

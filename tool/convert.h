// The output formats of sgitool convert, taken from OUT's name.
#ifndef SGITOOL_CONVERT_H
#define SGITOOL_CONVERT_H

#include <string>

#include "formats.h"

#endif

#include "commands.h"

#include <cstdio>

namespace sgitool {

void Fail(const std::string& file, const std::string& reason) {
  fprintf(stderr, "sgitool: %s: %s\n", file.c_str(), reason.c_str());
}

}  // namespace sgitool

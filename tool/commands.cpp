#include "commands.h"

#include <cstdio>

#include "progress.h"
#include "text.h"

namespace sgitool {

void Fail(const std::string& file, const std::string& reason) {
  const StderrMessage message;
  fprintf(stderr, "sgitool: %s: %s\n", FileLabel(file).c_str(), reason.c_str());
}

void Note(const std::string& file, const std::string& note) {
  const StderrMessage message;
  fprintf(stderr, "sgitool: %s: %s\n", FileLabel(file).c_str(), note.c_str());
}

void FailOutput(const std::string& file, const std::string& reason) {
  const StderrMessage message;
  fprintf(stderr, "sgitool: %s: %s\n", OutputLabel(file).c_str(), reason.c_str());
}

}  // namespace sgitool

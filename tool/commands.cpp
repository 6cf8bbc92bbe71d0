#include "commands.h"

#include <cstdio>

#include "progress.h"
#include "text.h"

namespace sgitool {

void Say(const std::string& text) {
  const StderrMessage message;
  fprintf(stderr, "sgitool: %s\n", text.c_str());
}

void Fail(const std::string& file, const std::string& reason) {
  Say(FileLabel(file) + ": " + reason);
}

void Note(const std::string& file, const std::string& note) { Say(FileLabel(file) + ": " + note); }

void FailOutput(const std::string& file, const std::string& reason) {
  Say(OutputLabel(file) + ": " + reason);
}

}  // namespace sgitool

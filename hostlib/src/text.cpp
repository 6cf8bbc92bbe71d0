// Messages: the name of the file quoted as sgitool quotes it, the reason,
// and the system's words for an errno value.
#include <cstring>
#include <utility>

#include "internal.h"

namespace ofsgiu {

namespace {

// Copies at most `room` - 1 bytes of `text` and a zero, cut where no UTF-8
// sequence is split.
void CopyCut(const std::string& input, char* out, size_t room) {
  // One line, whatever a system's words hold.
  std::string text = input;
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  const size_t n = hostsupport::Utf8CutLength(text, room - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace

bool Fail(Failure* failure, int code, std::string reason, int systemError) {
  failure->code = code;
  failure->systemError = systemError;
  failure->reason = std::move(reason);
  return false;
}

std::string SystemReason(int error) {
  // The C library's words, kept per thread where it keeps any.
  const char* words = std::strerror(error);
  return words != nullptr ? words : "error " + std::to_string(error);
}

std::string WithReason(const char* what, int error) {
  return error > 0 ? std::string(what) + ": " + SystemReason(error) : std::string(what);
}

int Report(ofsgiu_error* error, const std::string& label, const Failure& failure) {
  if (error == nullptr) return failure.code;
  *error = ofsgiu_error{};
  error->code = failure.code;
  if (failure.code == OFSGIU_OK) return OFSGIU_OK;
  error->system_error = failure.systemError;
  if (label.empty()) {
    CopyCut(failure.reason, error->message, sizeof error->message);
    return failure.code;
  }
  // A name too long for the line is shortened, so that the reason fits.
  std::string name = label;
  const size_t room = sizeof error->message - 1;
  const size_t reason = failure.reason.size() < room / 2 ? failure.reason.size() : room / 2;
  if (name.size() + 2 + reason > room) {
    name = name.substr(0, hostsupport::Utf8CutLength(name, room - 2 - reason - 4)) + "...\"";
  }
  CopyCut(name + ": " + failure.reason, error->message, sizeof error->message);
  error->reason_offset = static_cast<uint32_t>(name.size() + 2);
  return failure.code;
}

}  // namespace ofsgiu

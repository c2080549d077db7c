#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/shared/core/log.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/secrets/forms.h"
#include "internal/shared/secrets/secrets.h"

namespace secrets {
namespace {

using Values = std::vector<std::string>;

// The held values; replaced whole on each Hold, so a Mask reads a snapshot
// without holding the lock while it masks.
struct Held {
  std::mutex mu;
  std::shared_ptr<const Values> values = std::make_shared<const Values>();
};

Held& held() {
  static auto* h = new Held;
  return *h;
}

std::shared_ptr<const Values> HeldValues() {
  Held& h = held();
  std::lock_guard lock(h.mu);
  return h.values;
}

// A log line is diagnostics: a value after "token:" in it may go too.
std::string MaskLogLine(std::string_view line) { return MaskOutput(line); }

// Every program that links the masker masks its log lines.
[[maybe_unused]] const bool kLogLinesMasked = (core::SetLogFilter(&MaskLogLine), true);

}  // namespace

void Hold(std::string_view value) {
  std::string_view v = core::TrimSpace(value);
  if (v.size() < kAnywhereValueLen || v == kMask) return;
  Held& h = held();
  std::lock_guard lock(h.mu);
  if (std::ranges::find(*h.values, v) != h.values->end()) return;
  auto next = std::make_shared<Values>(*h.values);
  next->emplace_back(v);
  if (next->size() > kMaxHeld) next->erase(next->begin());
  h.values = std::move(next);
}

std::string Mask(std::string_view text, std::span<const std::string> values, Options opts) {
  // Values first: a form then sees the mask where a value stood and leaves
  // it as it is.
  std::shared_ptr<const Values> kept = HeldValues();
  if (kept->empty()) return internal::MaskForms(MaskValues(text, values, opts.mask), opts);
  Values all(values.begin(), values.end());
  all.insert(all.end(), kept->begin(), kept->end());
  return internal::MaskForms(MaskValues(text, all, opts.mask), opts);
}

std::string MaskOutput(std::string_view text, std::span<const std::string> values) {
  return Mask(text, values, {.named_values = true});
}

std::vector<std::string> Find(std::string_view text, Options opts) {
  return internal::FindForms(text, opts);
}

}  // namespace secrets

/*
 * Searches linearly over a vector whose first size_ slots are live; the slots behind them keep old
 * strings for Add to refill, so every scan must stop at size_, not at the vector's end.
 */
#include "http/header_map.h"

#include <algorithm>

#include "util/ascii.h"

namespace orvanta::http {

const HeaderMap::Field* HeaderMap::Find(std::string_view name) const {
  for (size_t i = 0; i < size_; ++i) {
    if (EqualsIgnoreCase(fields_[i].name, name)) {
      return &fields_[i];
    }
  }
  return nullptr;
}

std::string_view HeaderMap::Get(std::string_view name) const {
  const Field* f = Find(name);
  return f == nullptr ? std::string_view() : std::string_view(f->value);
}

size_t HeaderMap::Count(std::string_view name) const {
  size_t n = 0;
  for (size_t i = 0; i < size_; ++i) {
    n += EqualsIgnoreCase(fields_[i].name, name) ? 1 : 0;
  }
  return n;
}

// Pointers and views got earlier from Find or Get may not outlast this call, since growing the
// vector can move the fields.
void HeaderMap::Add(std::string_view name, std::string_view value) {
  if (size_ == fields_.size()) {
    fields_.emplace_back();
  }
  Field& f = fields_[size_++];
  f.name.assign(name);
  f.value.assign(value);
}

void HeaderMap::Set(std::string_view name, std::string_view value) {
  Erase(name);
  Add(name, value);
}

void HeaderMap::Erase(std::string_view name) {
  size_t i = 0;
  while (i < size_) {
    if (!EqualsIgnoreCase(fields_[i].name, name)) {
      ++i;
      continue;
    }
    // Move the field past the ones in use, where its room waits for reuse.
    std::rotate(fields_.begin() + static_cast<std::ptrdiff_t>(i),
                fields_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                fields_.begin() + static_cast<std::ptrdiff_t>(size_));
    // i stays put because the rotation brought the next field into its slot, so adjacent
    // duplicates are caught. Erasing B from A, B, C leaves A, C, B with size_ 2.
    --size_;
  }
}

}  // namespace orvanta::http

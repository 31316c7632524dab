#ifndef ORVANTA_HTTP_HEADER_MAP_H_
#define ORVANTA_HTTP_HEADER_MAP_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::http {

// HeaderMap holds the header fields of one request or response in the
// order they were added. Names compare without regard to ASCII letter case.
// Clear keeps the room of the fields' texts, so a map reused from one
// request to the next allocates nothing once it has seen the largest.
class HeaderMap {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  using const_iterator = std::vector<Field>::const_iterator;

  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.begin() + size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Find returns the first field named `name`, or nullptr.
  const Field* Find(std::string_view name) const;

  // Get returns the value of the first field named `name`, "" when none.
  std::string_view Get(std::string_view name) const;

  // Has is true when a field named `name` is present, even if empty.
  bool Has(std::string_view name) const { return Find(name) != nullptr; }

  // Count returns how many fields are named `name`.
  size_t Count(std::string_view name) const;

  // Add appends a field, keeping any of the same name.
  void Add(std::string_view name, std::string_view value);

  // Set replaces every field named `name` with one field at the end.
  void Set(std::string_view name, std::string_view value);

  // Erase removes every field named `name`.
  void Erase(std::string_view name);

  void Clear() { size_ = 0; }

 private:
  std::vector<Field> fields_;  // the first size_ are in use
  size_t size_ = 0;
};

}  // namespace orvanta::http

#endif  // ORVANTA_HTTP_HEADER_MAP_H_

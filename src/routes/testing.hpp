#pragma once
// For tests: a unit document in one text. Included by tests only.
#include <string>

#include "routes/unit_documents.hpp"

namespace qm::routes {

// The whole document in one text.
inline std::string text(const UnitDocument& document) {
  std::string out;
  out.reserve(document.prefix.size() + (document.array ? document.array->size() : 0) + document.suffix.size());
  out.append(document.prefix);
  if (document.array) out.append(*document.array);
  out.append(document.suffix);
  return out;
}

}  // namespace qm::routes

// Checking a capability's input against its JSON Schema (a small subset:
// type, properties, required, default, items, minItems/maxItems,
// minimum/maximum, minLength/maxLength, enum). Every problem is reported at
// once as a FieldError with a Vietnamese message; defaults are filled in.
#pragma once

#include <vector>

#include "core/base/json.h"
#include "core/contract/errors.h"

namespace kavo::registry {

struct Validated {
  Json Input;                                 // a new object with defaults applied
  std::vector<contract::FieldError> Errors;   // empty when the input is valid
};

// `schema` null (or empty) accepts everything. `input` is never modified; a
// null input counts as an empty object. Errors come in a stable order:
// members by ascending name at each level, depth first, list items by index.
Validated Validate(const Json& schema, const Json& input);

}  // namespace kavo::registry

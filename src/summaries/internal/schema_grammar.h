#pragma once

// A JSON schema as a GBNF grammar for llama.cpp's grammar sampler, so the built-in model can only
// write JSON that the schema accepts. It knows the keywords the summary schemas use: "type" (one
// or a list, "null" among them), "enum", "properties", "required", "additionalProperties",
// "items", "minItems"/"maxItems" and "minLength"/"maxLength" (characters); other keywords are
// ignored. Properties come in the schema's order; an object's extra keys are allowed only where it
// names no properties. The root rule is "root" and ends where the JSON value does.

#include <string>

#include <nlohmann/json.hpp>

namespace tindrel::summaries::internal {

// Raises std::invalid_argument for a schema it cannot turn into a grammar (not an object, an
// unknown type, minimum above maximum, a reference).
std::string json_schema_to_gbnf(const nlohmann::ordered_json& schema);

}  // namespace tindrel::summaries::internal

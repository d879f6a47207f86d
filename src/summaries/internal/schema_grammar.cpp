/*
 * Walks a JSON schema recursively and writes the matching GBNF text. rule_for() chooses how a
 * schema is handled and typed_rule() passes strings, arrays and objects to their own methods. Each
 * of these returns the name of a rule, fixed or newly numbered, which the caller splices into its
 * own rule. The numbered rules gather in rules_ during the walk, so build() can write them out
 * only once the walk is over.
 */
#include "summaries/internal/schema_grammar.h"

#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "core/lenient.h"

namespace tindrel::summaries::internal {

namespace {

using Json = nlohmann::ordered_json;

// Fixed rules every grammar may use.
constexpr const char* BASIC_RULES = R"(ws ::= | " " | "\n" [ \t]{0,20}
char ::= [^"\\\x7F\x00-\x1F] | "\\" (["\\/bfnrt] | "u" [0-9a-fA-F]{4})
string ::= "\"" char* "\""
integer ::= "-"? ([0-9] | [1-9] [0-9]{0,15})
number ::= integer ("." [0-9]{1,16})? ([eE] [-+]? [0-9]{1,16})?
boolean ::= "true" | "false"
null ::= "null"
value ::= object-any | array-any | string | number | boolean | null
object-any ::= "{" ws ( string ws ":" ws value ws ( "," ws string ws ":" ws value ws )* )? "}"
array-any ::= "[" ws ( value ws ( "," ws value ws )* )? "]"
)";

// A GBNF literal of the text: quotes, backslashes and control characters escaped.
std::string literal(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        // Bytes of UTF-8 sequences can be negative as plain char and would then pass the "< 0x20"
        // test below. As unsigned they are copied unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"')
            out += "\\\"";
        else if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (byte < 0x20 || byte == 0x7F) {
            static constexpr char HEX[] = "0123456789ABCDEF";
            out += "\\x";
            // High half first: byte 0x1F is written as \x1F.
            out += HEX[byte >> 4];
            out += HEX[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// An absent key means no limit, which callers keep apart from a limit of 0. A value that does not
// read as an integer, or a negative one, throws and is not ignored.
std::optional<long long> bound(const Json& schema, const char* key) {
    const auto found = schema.find(key);
    if (found == schema.end()) return std::nullopt;
    const auto value = core::int_or_none_no_bool(*found);
    if (!value || *value < 0)
        throw std::invalid_argument(std::string("JSON schema: \"") + key + "\" is not a count");
    return value;
}

// "{min,max}" / "{min,}" / "*" / "+" for a repetition, or "" for exactly one.
std::string repetition(long long minimum, std::optional<long long> maximum) {
    // For string lengths this is the only check of the two limits against each other; array_rule()
    // makes its own before it subtracts from them.
    if (maximum && *maximum < minimum)
        throw std::invalid_argument("JSON schema: a minimum above its maximum");
    if (!maximum) {
        if (minimum == 0) return "*";
        if (minimum == 1) return "+";
        return "{" + std::to_string(minimum) + ",}";
    }
    if (minimum == 1 && *maximum == 1) return "";
    return "{" + std::to_string(minimum) + "," + std::to_string(*maximum) + "}";
}

class GrammarBuilder {
public:
    std::string build(const Json& schema) {
        // This must come first, as it fills rules_. A schema that is just {"type": "string"} adds
        // no rule and gives "root ::= string".
        const std::string root = rule_for(schema);
        std::string text = "root ::= " + root + "\n" + BASIC_RULES;
        for (const auto& rule : rules_) text += rule + "\n";
        return text;
    }

private:
    // The number comes from the count so far, so names are unique within one builder. Inner rules
    // are added before the rules that use them. Being a single symbol, a name can stand in any
    // sequence without brackets.
    std::string add_rule(const std::string& body) {
        const std::string name = "r" + std::to_string(rules_.size() + 1);
        rules_.push_back(name + " ::= " + body);
        return name;
    }

    // A rule (or a basic rule's name) for the value of the schema.
    std::string rule_for(const Json& schema) {
        // In JSON Schema true accepts any value. Nothing can be written for false, so it is
        // refused.
        if (schema.is_boolean()) {
            if (!schema.get<bool>()) throw std::invalid_argument("JSON schema: false accepts nothing");
            return "value";
        }
        if (!schema.is_object()) throw std::invalid_argument("JSON schema: a schema must be an object");
        // Ignoring a reference would let the model write values the referenced schema forbids.
        if (schema.contains("$ref")) throw std::invalid_argument("JSON schema: references are not supported");
        // An enum is looked at before the type, so a schema with both is held to the listed values
        // alone.
        if (const auto values = schema.find("enum"); values != schema.end()) {
            if (!values->is_array() || values->empty())
                throw std::invalid_argument("JSON schema: an empty enum");
            std::string body;
            for (const auto& value : *values) {
                // Each value is first written as compact JSON and then escaped as a grammar
                // literal, so the text a becomes "\"a\"" and the number 3 becomes "3". Invalid
                // UTF-8 is replaced, where the default handler would throw.
                body += (body.empty() ? "" : " | ") +
                        literal(value.dump(-1, ' ', false, Json::error_handler_t::replace));
            }
            return add_rule(body);
        }
        std::vector<std::string> types;
        if (const auto type = schema.find("type"); type != schema.end()) {
            if (type->is_string()) {
                types.push_back(type->get<std::string>());
            } else if (type->is_array()) {
                for (const auto& one : *type) {
                    if (!one.is_string()) throw std::invalid_argument("JSON schema: a type must be a text");
                    types.push_back(one.get<std::string>());
                }
            } else {
                throw std::invalid_argument("JSON schema: a type must be a text or a list");
            }
        } else if (schema.contains("properties") || schema.contains("additionalProperties")) {
            // Without a "type", the keywords that describe members or items imply one.
            types.emplace_back("object");
        } else if (schema.contains("items")) {
            types.emplace_back("array");
        } else {
            // Other keywords imply no type: {"maxLength": 5} alone accepts any value.
            return "value";
        }
        std::string body;
        // Every listed type reads the same schema, so limits still apply in a list: ["string",
        // "null"] with a maxLength gives "r1 | null". That becomes a rule of its own, because a
        // bare alternation would split the sequence it is spliced into.
        for (const auto& type : types) body += (body.empty() ? "" : " | ") + typed_rule(type, schema);
        return types.size() == 1 ? body : add_rule(body);
    }

    std::string typed_rule(const std::string& type, const Json& schema) {
        if (type == "null") return "null";
        if (type == "boolean") return "boolean";
        if (type == "integer") return "integer";
        if (type == "number") return "number";
        if (type == "string") return string_rule(schema);
        if (type == "array") return array_rule(schema);
        if (type == "object") return object_rule(schema);
        throw std::invalid_argument("JSON schema: unknown type " + type);
    }

    std::string string_rule(const Json& schema) {
        const auto minimum = bound(schema, "minLength");
        const auto maximum = bound(schema, "maxLength");
        if (!minimum && !maximum) return "string";
        return add_rule("\"\\\"\" char" + repetition(minimum.value_or(0), maximum) + " \"\\\"\"");
    }

    std::string array_rule(const Json& schema) {
        const auto found = schema.find("items");
        const std::string item = found != schema.end() ? rule_for(*found) : "value";
        const long long minimum = bound(schema, "minItems").value_or(0);
        const auto maximum = bound(schema, "maxItems");
        if (maximum && *maximum < minimum)
            throw std::invalid_argument("JSON schema: minItems above maxItems");
        // Handled apart because the list built below always has a first item.
        if (maximum && *maximum == 0) return add_rule("\"[\" ws \"]\"");
        // The first item stands alone and each further one brings its comma, so the limits of the
        // repeated group are one lower: minItems 2 and maxItems 4 give ( "," ws item ws ){1,3}.
        // With maxItems 1 there is no group at all.
        std::string list = item + " ws";
        if (!maximum || *maximum > 1) {
            const long long more_minimum = minimum > 0 ? minimum - 1 : 0;
            const std::optional<long long> more_maximum =
                maximum ? std::optional(*maximum - 1) : std::nullopt;
            const std::string more = repetition(more_minimum, more_maximum);
            list += " ( \",\" ws " + item + " ws )" + more;
        }
        // A minimum of 0 makes the whole list optional. The group inside cannot express this, as
        // it only counts the items after the first.
        if (minimum == 0) return add_rule("\"[\" ws ( " + list + " )? \"]\"");
        return add_rule("\"[\" ws " + list + " \"]\"");
    }

    std::string object_rule(const Json& schema) {
        const auto properties = schema.find("properties");
        // With no named properties, "additionalProperties" alone decides: false allows only an
        // empty object, a schema governs each value, and anything else leaves the object free.
        if (properties == schema.end() || !properties->is_object() || properties->empty()) {
            const auto additional = schema.find("additionalProperties");
            if (additional != schema.end() && additional->is_boolean() && !additional->get<bool>()) {
                return add_rule("\"{\" ws \"}\"");
            }
            if (additional != schema.end() && additional->is_object()) {
                const std::string value = rule_for(*additional);
                const std::string pair = "string ws \":\" ws " + value + " ws";
                return add_rule("\"{\" ws ( " + pair + " ( \",\" ws " + pair + " )* )? \"}\"");
            }
            return "object-any";
        }
        std::set<std::string> required;
        if (const auto names = schema.find("required"); names != schema.end() && names->is_array()) {
            for (const auto& name : *names) {
                if (name.is_string()) required.insert(name.get<std::string>());
            }
        }
        // One named member: `pair` is the name of the rule for its key, colon and value, with
        // trailing white space. The rule is named because it is used twice below, with a comma
        // before it and without.
        struct Property {
            std::string pair;
            bool required;
        };
        std::vector<Property> list;
        for (const auto& [name, property] : properties->items()) {
            // The key is encoded as JSON before it is escaped for the grammar, so the literal
            // includes the quotes the model must write.
            const std::string key = literal(Json(name).dump(-1, ' ', false, Json::error_handler_t::replace));
            list.push_back(
                {add_rule(key + " ws \":\" ws " + rule_for(property) + " ws"), required.contains(name)});
        }
        // first[k]: the properties from k on when none has been written yet; next[k]: the same
        // after at least one (so each one written is preceded by a comma).
        std::string first = "";
        std::string next = "";
        // Built from the last property to the first, so that each rule can name the one for what
        // follows; an empty name means nothing follows. With a required and b optional, b gives
        // next ( "," ws b )? and first ( b )?, then a gives first as a followed by b's next. The
        // object may thus hold a alone, or a and b.
        for (std::size_t k = list.size(); k-- > 0;) {
            const Property& property = list[k];
            // Both forms go on with `next`: once this property is written, whatever follows needs
            // a comma.
            const std::string after = next.empty() ? "" : " " + next;
            const std::string with_comma = "\",\" ws " + property.pair + after;
            const std::string as_first = property.pair + after;
            // An optional property is either written, followed by the rest, or skipped by going
            // straight to the rest. The last one has no rest to go to, so it takes "?".
            const std::string new_next =
                add_rule(property.required ? with_comma
                                           : "( " + with_comma + " )" + (next.empty() ? "?" : " | " + next));
            std::string new_first;
            if (property.required)
                new_first = add_rule(as_first);
            else
                new_first = add_rule("( " + as_first + " )" + (first.empty() ? "?" : " | " + first));
            next = new_next;
            first = new_first;
        }
        return add_rule("\"{\" ws " + first + " \"}\"");
    }

    std::vector<std::string> rules_;
};

}  // namespace

std::string json_schema_to_gbnf(const nlohmann::ordered_json& schema) {
    // rule_for() would take a bare true or false, which is allowed for nested schemas but not for
    // the whole one.
    if (!schema.is_object()) throw std::invalid_argument("JSON schema: a schema must be an object");
    return GrammarBuilder().build(schema);
}

}  // namespace tindrel::summaries::internal

/*
 * Reads a workspace's access and confinement settings from a JSON object. Each goes through
 * read_trust_member, which separates an absent key from an unusable value, and problems are
 * collected as messages rather than stopping the read.
 */
#include "local_agent/trust_settings.h"

#include <algorithm>

#include "local_agent/text.h"

namespace local_agent {

namespace {

std::string written(const json::Value& value) {
    auto text = json::write_as_is(value);
    return text ? *text : std::string("?");
}

}  // namespace

// An absent key gives missing without a problem; a value outside known gives narrowest, so a
// mistyped setting never widens access.
TrustMember read_trust_member(const json::Object& entry, std::string_view key, std::initializer_list<json::Value> known,
                              const json::Value& missing, const json::Value& narrowest) {
    TrustMember member;
    const json::Value* found = entry.find(key);
    if (found == nullptr) {
        member.value = missing;
        return member;
    }
    if (std::find(known.begin(), known.end(), *found) != known.end()) {
        member.value = *found;
        return member;
    }
    member.value = narrowest;
    member.unusable = true;
    // Cutting before escaping keeps an escape from being split; the shown text may therefore
    // exceed 200 code points.
    member.problem = "设置项 \"" + std::string(key) +
                     "\" 的值无效: " + text::escape_controls(text::first_code_points(written(*found), 200)) + "，按 " +
                     written(narrowest) + " 处理";
    return member;
}

WorkspaceTrust read_workspace_trust(const json::Object& entry) {
    WorkspaceTrust trust;
    const TrustMember access =
        read_trust_member(entry, "access", {"full", "files", "read", "ask"}, json::Value("full"), json::Value("read"));
    trust.level = parse_access_level(access.value.as_string()).value_or(AccessLevel::read);
    if (access.unusable) trust.problems.push_back(access.problem);
    // Only "strict" is known here: an absent key gives "lexical", and any other value ends as
    // strict with a problem.
    const TrustMember confine =
        read_trust_member(entry, "confine", {"strict"}, json::Value("lexical"), json::Value("strict"));
    trust.strict = confine.value.as_string() == "strict";
    if (confine.unusable) trust.problems.push_back(confine.problem);
    return trust;
}

}  // namespace local_agent

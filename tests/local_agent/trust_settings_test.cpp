#include <gtest/gtest.h>

#include <string>

#include "local_agent/trust_settings.h"

namespace {

namespace json = local_agent::json;
using local_agent::AccessLevel;

struct TrustCase {
    const char* entry;
    AccessLevel level;
    bool strict;
    const char* problem;  // a member the problems must name, or "" for none
};

class WorkspaceTrust : public ::testing::TestWithParam<TrustCase> {};

TEST_P(WorkspaceTrust, anything_not_understood_is_the_narrowest_and_named) {
    const TrustCase& c = GetParam();
    auto entry = json::parse(c.entry);
    ASSERT_TRUE(entry.ok() && entry->is_object()) << c.entry;
    const local_agent::WorkspaceTrust trust = local_agent::read_workspace_trust(entry->as_object());
    EXPECT_EQ(trust.level, c.level);
    EXPECT_EQ(trust.strict, c.strict);
    if (*c.problem == '\0') {
        EXPECT_TRUE(trust.problems.empty()) << trust.problems.front();
    } else {
        ASSERT_EQ(trust.problems.size(), 1u);
        EXPECT_NE(trust.problems[0].find(std::string("\"") + c.problem + "\""), std::string::npos) << trust.problems[0];
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkspaceTrust,
                         ::testing::Values(TrustCase{R"({})", AccessLevel::full, false, ""},
                                           TrustCase{R"({"access": "files", "confine": "strict"})", AccessLevel::files,
                                                     true, ""},
                                           TrustCase{R"({"access": "ask"})", AccessLevel::ask, false, ""},
                                           TrustCase{R"({"access": ["read"]})", AccessLevel::read, false, "access"},
                                           TrustCase{R"({"access": "Full"})", AccessLevel::read, false, "access"},
                                           TrustCase{R"({"access": ""})", AccessLevel::read, false, "access"},
                                           TrustCase{R"({"access": null})", AccessLevel::read, false, "access"},
                                           TrustCase{R"({"access": true})", AccessLevel::read, false, "access"},
                                           TrustCase{R"({"confine": "Strict"})", AccessLevel::full, true, "confine"},
                                           TrustCase{R"({"confine": false})", AccessLevel::full, true, "confine"},
                                           TrustCase{R"({"confine": "none"})", AccessLevel::full, true, "confine"}),
                         [](const auto& param_info) { return "entry" + std::to_string(param_info.index); });

TEST(TrustMember, a_member_of_another_kind_reads_its_own_known_values) {
    // The same check serves members whose values are flags.
    const json::Object entry{{"yes", true}, {"no", false}, {"odd", "true"}};
    for (const char* key : {"yes", "no", "odd", "gone"}) {
        const local_agent::TrustMember member =
            local_agent::read_trust_member(entry, key, {true, false}, json::Value(true), json::Value(false));
        const std::string k = key;
        EXPECT_EQ(member.value, json::Value(k == "yes" || k == "gone")) << key;
        EXPECT_EQ(member.unusable, k == "odd") << key;
        EXPECT_EQ(member.problem.find("\"odd\"") != std::string::npos, k == "odd") << key;
    }
}

}  // namespace

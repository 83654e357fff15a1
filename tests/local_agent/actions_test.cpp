/*
 * Checks the action table against the access policy and checks how a JSON message is turned into a
 * row's arguments. outcome_of() puts one row through a fresh AccessPolicy whose approver is an
 * Asked, then sorts the result by whether a question was recorded and whether the check passed.
 * The first test does this for each row of the table, the second for a row with an empty reach.
 * The last one compares filled argument lists, subjects and labels with fixed values.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "local_agent/access_policy.h"
#include "local_agent/actions.h"

namespace {

using local_agent::AccessLevel;
using local_agent::AccessPolicy;
using local_agent::Action;
using local_agent::actions;

// The approver captures this, so an Asked must stay in place and outlive the policy built from it.
// The answer is read when the question comes, not when approver() is called.
struct Asked {
    std::vector<std::string> questions;
    bool answer = false;
    AccessPolicy::Approve approver() {
        return [this](const local_agent::ApprovalRequest& request) {
            questions.push_back(request.action + " " + request.subject);
            return answer ? local_agent::Approval::allowed : local_agent::Approval::refused;
        };
    }
};

// What each level must do with a row: allowed at once, asked, or refused.
enum class Outcome { allowed, asked, refused };

// A recorded question decides first: a check that was asked about and then refused counts as
// asked, not refused. The answer must also be the result, so a policy that asks and then ignores
// the reply fails here.
Outcome outcome_of(const Action& action, AccessLevel level, bool answer) {
    Asked asked;
    asked.answer = answer;
    const AccessPolicy policy(level, asked.approver());
    const local_agent::Result<void> checked = policy.check(action, "subject");
    if (!asked.questions.empty()) {
        EXPECT_EQ(asked.questions, std::vector<std::string>{std::string(action.name) + " subject"});
        EXPECT_EQ(checked.ok(), answer) << action.name;
        return Outcome::asked;
    }
    if (!checked) {
        EXPECT_EQ(checked.error().kind, local_agent::ErrorKind::refusal);
        return Outcome::refused;
    }
    return Outcome::allowed;
}

TEST(ActionTable, every_row_at_every_level_is_allowed_asked_or_refused_by_its_reach) {
    // The rows that may run under "read": exactly the ones that change nothing.
    const std::set<std::string> harmless = {"read_file", "list_dir", "search_files", "file_info", "workspace_info"};
    std::set<std::string> names;
    for (const Action& action : actions()) {
        const std::string name(action.name);
        SCOPED_TRACE(name);
        names.insert(name);
        ASSERT_NE(action.handler, nullptr);
        // Comparing addresses means the lookup must return this very row. A second row with the
        // same name would fail, since one name can lead to only one of them.
        ASSERT_EQ(local_agent::find_action(name), &action);
        EXPECT_EQ(action.harmless(), harmless.count(name) == 1);
        EXPECT_EQ(action.runs_code(), name == "run_command");

        // With the answer false, a policy that asked at this level would show up as asked and
        // fail, so these three levels must decide without a question.
        EXPECT_EQ(outcome_of(action, AccessLevel::full, false), Outcome::allowed);
        EXPECT_EQ(outcome_of(action, AccessLevel::files, false),
                  action.runs_code() ? Outcome::refused : Outcome::allowed);
        EXPECT_EQ(outcome_of(action, AccessLevel::read, false),
                  action.harmless() ? Outcome::allowed : Outcome::refused);
        for (const bool answer : {false, true}) {
            EXPECT_EQ(outcome_of(action, AccessLevel::ask, answer),
                      action.harmless() ? Outcome::allowed : Outcome::asked);
        }
    }
    // Set equality catches a lost row as well as an added one, so a new action also has to be
    // listed here.
    EXPECT_EQ(names, (std::set<std::string>{"read_file", "write_file", "list_dir", "search_files", "delete_file",
                                            "run_command", "file_info", "workspace_info"}));
    EXPECT_EQ(local_agent::find_action("move_file"), nullptr);
}

TEST(ActionTable, a_row_that_says_nothing_of_its_reach_is_refused_or_asked_about) {
    // A new row written without its reach, such as a move routed in a hurry.
    const Action unmarked{"move_file", nullptr, {}};
    // An empty reach counts as the widest one: "files" refuses this row just as it refuses
    // run_command, and "read" refuses it as not harmless.
    EXPECT_EQ(outcome_of(unmarked, AccessLevel::read, false), Outcome::refused);
    EXPECT_EQ(outcome_of(unmarked, AccessLevel::files, false), Outcome::refused);
    EXPECT_EQ(outcome_of(unmarked, AccessLevel::ask, false), Outcome::asked);
    EXPECT_EQ(outcome_of(unmarked, AccessLevel::ask, true), Outcome::asked);
}

TEST(ActionTable, members_are_filled_by_each_rows_rules) {
    namespace json = local_agent::json;
    // Values come back in the order of the row's arguments. An unknown name gives an empty list
    // after the failed expectation, so nothing dereferences null.
    const auto filled = [](std::string_view name, const json::Object& message) {
        const Action* action = local_agent::find_action(name);
        EXPECT_NE(action, nullptr);
        std::vector<json::Value> out;
        if (action == nullptr) return out;
        const local_agent::ActionArguments args = local_agent::action_arguments(*action, message);
        for (std::size_t i = 0; i < action->arguments.size(); ++i) out.push_back(*args[i]);
        return out;
    };
    using Values = std::vector<json::Value>;
    // A missing path becomes "", a null offset becomes 0, and the given limit of 5 is kept.
    EXPECT_EQ(filled("read_file", json::Object{{"offset", nullptr}, {"limit", 5}}), (Values{"", 0, 5}));
    EXPECT_EQ(filled("write_file", json::Object{{"path", "a"}}), (Values{"a", ""}));
    EXPECT_EQ(filled("list_dir", json::Object{{"path", ""}}), (Values{"."}));
    // A path of the wrong kind falls back to "." just as the empty one for list_dir does.
    EXPECT_EQ(filled("search_files", json::Object{{"path", false}}), (Values{"", "."}));
    EXPECT_EQ(filled("delete_file", json::Object{{"path", "a"}}), (Values{"a", false}));
    // "force" is judged by truthiness: the text "yes" becomes true, while a missing one is false.
    EXPECT_EQ(filled("delete_file", json::Object{{"path", "a"}, {"force", "yes"}}), (Values{"a", true}));
    // "timeout" is taken as received, a null one included; only a missing one is 30.
    EXPECT_EQ(filled("run_command", json::Object{{"command", "ls"}}), (Values{"ls", 30}));
    EXPECT_EQ(filled("run_command", json::Object{{"timeout", nullptr}}), (Values{"", nullptr}));

    const Action* run = local_agent::find_action("run_command");
    ASSERT_NE(run, nullptr);
    // Both members are present in the message, so the row itself must choose which one is the
    // subject.
    EXPECT_EQ(local_agent::action_subject(*run, json::Object{{"path", "p"}, {"command", "ls -l"}}), "ls -l");
    EXPECT_EQ(local_agent::subject_label(*run), "命令");
    const Action* write = local_agent::find_action("write_file");
    ASSERT_NE(write, nullptr);
    EXPECT_EQ(local_agent::action_subject(*write, json::Object{{"path", "p"}, {"command", "ls -l"}}), "p");
    EXPECT_EQ(local_agent::subject_label(*write), "路径");
}

}  // namespace

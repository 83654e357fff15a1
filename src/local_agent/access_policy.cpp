#include "local_agent/access_policy.h"

#include <algorithm>
#include <array>

namespace local_agent {
namespace {

constexpr std::array<std::string_view, 3> CHANGING_ACTIONS = {"write_file", "delete_file", "run_command"};

bool changes_something(std::string_view action) {
    return std::find(CHANGING_ACTIONS.begin(), CHANGING_ACTIONS.end(), action) != CHANGING_ACTIONS.end();
}

}  // namespace

std::optional<AccessLevel> parse_access_level(std::string_view text) {
    if (text == "full") return AccessLevel::full;
    if (text == "files") return AccessLevel::files;
    if (text == "read") return AccessLevel::read;
    if (text == "ask") return AccessLevel::ask;
    return std::nullopt;
}

std::string_view access_level_name(AccessLevel level) {
    switch (level) {
        case AccessLevel::full:
            return "full";
        case AccessLevel::files:
            return "files";
        case AccessLevel::read:
            return "read";
        case AccessLevel::ask:
            return "ask";
    }
    return "full";
}

AccessPolicy::AccessPolicy(AccessLevel access_level, Approve approve)
    : level(access_level), approve_(std::move(approve)) {}

bool AccessPolicy::asks(std::string_view action) const {
    return level == AccessLevel::ask && changes_something(action);
}

Result<void> AccessPolicy::check(const std::string& action, const std::string& subject) const {
    return check(ApprovalRequest{action, subject, std::nullopt, std::nullopt, std::nullopt});
}

Result<void> AccessPolicy::check(const ApprovalRequest& request) const {
    const std::string& action = request.action;
    switch (level) {
        case AccessLevel::full:
            return {};
        case AccessLevel::files:
            if (action == "run_command") return make_error(ErrorKind::refusal, "权限不足: 工作区不允许执行命令");
            return {};
        case AccessLevel::read:
            if (changes_something(action)) {
                return make_error(ErrorKind::refusal, "权限不足: 工作区为只读，不允许 " + action);
            }
            return {};
        case AccessLevel::ask:
            if (!changes_something(action)) return {};
            switch (approve_ ? approve_(request) : Approval::refused) {
                case Approval::allowed:
                    return {};
                case Approval::timed_out:
                    // Nobody answered: the record must not say the user refused.
                    return make_error(ErrorKind::refusal, "等待确认超时，未执行此操作: " + action);
                case Approval::refused:
                    break;
            }
            return make_error(ErrorKind::refusal, "用户拒绝了此操作: " + action);
    }
    return {};
}

}  // namespace local_agent

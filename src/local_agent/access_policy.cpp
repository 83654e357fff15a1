#include "local_agent/access_policy.h"

namespace local_agent {
// Exact and case-sensitive: "Full" or an empty text gives nullopt, and the caller decides what
// that means.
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
    // Reached only by a value outside the enum.
    return "full";
}

AccessPolicy::AccessPolicy(AccessLevel access_level, Approve approve)
    : level(access_level), approve_(std::move(approve)) {}

bool AccessPolicy::asks(const Action& action) const {
    return level == AccessLevel::ask && !action.harmless();
}

Result<void> AccessPolicy::check(const Action& action, const std::string& subject) const {
    return check(action, ApprovalRequest{std::string(action.name), subject, std::nullopt, std::nullopt, std::nullopt});
}

Result<void> AccessPolicy::check(const Action& action, const ApprovalRequest& request) const {
    const std::string name(action.name);
    switch (level) {
        case AccessLevel::full:
            return {};
        case AccessLevel::files:
            if (action.runs_code()) return make_error(ErrorKind::refusal, "权限不足: 工作区不允许执行命令");
            return {};
        case AccessLevel::read:
            if (!action.harmless()) return make_error(ErrorKind::refusal, "权限不足: 工作区为只读，不允许 " + name);
            return {};
        case AccessLevel::ask:
            if (action.harmless()) return {};
            switch (approve_ ? approve_(request) : Approval::refused) {
                case Approval::allowed:
                    return {};
                case Approval::timed_out:
                    // Nobody answered: the record must not say the user refused.
                    return make_error(ErrorKind::refusal, "等待确认超时，未执行此操作: " + name);
                case Approval::refused:
                    break;
            }
            return make_error(ErrorKind::refusal, "用户拒绝了此操作: " + name);
    }
    return make_error(ErrorKind::refusal, "权限不足: 工作区为只读，不允许 " + name);
}

}  // namespace local_agent

#include "local_agent/access_policy.h"

namespace local_agent {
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

Result<void> AccessPolicy::check(const Action& action, const std::string& subject) const {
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
            if (!action.harmless() && !(approve_ && approve_(name, subject))) {
                return make_error(ErrorKind::refusal, "用户拒绝了此操作: " + name);
            }
            return {};
    }
    return make_error(ErrorKind::refusal, "权限不足: 工作区为只读，不允许 " + name);
}

}  // namespace local_agent

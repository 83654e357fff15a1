#pragma once

// Permission failures cannot be produced as root, and CI runs as root: the
// subject of such a test runs in a child process switched to nobody.

#include <sys/types.h>
#include <functional>
#include <string>

namespace test_support {

// The user the subject runs as: nobody (65534) when the tests run as root,
// else the current user, who lacks root's privileges already.
uid_t unprivileged_uid();
gid_t unprivileged_gid();

// Runs fn in a forked child as unprivileged_uid()/gid() and returns the text
// fn returned. Throws when the child cannot switch users or does not finish
// normally, so a test can never pass without running its subject.
std::string run_unprivileged(const std::function<std::string()>& fn);

}  // namespace test_support

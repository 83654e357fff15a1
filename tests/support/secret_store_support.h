#pragma once

// Tests that store tokens need a reachable secret store: scripts/test.sh and
// CI give them a private, unlocked one (scripts/with-keyring.sh). Run without
// it, each such test fails at its start saying so, instead of failing on a
// token that silently went missing (or crashing on it).

#include <gtest/gtest.h>

#include <string>

#include "settings/secret_store.h"

namespace test_support {

// Empty when the platform's secret store answers; else what to do about it.
// Asked once per test program (a read of an account nobody uses: no side
// effect on a real keyring).
inline const std::string& secret_store_problem() {
    static const std::string problem = [] {
#ifdef _WIN32
        settings::CredentialSecretStore store(QStringLiteral("Tarnwick Local Agent tests"));
#else
        settings::KeychainSecretStore store(QStringLiteral("Tarnwick Local Agent tests"), 10'000);
#endif
        const auto answer = store.read("reachability-probe");
        if (answer) return std::string();
        return "this test needs a reachable, unlocked secret store, which this run has not got (" +
               answer.error().message +
               "); run the tests through scripts/with-keyring.sh, as scripts/test.sh does: "
               "bash scripts/with-keyring.sh ctest --test-dir build";
    }();
    return problem;
}

}  // namespace test_support

// First line of a test that needs the secret store.
#define REQUIRE_SECRET_STORE()                                                                     \
    do {                                                                                           \
        if (const std::string& problem_ = test_support::secret_store_problem(); !problem_.empty()) \
            GTEST_FAIL() << problem_;                                                              \
    } while (false)

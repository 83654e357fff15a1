#include <QByteArray>
#include <QProcess>
#include <QRandomGenerator>
#include <QString>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>
// After windows.h, whose types it uses.
#include <wincred.h>

#include <string>

#include "settings/secret_store.h"

namespace {

using settings::CredentialSecretStore;

std::string hex(const std::string& bytes) {
    return QByteArray::fromStdString(bytes).toHex().toStdString();
}

struct ChildResult {
    int exit_code = -1;
    std::string out;
};

// Every test has a service name of its own, so runs never see each other's entries.
class CredentialStoreTest : public ::testing::Test {
protected:
    const QString service = QStringLiteral("Tarnwick Local Agent test %1").arg(QRandomGenerator::global()->generate());
    CredentialSecretStore store{service};

    // The child's COMMAND on ACCOUNT, with a secret for "write".
    ChildResult child(const char* command, const std::string& account, const std::string& secret = {}) {
        QStringList arguments{service, QString::fromLatin1(command), QString::fromStdString(hex(account))};
        if (!secret.empty()) arguments << QString::fromStdString(hex(secret));
        QProcess process;
        process.start(QStringLiteral(CREDENTIAL_STORE_CHILD), arguments);
        ChildResult result;
        if (!process.waitForFinished(60000)) return result;
        result.exit_code = process.exitCode();
        result.out = process.readAllStandardOutput().trimmed().toStdString();
        return result;
    }
};

TEST_F(CredentialStoreTest, tokens_written_here_are_read_in_another_process_and_back) {
    struct Case {
        const char* account;
        std::string token;
    };
    const Case cases[] = {
        {"ascii", "t0ken-ABC_123"},
        {"non-ascii", "令牌🐱-ü"},
        {"工作区/帐户", "second"},
        {"binary", std::string("a\0b\xff", 4)},
        {"longest", std::string(CRED_MAX_CREDENTIAL_BLOB_SIZE, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.account);
        ASSERT_TRUE(store.write(c.account, c.token));
        const ChildResult read = child("read", c.account);
        EXPECT_EQ(read.exit_code, 0);
        EXPECT_EQ(read.out, hex(c.token));
    }
    // And the other way: a token the child writes is read here.
    ASSERT_EQ(child("write", "from-child", "子进程的令牌").exit_code, 0);
    auto read = store.read("from-child");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->value_or("missing"), "子进程的令牌");
    for (const Case& c : cases) EXPECT_TRUE(store.remove(c.account));
    EXPECT_TRUE(store.remove("from-child"));
}

TEST_F(CredentialStoreTest, a_write_replaces_and_a_remove_deletes_only_its_own_account) {
    ASSERT_TRUE(store.write("a", "first"));
    ASSERT_TRUE(store.write("a", "second"));
    ASSERT_TRUE(store.write("b", "other"));
    EXPECT_EQ(store.read("a")->value_or(""), "second");

    ASSERT_TRUE(store.remove("a"));
    EXPECT_EQ(store.read("a").value(), std::nullopt);
    EXPECT_EQ(child("read", "a").out, "missing");
    EXPECT_EQ(store.read("b")->value_or(""), "other");

    // Another service's store holds its own entries under the same account.
    CredentialSecretStore other(service + QStringLiteral(" other"));
    EXPECT_EQ(other.read("b").value(), std::nullopt);
    EXPECT_TRUE(store.remove("b"));
}

TEST_F(CredentialStoreTest, missing_entries_read_as_none_and_remove_as_done) {
    auto read = store.read("never-written");
    ASSERT_TRUE(read);
    EXPECT_EQ(read.value(), std::nullopt);
    EXPECT_TRUE(store.remove("never-written"));
}

TEST_F(CredentialStoreTest, a_token_too_long_for_the_manager_is_refused_and_the_old_one_kept) {
    ASSERT_TRUE(store.write("a", "kept"));
    auto written = store.write("a", std::string(CRED_MAX_CREDENTIAL_BLOB_SIZE + 1, 'x'));
    ASSERT_FALSE(written);
    EXPECT_THAT(written.error().message, ::testing::HasSubstr("令牌太长"));
    EXPECT_EQ(store.read("a")->value_or(""), "kept");
    EXPECT_TRUE(store.remove("a"));
}

// The entry names the program, so a person looking in the Credential Manager
// knows whose it is.
TEST_F(CredentialStoreTest, the_entry_is_a_generic_credential_named_after_the_program) {
    ASSERT_TRUE(store.write("acct", "secret"));
    const std::wstring target = (service + QStringLiteral("/acct")).toStdWString();
    PCREDENTIALW found = nullptr;
    ASSERT_TRUE(CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &found));
    EXPECT_EQ(found->Persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
    EXPECT_EQ(QString::fromWCharArray(found->UserName), QStringLiteral("acct"));
    CredFree(found);
    EXPECT_TRUE(store.remove("acct"));
}

}  // namespace

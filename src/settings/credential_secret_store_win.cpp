#include "settings/secret_store.h"

#include <windows.h>
// After windows.h, whose types it uses.
#include <wincred.h>

#include <utility>

namespace settings {

using local_agent::ErrorKind;
using local_agent::make_error;
using local_agent::Result;

namespace {

local_agent::Error system_error(const char* what, DWORD code) {
    const ErrorKind kind = code == ERROR_ACCESS_DENIED ? ErrorKind::permission : ErrorKind::io;
    return make_error(kind, std::string(what) + " (Windows 错误 " + std::to_string(code) + ")");
}

// Clears a copy of a secret before its memory goes back to the heap.
void wipe(void* data, std::size_t size) {
    if (data != nullptr && size > 0) SecureZeroMemory(data, size);
}

}  // namespace

CredentialSecretStore::CredentialSecretStore(QString service) : service_(std::move(service)) {}

std::wstring CredentialSecretStore::target(const std::string& account) const {
    return (service_ + QLatin1Char('/') + QString::fromStdString(account)).toStdWString();
}

Result<std::optional<std::string>> CredentialSecretStore::read(const std::string& account) {
    const std::wstring name = target(account);
    PCREDENTIALW found = nullptr;
    if (!CredReadW(name.c_str(), CRED_TYPE_GENERIC, 0, &found)) {
        const DWORD code = GetLastError();
        if (code == ERROR_NOT_FOUND) return std::optional<std::string>();
        return system_error("无法读取凭据管理器", code);
    }
    std::string secret(reinterpret_cast<const char*>(found->CredentialBlob), found->CredentialBlobSize);
    wipe(found->CredentialBlob, found->CredentialBlobSize);
    CredFree(found);
    return std::optional<std::string>(std::move(secret));
}

Result<void> CredentialSecretStore::write(const std::string& account, const std::string& secret) {
    if (secret.size() > CRED_MAX_CREDENTIAL_BLOB_SIZE) {
        return make_error(ErrorKind::invalid_value,
                          "令牌太长，凭据管理器最多保存 " + std::to_string(CRED_MAX_CREDENTIAL_BLOB_SIZE) + " 字节");
    }
    std::wstring name = target(account);
    std::wstring user = QString::fromStdString(account).toStdWString();
    std::string blob = secret;
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = name.data();
    credential.UserName = user.data();
    credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
    // This machine only: a token does not roam to the user's other machines.
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    const bool written = CredWriteW(&credential, 0) != 0;
    const DWORD code = written ? 0 : GetLastError();
    wipe(blob.data(), blob.size());
    if (!written) return system_error("无法写入凭据管理器", code);
    return {};
}

Result<void> CredentialSecretStore::remove(const std::string& account) {
    const std::wstring name = target(account);
    if (!CredDeleteW(name.c_str(), CRED_TYPE_GENERIC, 0)) {
        const DWORD code = GetLastError();
        if (code != ERROR_NOT_FOUND) return system_error("无法删除凭据管理器中的令牌", code);
    }
    return {};
}

}  // namespace settings

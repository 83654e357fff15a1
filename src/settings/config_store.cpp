/*
 * Keeps the settings file and the tokens of its workspaces in step, the tokens going to a
 * SecretStore. Loading parses and checks the file, then fills in tokens; edits change the list and
 * entries_ together; a save works out which accounts the list now needs, then reads, writes
 * tokens, writes the file and removes leftover accounts, in that order. The asynchronous calls run
 * these steps on a twin in a worker thread and adopt its state afterwards. entries_ must match the
 * workspace list position by position, so loading comes first and edits go through the methods
 * here.
 */
#include "settings/config_store.h"

#include <algorithm>
#include <set>
#include <utility>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QThread>

#include "local_agent/activity_log.h"
#include "local_agent/file_operations.h"

namespace settings {

namespace json = local_agent::json;
using local_agent::Error;
using local_agent::ErrorKind;
using local_agent::make_error;
using local_agent::Result;

const std::array<std::string_view, 3> DEFAULT_SERVERS = {
    TARNWICK_DEFAULT_SERVER_1,
    TARNWICK_DEFAULT_SERVER_2,
    "ws://localhost:8652/agent",
};

namespace {

constexpr std::string_view WORKSPACE_TEXT_KEYS[] = {"name", "server", "token", "workspace"};
constexpr std::string_view MCP_TEXT_KEYS[] = {"name", "url"};

// Hex takes two characters per byte, so hex_chars = 32 keeps 128 bits of the digest and 16 keeps
// 64.
std::string hex_sha256(std::string_view bytes, int hex_chars) {
    const QByteArray digest = QCryptographicHash::hash(
        QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())), QCryptographicHash::Sha256);
    return digest.toHex().left(hex_chars).toStdString();
}

std::string token_of(const json::Object& entry) {
    const std::string* token = entry.find_text("token");
    return token != nullptr ? *token : std::string();
}

// Name, server and folder, with a missing key told apart from an empty text.
std::string fingerprint(const json::Object& entry) {
    std::string material;
    for (std::string_view key : {"name", "server", "workspace"}) {
        if (const std::string* text = entry.find_text(key)) {
            // The length in front keeps neighbouring texts apart: name "ab" with server "c" gives
            // "+2:ab+1:c", while "a" with "bc" gives "+1:a+2:bc". The token is left out, so a new
            // token stays in the same account.
            material += '+' + std::to_string(text->size()) + ':' + *text;
        } else {
            material += '-';
        }
    }
    return hex_sha256(material, 32);
}

// The pointer leads into cfg itself; null stands for a missing list as well as for a member that
// is not an array.
json::Array* workspaces_of(json::Object& cfg) {
    json::Value* list = cfg.find("workspaces");
    return list != nullptr && list->is_array() ? &list->as_array() : nullptr;
}

const json::Array* workspaces_of(const json::Object& cfg) {
    const json::Value* list = cfg.find("workspaces");
    return list != nullptr && list->is_array() ? &list->as_array() : nullptr;
}

json::Object new_config() {
    return json::Object{{"workspaces", json::Array{}}};
}

// An absent list passes, as does an entry without some of the keys; a key that is present must
// hold text, so a JSON null fails. Later code relies on this when it calls as_object on loaded
// entries without asking first.
template <std::size_t N>
Result<void> check_entries(const json::Object& cfg, std::string_view list_key, const std::string_view (&text_keys)[N]) {
    const json::Value* list = cfg.find(list_key);
    if (list == nullptr) return {};
    const std::string quoted = "\"" + std::string(list_key) + "\"";
    if (!list->is_array()) return make_error(ErrorKind::invalid_value, quoted + " 不是对象数组");
    for (std::size_t i = 0; i < list->as_array().size(); ++i) {
        const json::Value& entry = list->as_array()[i];
        if (!entry.is_object()) return make_error(ErrorKind::invalid_value, quoted + " 不是对象数组");
        for (std::string_view key : text_keys) {
            const json::Value* value = entry.get(key);
            if (value != nullptr && !value->is_string()) {
                return make_error(ErrorKind::invalid_value,
                                  quoted + "[" + std::to_string(i) + "] 的 \"" + std::string(key) + "\" 不是文本");
            }
        }
    }
    return {};
}

// A file that parses but does not have the shapes the program reads is
// treated like one that cannot be read.
Result<json::Object> read_config_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return make_error(ErrorKind::io, file.errorString().toStdString());
    const QByteArray bytes = file.readAll();
    // readAll reports no failure itself and may return part of the file, so the error state is
    // checked before the bytes are parsed.
    if (file.error() != QFileDevice::NoError) return make_error(ErrorKind::io, file.errorString().toStdString());
    Result<json::Value> parsed =
        json::parse(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    if (!parsed) return parsed.error();
    if (!parsed->is_object()) return make_error(ErrorKind::invalid_value, "顶层不是 JSON 对象");
    json::Object cfg = std::move(parsed->as_object());
    if (auto fits = check_entries(cfg, "workspaces", WORKSPACE_TEXT_KEYS); !fits) return fits.error();
    if (auto fits = check_entries(cfg, "mcp_servers", MCP_TEXT_KEYS); !fits) return fits.error();
    return cfg;
}

// Equal sizes plus a match for each member of a make the objects equal whatever the order of their
// keys.
bool same_members(const json::Object& a, const json::Object& b) {
    if (a.size() != b.size()) return false;
    return std::all_of(a.begin(), a.end(), [&b](const json::Object::Member& member) {
        const json::Value* other = b.find(member.first);
        return other != nullptr && *other == member.second;
    });
}

Error with_context(std::string_view context, const Error& error) {
    return make_error(error.kind, std::string(context) + error.message);
}

}  // namespace

Result<std::string> ConfigStore::_get_config_path() {
    // An empty APPDATA would put the folder in the working folder; treat it as unset.
    const QString base = qEnvironmentVariableIsEmpty("APPDATA") ? QDir::homePath() : qEnvironmentVariable("APPDATA");
    const QString folder = QDir(base).filePath(QStringLiteral("Tarnwick"));
    // mkpath also succeeds when the folder is already there.
    if (!QDir().mkpath(folder)) {
        return make_error(ErrorKind::io, "无法创建配置文件夹: " + QDir::toNativeSeparators(folder).toStdString());
    }
    return QDir::toNativeSeparators(QDir(folder).filePath(QStringLiteral("workspaces.json"))).toStdString();
}

ConfigStore::ConfigStore(std::string config_file, std::ostream& out)
    : ConfigStore(std::move(config_file), std::make_unique<PlatformSecretStore>(), out) {}

// file_id_ is computed from the member CONFIG_FILE, since the parameter has been moved from; this
// needs CONFIG_FILE to be declared before file_id_. The hash covers the path as text, so another
// spelling of the same path leads to other accounts. The unique_ptr becomes a shared_ptr so that
// twins can use the same secret store.
ConfigStore::ConfigStore(std::string config_file, std::unique_ptr<SecretStore> secrets, std::ostream& out)
    : CONFIG_FILE(std::move(config_file)),
      secrets_(std::move(secrets)),
      out_(&out),
      file_id_(hex_sha256(CONFIG_FILE, 16)) {}

ConfigStore::~ConfigStore() {
    // Outcomes still to come find no receiver; a save under way finishes on
    // its own, and its thread then deletes itself.
    delete receiver_;
    if (worker_ != nullptr) worker_->quit();
}

// Shared by all stores, and atomic because it goes up on the calling thread and down on a worker
// thread.
std::atomic<int> ConfigStore::in_flight_{0};

// Tells the store's thread of origin that a save on the store's own thread is through.
class SaveRelay final : public QObject {
    Q_OBJECT
public:
    Q_SIGNAL void finished();
};

// Built without a secret store of its own, then given the shared one. Worker, receiver and the
// loading and saving flags keep their initial values, so destroying a twin stops no thread. It
// writes its messages to the same stream as the original.
std::shared_ptr<ConfigStore> ConfigStore::twin() const {
    auto copy = std::shared_ptr<ConfigStore>(new ConfigStore(CONFIG_FILE, std::unique_ptr<SecretStore>(), *out_));
    copy->secrets_ = secrets_;
    copy->broken_file_ = broken_file_;
    copy->unusable_file_ = unusable_file_;
    copy->unreadable_secrets_ = unreadable_secrets_;
    copy->marker_present_ = marker_present_;
    copy->entries_ = entries_;
    copy->slots_ = slots_;
    return copy;
}

// unusable_file_ is not taken back because neither read_tokens nor a save changes it; it goes on
// describing the last load.
void ConfigStore::adopt(const ConfigStore& twin) {
    broken_file_ = twin.broken_file_;
    unreadable_secrets_ = twin.unreadable_secrets_;
    marker_present_ = twin.marker_present_;
    entries_ = twin.entries_;
    slots_ = twin.slots_;
}

// Thread and receiver are created together at the first asynchronous call, so a store that is used
// synchronously has neither. The receiver belongs to the calling thread, which is what brings
// outcomes back there.
QThread* ConfigStore::worker() {
    if (worker_ == nullptr) {
        worker_ = new QThread;
        worker_->setObjectName(QStringLiteral("secret store"));
        QObject::connect(worker_, &QThread::finished, worker_, &QObject::deleteLater);
        worker_->start();
        receiver_ = new QObject;
    }
    return worker_;
}

// The work touches the twin alone, so the caller can go on reading this store meanwhile. Both
// lambdas hold the twin, which therefore outlives this store if need be.
void ConfigStore::run_off_thread(std::function<void(ConfigStore&)> work, std::function<void(ConfigStore&)> taken_in) {
    const std::shared_ptr<ConfigStore> copy = twin();
    ++in_flight_;
    auto* relay = new SaveRelay;
    // This has to come before the connect below, because worker() is also what creates receiver_.
    // The relay now belongs to the worker, so the call queued on it runs there, one job after
    // another.
    relay->moveToThread(worker());
    // A signal, not a call posted to receiver_: Qt takes care of a receiver
    // deleted while the work runs, and nothing then reaches this store.
    QObject::connect(relay, &SaveRelay::finished, receiver_,
                     [copy, taken_in = std::move(taken_in)] { taken_in(*copy); });
    QMetaObject::invokeMethod(
        relay,
        [relay, copy, work = std::move(work)] {
            work(*copy);
            Q_EMIT relay->finished();
            // The signal is already queued for the receiver when the count drops. A count of zero
            // thus means the work is through, not that taken_in has run.
            --in_flight_;
            relay->deleteLater();
        },
        Qt::QueuedConnection);
}

void ConfigStore::save_config_async(const json::Object& cfg, QObject* context, std::function<void(Result<void>)> done) {
    saving_ = true;
    auto outcome = std::make_shared<Result<void>>();
    run_off_thread([cfg, outcome](ConfigStore& copy) { *outcome = copy.save_config(cfg); },
                   [this, outcome, context = QPointer<QObject>(context), done = std::move(done)](ConfigStore& copy) {
                       // Adopted after a failure too: a save that failed may have learnt what an
                       // account holds, or lost track of one it could not restore, and the next
                       // save must know.
                       adopt(copy);
                       // Cleared before done runs, so done may start the next save. A null context
                       // at the call has the same effect as one deleted since: done is not called.
                       saving_ = false;
                       if (context && done) done(std::move(*outcome));
                   });
}

void ConfigStore::read_tokens_async(const json::Object& cfg, QObject* context, std::function<void(json::Object)> done) {
    // With nothing to read, done runs inside this call, before it returns, and context is not
    // looked at.
    if (!loading_) {
        if (done) done(cfg);
        return;
    }
    auto loaded = std::make_shared<json::Object>(cfg);
    run_off_thread([loaded](ConfigStore& copy) { copy.read_tokens(*loaded); },
                   [this, loaded, context = QPointer<QObject>(context), done = std::move(done)](ConfigStore& copy) {
                       adopt(copy);
                       loading_ = false;
                       if (context && done) done(std::move(*loaded));
                   });
}

void ConfigStore::say(std::string_view line) {
    *out_ << line << '\n' << std::flush;
}

std::string ConfigStore::marker_account() const {
    return file_id_ + "/marker";
}

std::string ConfigStore::workspace_account(std::string_view fingerprint_hex, int rank) const {
    return file_id_ + "/workspace/" + std::string(fingerprint_hex) + "/" + std::to_string(rank);
}

// Gives one target per list position, even for an entry that is not an object, so that indexes
// agree with the list and entries_. The rank counts earlier entries with the same fingerprint:
// prints A, B, A get ranks 0, 0, 1.
std::vector<ConfigStore::Target> ConfigStore::targets_of(const json::Object& cfg) const {
    std::vector<Target> targets;
    const json::Array* list = workspaces_of(cfg);
    if (list == nullptr) return targets;
    std::map<std::string, int> seen;
    for (const json::Value& entry : *list) {
        std::string print = entry.is_object() ? fingerprint(entry.as_object()) : std::string();
        const int rank = seen[print]++;
        std::string account = workspace_account(print, rank);
        targets.push_back(Target{std::move(print), std::move(account)});
    }
    return targets;
}

json::Object ConfigStore::load_config() {
    json::Object cfg = load_file();
    read_tokens(cfg);
    loading_ = false;
    return cfg;
}

// Forgets everything known from an earlier load before it looks at the file, so no record of a
// previous list can be matched with the new one.
json::Object ConfigStore::load_file() {
    entries_.clear();
    slots_.clear();
    broken_file_ = false;
    unusable_file_.reset();
    unreadable_secrets_.reset();
    marker_present_ = false;

    const QString path = QString::fromStdString(CONFIG_FILE);
    if (!QFileInfo::exists(path)) return new_config();
    Result<json::Object> loaded = read_config_file(path);
    if (!loaded) {
        say("加载配置失败 (" + CONFIG_FILE + "): " + loaded.error().message);
        broken_file_ = true;
        // The name is settled now, with the time of loading, so that what the user is told and
        // what set_aside_broken_file uses later are the same.
        const QString aside = path + QStringLiteral(".broken-") +
                              QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
        unusable_file_ = LoadProblem{loaded.error().message, aside.toStdString()};
        return new_config();
    }
    json::Object cfg = std::move(loaded.value());
    const json::Array* list = workspaces_of(cfg);
    // An empty or missing list has no tokens to wait for, so edits may start at once.
    loading_ = list != nullptr && !list->empty();
    return cfg;
}

// Fills slots_ with what the secret store holds for each entry and adds one record per entry, in
// list order. load_file must have cleared both beforehand, since records are appended here.
void ConfigStore::read_tokens(json::Object& cfg) {
    json::Array* list = workspaces_of(cfg);
    if (list == nullptr || list->empty()) return;

    // The marker tells an empty store from one that answers "not found" for
    // everything because it is locked: every save that stores tokens writes it.
    const bool all_in_file = std::all_of(list->begin(), list->end(), [](const json::Value& entry) {
        return entry.as_object().find_text("token") != nullptr;
    });
    std::optional<std::string> problem;
    // Three outcomes matter: an error makes the tokens unreadable; a marker found means "not
    // found" for an account can be believed; no marker is a problem only if some entry lacks its
    // token in the file.
    Result<std::optional<std::string>> marker = secrets_->read(marker_account());
    if (!marker) {
        problem = marker.error().message;
    } else if (marker->has_value()) {
        marker_present_ = true;
    } else if (!all_in_file) {
        problem = "密钥库中没有本程序保存的令牌记录（可能已锁定）";
    }

    const std::vector<Target> targets = targets_of(cfg);
    bool any_unknown = false;
    for (std::size_t i = 0; i < list->size(); ++i) {
        json::Object& entry = (*list)[i].as_object();
        Slot slot;
        // Without the marker no account is read. The slot then stays unknown if there was a
        // problem, and counts as absent if all tokens came with the file.
        if (marker_present_) {
            Result<std::optional<std::string>> stored = secrets_->read(targets[i].account);
            if (!stored) {
                if (!problem) problem = stored.error().message;
            } else if (stored->has_value()) {
                slot = Slot{Slot::Existence::present, **stored};
            } else {
                slot.existence = Slot::Existence::absent;
            }
        } else if (!problem) {
            slot.existence = Slot::Existence::absent;  // nothing of ours in the store
        }
        slots_[targets[i].account] = slot;

        EntryRecord record{TokenState::read, targets[i].fingerprint, targets[i].account};
        // A token in the file wins over the stored one. The slot still keeps the stored value, so
        // the next save sees the difference and writes the file's token to the store.
        if (entry.find_text("token") == nullptr) {
            if (slot.existence == Slot::Existence::unknown) {
                record.state = TokenState::unknown;
                any_unknown = true;
            }
            // An absent account gives an empty token that counts as read, so a later save may
            // write over it; an unknown one shows the same empty text but is protected by its
            // state.
            entry.set("token", slot.existence == Slot::Existence::present ? slot.value : std::string());
        }
        entries_.push_back(std::move(record));
    }
    // problem is set whenever any_unknown is: a slot stays unknown only after a failed read or an
    // earlier problem.
    if (any_unknown) {
        say("无法读取系统密钥库，工作区未带令牌载入: " + *problem);
        unreadable_secrets_ = *problem;
    }
}

// A missing marker is an error here, although the read itself succeeded, because a locked store
// may answer the same way. Once this passes, "not found" for an account can be taken at its word.
Result<void> ConfigStore::check_store_readable() {
    Result<std::optional<std::string>> marker = secrets_->read(marker_account());
    if (!marker) return with_context("无法读取密钥库中已保存的令牌: ", marker.error());
    if (!marker->has_value()) {
        return make_error(ErrorKind::io,
                          "无法读取密钥库中已保存的令牌: 密钥库中没有本程序保存的令牌记录（可能已锁定）");
    }
    marker_present_ = true;
    return {};
}

Result<void> ConfigStore::set_aside_broken_file() {
    const QString path = QString::fromStdString(CONFIG_FILE);
    if (!QFileInfo::exists(path)) {
        broken_file_ = false;
        return {};
    }
    // The name the user was told at start.
    const QString aside = unusable_file_ ? QString::fromStdString(unusable_file_->kept_as)
                                         : path + QStringLiteral(".broken-") +
                                               QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QFile file(path);
    // QFile::rename does not overwrite, so if the name is taken the save fails and both files
    // stay.
    if (!file.rename(aside)) {
        return make_error(ErrorKind::io, "无法移走无法读取的配置文件: " + file.errorString().toStdString());
    }
    // Cleared once the file is moved, so a save repeated after a later failure does not try to
    // move it again.
    broken_file_ = false;
    say("已将无法读取的配置文件移至: " + QDir::toNativeSeparators(aside).toStdString());
    return {};
}

Result<void> ConfigStore::write_file(const json::Object& cfg) {
    // Tokens are erased from a copy; the caller's configuration keeps them in memory.
    json::Object bare = cfg;
    if (json::Array* list = workspaces_of(bare)) {
        for (json::Value& entry : *list) {
            if (entry.is_object()) entry.as_object().erase("token");
        }
    }
    Result<std::string> text =
        json::write_pretty(json::Value(std::move(bare)), local_agent::line_break(local_agent::native_line_separator()));
    if (!text) return text.error();

    // Temporary file in the same folder, synced, then renamed over the old one:
    // a crash or a full disk never leaves half a settings file.
    QSaveFile file(QString::fromStdString(CONFIG_FILE));
    if (!file.open(QIODevice::WriteOnly)) return make_error(ErrorKind::io, file.errorString().toStdString());
    const auto size = static_cast<qint64>(text->size());
    // commit does the replacing. If the write falls short or fails, commit is not reached, the
    // temporary file is dropped with the object and the old file stays.
    if (file.write(text->data(), size) != size || !file.commit()) {
        return make_error(ErrorKind::io, file.errorString().toStdString());
    }
    return {};
}

Result<void> ConfigStore::save_config(const json::Object& cfg) {
    Result<void> saved = save_steps(cfg);
    if (!saved) {
        say("保存配置失败 (" + CONFIG_FILE + "): " + saved.error().message);
        return saved;
    }
    say("配置已保存到: " + CONFIG_FILE);
    return {};
}

// Works in phases: decide what each account must hold, read what is needed, write tokens with a
// journal, write the file, then tidy up. Errors are returned up to the writing of the file; after
// it, nothing fails the save.
Result<void> ConfigStore::save_steps(const json::Object& cfg) {
    const json::Array* list = workspaces_of(cfg);
    const std::size_t count = list != nullptr ? list->size() : 0;
    // Tokens are tied to entries by position, so a list of another length would hand them to the
    // wrong entries.
    if (count != entries_.size() ||
        (list != nullptr && !std::all_of(list->begin(), list->end(), [](const auto& e) { return e.is_object(); }))) {
        return make_error(ErrorKind::general, "工作区列表的改动未经配置存储，无法确定令牌的归属");
    }
    const std::vector<Target> targets = targets_of(cfg);

    // What each entry's account must hold after the save; nullopt keeps an
    // unknown token where it is.
    std::vector<std::optional<std::string>> values(count);
    std::vector<std::size_t> moved;  // unknown tokens whose account changes
    std::vector<std::size_t> typed_in_place;
    for (std::size_t i = 0; i < count; ++i) {
        const EntryRecord& record = entries_[i];
        const std::string token = token_of((*list)[i].as_object());
        if (record.state == TokenState::unknown && token.empty()) {
            // replace_workspace updates the recorded fingerprint. A difference here means the
            // name, server or folder was changed in place, or entries were reordered, and the
            // stored token can no longer be matched to its entry.
            if (record.fingerprint != targets[i].fingerprint) {
                return make_error(ErrorKind::general, "工作区列表的改动未经配置存储，无法确定令牌的归属");
            }
            // After a rename through replace_workspace the record still names the old account
            // while the target names the new one, so the token must be carried over. With equal
            // accounts nothing is read or written for this entry.
            if (record.slot != targets[i].account) moved.push_back(i);
            continue;
        }
        if (record.state == TokenState::unknown) typed_in_place.push_back(i);
        values[i] = token;
    }

    std::set<std::string> kept;
    for (const Target& target : targets) kept.insert(target.account);
    // Accounts known or suspected to exist that no entry calls for any more: those of deleted
    // entries, and the old accounts of renamed ones.
    std::vector<std::string> stale;
    for (const auto& [account, slot] : slots_) {
        if (slot.existence != Slot::Existence::absent && kept.count(account) == 0) stale.push_back(account);
    }
    const auto unknown_slot = [this](const std::string& account) {
        auto it = slots_.find(account);
        return it != slots_.end() && it->second.existence == Slot::Existence::unknown;
    };
    // Entries with unknown tokens that stay where they are need no reading, so other settings can
    // still be saved while the store is locked. A deletion does need it, and fails until the store
    // can be read.
    bool must_read = !moved.empty() || !stale.empty();
    for (std::size_t i = 0; i < count; ++i) must_read = must_read || (values[i] && unknown_slot(targets[i].account));

    // Everything that has to be read is read before anything is written.
    if (must_read) {
        if (auto readable = check_store_readable(); !readable) return readable;
    }
    for (std::size_t i : moved) {
        // The slot is set here: unknown records come from read_tokens, which fills it in, and
        // replace_workspace leaves it alone.
        Result<std::optional<std::string>> stored = secrets_->read(*entries_[i].slot);
        if (!stored) return with_context("无法读取密钥库中已保存的令牌: ", stored.error());
        values[i] = stored->value_or(std::string());
    }
    // An account about to be written whose content is unknown is read first. Otherwise a roll back
    // would have no value to restore, and an equal token could not be recognised.
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& account = targets[i].account;
        if (!values[i] || !unknown_slot(account)) continue;
        Result<std::optional<std::string>> stored = secrets_->read(account);
        if (!stored) return with_context("无法读取密钥库中已保存的令牌: ", stored.error());
        slots_[account] = stored->has_value() ? Slot{Slot::Existence::present, **stored}
                                              : Slot{Slot::Existence::absent, std::string()};
    }

    std::vector<std::pair<std::string, std::string>> writes;
    for (std::size_t i = 0; i < count; ++i) {
        if (!values[i]) continue;
        auto it = slots_.find(targets[i].account);
        const bool same =
            it != slots_.end() && it->second.existence == Slot::Existence::present && it->second.value == *values[i];
        // An empty token is written as an empty text when the account is absent or differs; it
        // does not remove the account.
        if (!same) writes.emplace_back(targets[i].account, *values[i]);
    }
    // The marker goes in before the first token. If the order were reversed, a crash in between
    // would leave tokens that the next load reports as unreadable. It is not undone when the save
    // fails.
    if (!writes.empty() && !marker_present_) {
        if (auto marked = secrets_->write(marker_account(), "1"); !marked) {
            return with_context("无法把令牌存入密钥库: ", marked.error());
        }
        marker_present_ = true;
    }

    // Each write remembers what the account held, so a failure further on can
    // put every token back.
    std::vector<std::pair<std::string, Slot>> journal;
    // Undoes the journal from its newest entry back. An account that was absent before is removed
    // again; unknown does not occur, since those were read above. If undoing fails, the slot
    // becomes unknown, so the next save reads the account before writing to it.
    const auto roll_back = [this, &journal](Error error) {
        bool complete = true;
        for (auto it = journal.rbegin(); it != journal.rend(); ++it) {
            const auto& [account, previous] = *it;
            const Result<void> undone = previous.existence == Slot::Existence::present
                                            ? secrets_->write(account, previous.value)
                                            : secrets_->remove(account);
            if (undone) {
                slots_[account] = previous;
            } else {
                slots_[account] = Slot{};
                complete = false;
            }
        }
        if (!complete) error.message += "（部分令牌未能恢复）";
        return error;
    };
    for (const auto& [account, value] : writes) {
        auto it = slots_.find(account);
        Slot previous = it != slots_.end() ? it->second : Slot{Slot::Existence::absent, std::string()};
        if (auto written = secrets_->write(account, value); !written) {
            return roll_back(with_context("无法把令牌存入密钥库: ", written.error()));
        }
        // Entered after the write succeeded, so the roll back deals with accounts that were really
        // changed.
        journal.emplace_back(account, std::move(previous));
        slots_[account] = Slot{Slot::Existence::present, value};
    }

    if (broken_file_) {
        if (auto aside = set_aside_broken_file(); !aside) return roll_back(aside.error());
    }
    // From here on the new list is in force. Old accounts are removed only after this point, so a
    // crash before it leaves the old file with its tokens: after a rename, both the old and the
    // new account exist for a while.
    if (auto written = write_file(cfg); !written) return roll_back(written.error());

    // The file no longer names these accounts. One that cannot be removed now
    // stays on the list and is tried again by the next save.
    for (const std::string& account : stale) {
        if (secrets_->remove(account)) slots_.erase(account);
    }
    // Records change only after the file is written, so a failed save leaves them as they were and
    // the same save can be tried again.
    for (std::size_t i = 0; i < count; ++i) {
        EntryRecord& record = entries_[i];
        record.fingerprint = targets[i].fingerprint;
        record.slot = targets[i].account;
    }
    for (std::size_t i : moved) entries_[i].state = TokenState::read;
    // A token the user entered for an unknown entry has replaced the stored one, so the entry is
    // no longer protected as unknown.
    for (std::size_t i : typed_in_place) entries_[i].state = TokenState::typed;
    return {};
}

std::string ConfigStore::workspace_id(const json::Object& entry) {
    return local_agent::workspace_identity(entry);
}

std::string ConfigStore::new_workspace_id() {
    const quint64 high = QRandomGenerator::system()->generate64();
    const quint64 low = QRandomGenerator::system()->generate64();
    // Both halves are padded to 16 hex digits, so the text has 32 in every case: a half of 255
    // becomes fourteen zeros and "ff".
    return QStringLiteral("%1%2").arg(high, 16, 16, QLatin1Char('0')).arg(low, 16, 16, QLatin1Char('0')).toStdString();
}

Result<void> ConfigStore::append_workspace(json::Object& cfg, json::Object entry) {
    json::Array* list = workspaces_of(cfg);
    if (list == nullptr) return make_error(ErrorKind::invalid_value, "配置中没有工作区列表 \"workspaces\"");
    if (!entry.contains("token")) entry.set("token", "");
    // The fingerprint is taken before entry is moved into the list. No slot is recorded, as
    // nothing has been stored for this entry yet; the next save fills it in.
    entries_.push_back(EntryRecord{TokenState::typed, fingerprint(entry), std::nullopt});
    list->push_back(std::move(entry));
    return {};
}

Result<void> ConfigStore::replace_workspace(json::Object& cfg, std::size_t index, json::Object entry) {
    json::Array* list = workspaces_of(cfg);
    if (list == nullptr || index >= list->size() || index >= entries_.size()) {
        return make_error(ErrorKind::invalid_argument, "没有第 " + std::to_string(index) + " 个工作区");
    }
    if (!entry.contains("token")) entry.set("token", "");
    if (entry.find_text("id") == nullptr && (*list)[index].is_object()) {
        // An entry from before identities gets one only when its name or
        // folder change, which would otherwise change what it is known by.
        const std::string old_id = workspace_id((*list)[index].as_object());
        if (old_id != workspace_id(entry)) entry.set("id", old_id);
    }
    EntryRecord& record = entries_[index];
    // An empty token in the new record does not mean "clear it" while the stored one is unknown. A
    // non-empty one ends that state and will replace what is stored.
    const bool still_unknown = record.state == TokenState::unknown && token_of(entry).empty();
    record.state = still_unknown ? TokenState::unknown : TokenState::typed;
    // record.slot is left at the old account on purpose: save_steps compares it with the new one
    // to find tokens that have to move.
    record.fingerprint = fingerprint(entry);
    (*list)[index] = std::move(entry);
    return {};
}

// slots_ is not touched, which is how the next save finds the account to remove. With two
// identical entries at ranks 0 and 1, erasing the first moves the second to rank 0: the save
// writes its token there, if it differs, and removes the account of rank 1.
Result<void> ConfigStore::erase_workspace(json::Object& cfg, std::size_t index) {
    json::Array* list = workspaces_of(cfg);
    if (list == nullptr || index >= list->size() || index >= entries_.size()) {
        return make_error(ErrorKind::invalid_argument, "没有第 " + std::to_string(index) + " 个工作区");
    }
    list->erase(list->begin() + static_cast<std::ptrdiff_t>(index));
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
    return {};
}

void ConfigStore::append_mcp_server(json::Object& cfg, json::Object entry) {
    json::Value* list = cfg.find("mcp_servers");
    if (list == nullptr || !list->is_array()) {
        // A member that is not an array is replaced by an empty one. The list is looked up again
        // because the earlier pointer is null or refers to the old value.
        cfg.set("mcp_servers", json::Array{});
        list = cfg.find("mcp_servers");
    }
    list->as_array().push_back(std::move(entry));
}

bool ConfigStore::remove_mcp_server(json::Object& cfg, const json::Object& entry) {
    json::Value* list = cfg.find("mcp_servers");
    if (list == nullptr || !list->is_array()) return false;
    json::Array& entries = list->as_array();
    // The order of keys does not matter for the match. Further entries equal to this one stay in
    // the list.
    auto it = std::find_if(entries.begin(), entries.end(), [&entry](const json::Value& candidate) {
        return candidate.is_object() && same_members(candidate.as_object(), entry);
    });
    if (it == entries.end()) return false;
    entries.erase(it);
    return true;
}

ConfigStore::TokenState ConfigStore::token_state(std::size_t index) const {
    // A position without a record answers typed, so asking for one out of range does no harm.
    return index < entries_.size() ? entries_[index].state : TokenState::typed;
}

// Holds the records alone. slots_ and marker_present_ are left out because they describe the
// secret store, which going back in memory does not change.
struct ConfigStore::Checkpoint::Records {
    std::vector<EntryRecord> entries;
};

ConfigStore::Checkpoint::Checkpoint(json::Object cfg, std::shared_ptr<const Records> records)
    : cfg_(std::move(cfg)), records_(std::move(records)) {}

ConfigStore::Checkpoint ConfigStore::checkpoint(const json::Object& cfg) const {
    return Checkpoint(cfg, std::make_shared<const Checkpoint::Records>(Checkpoint::Records{entries_}));
}

// Configuration and records go back together; restoring one without the other would tie tokens to
// the wrong entries. The checkpoint is copied from, so it can be used again.
void ConfigStore::roll_back(json::Object& cfg, const Checkpoint& checkpoint) {
    cfg = checkpoint.cfg_;
    entries_ = checkpoint.records_->entries;
}

}  // namespace settings

#include "config_store.moc"

/*
 * Converts between the "settings" object of the configuration and an AppSettings value, in memory.
 * Reading is tolerant: a missing or misfit member leaves its default, so there is no failure to
 * report. Writing starts from the members already there and changes just those it knows.
 */
#include "settings/app_settings.h"

#include <utility>

namespace settings {

namespace json = local_agent::json;

namespace {

constexpr char SETTINGS_KEY[] = "settings";

// Absent, of another type and a real false all read as false: the text "true" or the number 1 does
// not switch an option on.
bool flag(const json::Object& object, std::string_view key) {
    const json::Value* value = object.find(key);
    return value != nullptr && value->is_bool() && value->as_bool();
}

}  // namespace

AppSettings read_app_settings(const json::Object& config) {
    AppSettings values;
    const json::Value* object = config.find(SETTINGS_KEY);
    if (object == nullptr || !object->is_object()) return values;
    const json::Object& members = object->as_object();
    values.keep_in_tray = flag(members, "keep_in_tray");
    values.start_at_login = flag(members, "start_at_login");
    values.retry_forever = flag(members, "retry_forever");
    // An empty text counts as no workspace, so a set auto_connect holds a non-empty name.
    if (const std::string* name = members.find_text("auto_connect"); name != nullptr && !name->empty()) {
        values.auto_connect = *name;
    }
    return values;
}

void write_app_settings(json::Object& config, const AppSettings& values) {
    json::Value* existing = config.find(SETTINGS_KEY);
    json::Object members = existing != nullptr && existing->is_object() ? existing->as_object() : json::Object{};
    members.set("keep_in_tray", values.keep_in_tray);
    members.set("start_at_login", values.start_at_login);
    // Written only when on: a file stays as older versions wrote it.
    if (values.retry_forever) {
        members.set("retry_forever", true);
    } else {
        members.erase("retry_forever");
    }
    if (values.auto_connect) {
        members.set("auto_connect", *values.auto_connect);
    } else {
        members.erase("auto_connect");
    }
    config.set(SETTINGS_KEY, std::move(members));
}

}  // namespace settings

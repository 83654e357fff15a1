#pragma once

#include <string>
#include <utility>
#include <variant>

namespace local_agent {

// Failure categories the agent tells apart; the wire only ever sees the message,
// but callers (is_in_workspace, delete_file retries, tests) branch on the kind.
enum class ErrorKind {
    refusal,           // sandbox refused the path (a permission error of its own)
    not_found,         // a file the operation needs is not there
    invalid_value,     // a value of the right type that cannot be used
    invalid_argument,  // an argument of the wrong JSON type
    permission,        // the platform denied access
    io,                // any other platform failure
    decode,            // malformed JSON or undecodable bytes
    general,           // everything else
};

struct Error {
    ErrorKind kind = ErrorKind::general;
    std::string message;  // UTF-8, exactly the text that reaches the peer
    // When set, the message as a person sees it: the peer's parts escaped,
    // the agent's own line breaks kept. Else the whole message is the peer's
    // to escape.
    std::string shown = {};
};

inline Error make_error(ErrorKind kind, std::string message) {
    return Error{kind, std::move(message)};
}

// A value or the error that prevented it. Small on purpose: no exception
// crosses a slot or an event loop, so fallible calls return one of these.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}      // NOLINT(google-explicit-constructor)
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const { return std::get<1>(state_); }

private:
    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT(google-explicit-constructor)

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return error_; }

private:
    Error error_;
    bool failed_ = false;
};

}  // namespace local_agent

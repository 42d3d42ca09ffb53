#pragma once
// Expected failures are values: the error side is the user-facing text, shown unchanged, and
// where it is known a cause code that lets a host decide what to offer without reading the text.
#include <string>
#include <utility>
#include <variant>

#include "base/cause.hpp"

namespace tovra {

struct Error {
    std::string message;
    Cause cause = Cause::None;
};

inline Error fail(std::string message) { return Error{std::move(message)}; }
inline Error fail(Cause cause, std::string message) { return Error{std::move(message), cause}; }
// The same failure with its text extended; the cause stays.
inline Error fail(Error error, std::string message) {
    return Error{std::move(message), error.cause};
}

template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const std::string& error() const { return std::get<1>(v_).message; }
    Cause cause() const { return std::get<1>(v_).cause; }
    // The whole failure, to pass on unchanged.
    Error failure() const { return std::get<1>(v_); }

  private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return error_.message; }
    Cause cause() const { return error_.cause; }
    Error failure() const { return error_; }

  private:
    Error error_;
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace tovra

// Propagates a failure in one line: on error the enclosing function returns the same failure.
//   TOVRA_TRY(save_config(path, config));            // a Status or a Result whose value is unused
//   TOVRA_TRY_ASSIGN(auto dir, resolve_data_dir());  // binds the value on success
#define TOVRA_TRY(expr)                                          \
    do {                                                         \
        if (auto tovra_try_result_ = (expr); !tovra_try_result_) \
            return tovra_try_result_.failure();                  \
    } while (false)

#define TOVRA_TRY_CONCAT_INNER_(a, b) a##b
#define TOVRA_TRY_CONCAT_(a, b) TOVRA_TRY_CONCAT_INNER_(a, b)
#define TOVRA_TRY_ASSIGN(decl, expr) \
    TOVRA_TRY_ASSIGN_IMPL_(TOVRA_TRY_CONCAT_(tovra_try_, __LINE__), decl, expr)
#define TOVRA_TRY_ASSIGN_IMPL_(tmp, decl, expr) \
    auto tmp = (expr);                          \
    if (!tmp) return tmp.failure();             \
    decl = std::move(tmp).value()

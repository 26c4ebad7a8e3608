// What a step below the driver reports instead of ending the run.
//
// A step that cannot go on logs its line where it fails, as before, and
// returns a Failure carrying the exit code that the run is to end with. The
// callers pass it up unchanged; only the driver (launcher/) ends the run.
#pragma once

#include <optional>
#include <utility>

struct Failure {
    int exitCode = 1;
};

// Success, or the Failure of a step that returns nothing else.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Failure failure) : failure_(failure) {}  // NOLINT: a Failure is a Status
    bool ok() const { return !failure_.has_value(); }
    explicit operator bool() const { return ok(); }
    // Only for a Status that is not ok().
    Failure failure() const { return *failure_; }

private:
    std::optional<Failure> failure_;
};

// A value, or the Failure of the step that was to produce it.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}   // NOLINT: a value is a Result
    Result(Failure failure) : failure_(failure) {}  // NOLINT: so is a Failure
    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    // Only for a Result that is ok().
    T& value() & { return *value_; }
    const T& value() const& { return *value_; }
    T&& value() && { return std::move(*value_); }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    T& operator*() & { return *value_; }
    // Only for a Result that is not ok().
    Failure failure() const { return failure_; }
    // The failure as a Status, to pass it up from a step that returns none.
    Status status() const { return ok() ? Status() : Status(failure_); }

private:
    std::optional<T> value_;
    Failure failure_;
};

// A value bound to the lock that guards it: the value is reachable only
// through a handle that holds the lock, so no code can touch it unlocked or
// under another data's lock by mistake.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace quarrin::base {

template <class T, class Mutex = std::mutex>
class Guarded {
public:
    // The value while a lock of kind Lock is held; ValueRef is T& or const T&.
    template <class ValueRef, class Lock>
    class Handle {
    public:
        Handle(ValueRef value, typename Lock::mutex_type& mu) : lock_(mu), value_(value) {}
        ValueRef operator*() const { return value_; }
        std::remove_reference_t<ValueRef>* operator->() const { return &value_; }

    private:
        Lock lock_;
        ValueRef value_;
    };

    // The value made from `args`.
    template <class... Args>
    explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
    // The mutex made from `mutex_arg`, the value from `args`.
    template <class MutexArg, class... Args>
    Guarded(std::piecewise_construct_t, MutexArg&& mutex_arg, Args&&... args)
        : mu_(std::forward<MutexArg>(mutex_arg)), value_(std::forward<Args>(args)...) {}
    Guarded() = default;
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Sole access while the handle lives.
    Handle<T&, std::unique_lock<Mutex>> lock() { return {value_, mu_}; }
    // Read access; shared with other readers where Mutex is a read-write lock.
    auto read() const {
        if constexpr (std::is_same_v<Mutex, std::shared_mutex>) {
            return Handle<const T&, std::shared_lock<Mutex>>(value_, mu_);
        } else {
            return Handle<const T&, std::unique_lock<Mutex>>(value_, mu_);
        }
    }
    // Sole access through the mutex's raw lock, for the one caller a
    // mutex with a side effect on locking must spare it (the history
    // writer's own jobs, which the store's lock would wait for).
    auto lock_raw()
        requires requires(Mutex& m) { m.raw(); }
    {
        return Handle<T&, std::unique_lock<std::remove_reference_t<decltype(mu_.raw())>>>(value_, mu_.raw());
    }
    // A copy of the value, taken under the lock.
    T copy() const { return *read(); }
    // Replaces the value under the lock and hands back the one before.
    T exchange(T value) { return std::exchange(*lock(), std::move(value)); }

private:
    mutable Mutex mu_;
    T value_;
};

}  // namespace quarrin::base

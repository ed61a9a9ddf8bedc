#pragma once
// A non-owning reference to a callable, for a callback that runs only during
// the call it is passed to: no copy of the callable and no allocation, where
// std::function allocates once the captures pass its small buffer (on the
// event path, per event).

#include <memory>
#include <type_traits>
#include <utility>

template <typename Signature>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
public:
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef> &&
                                                      std::is_invocable_r_v<R, F &, Args...>>>
    FunctionRef(F &&callable) noexcept // NOLINT: converts like std::function
        : m_Callable(const_cast<void *>(static_cast<const void *>(std::addressof(callable)))),
          m_Call([](void *target, Args... args) -> R {
              return (*static_cast<std::remove_reference_t<F> *>(target))(std::forward<Args>(args)...);
          })
    {
    }

    R operator()(Args... args) const { return m_Call(m_Callable, std::forward<Args>(args)...); }

private:
    void *m_Callable;
    R (*m_Call)(void *, Args...);
};

// A move-only callback that runs at most once. Calling it consumes it:
// `std::move(callback)(arguments)`; afterwards it is empty. Destroying a
// callback that never ran releases what it captured without running it.
// Calling an empty callback is a programming error and aborts.
#pragma once

#include <cstdlib>
#include <memory>
#include <type_traits>
#include <utility>

template <typename Signature>
class OnceCallback;

template <typename Result, typename... Arguments>
class OnceCallback<Result(Arguments...)> {
 public:
  OnceCallback() = default;

  template <typename Function,
            typename = std::enable_if_t<
                !std::is_same_v<std::decay_t<Function>, OnceCallback> &&
                std::is_invocable_r_v<Result, std::decay_t<Function>&, Arguments...>>>
  OnceCallback(Function&& function)  // NOLINT: implicit, like std::function.
      : callable_(
            std::make_unique<Model<std::decay_t<Function>>>(std::forward<Function>(function))) {}

  OnceCallback(OnceCallback&&) noexcept = default;
  OnceCallback& operator=(OnceCallback&&) noexcept = default;

  explicit operator bool() const { return callable_ != nullptr; }

  Result operator()(Arguments... arguments) && {
    if (!callable_) std::abort();
    // Take ownership first, so that the callback is empty even while it runs
    // and its captures die when the call returns.
    std::unique_ptr<Concept> callable = std::move(callable_);
    return callable->run(std::forward<Arguments>(arguments)...);
  }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual Result run(Arguments... arguments) = 0;
  };
  template <typename Function>
  struct Model final : Concept {
    explicit Model(Function function) : function(std::move(function)) {}
    Result run(Arguments... arguments) override {
      return function(std::forward<Arguments>(arguments)...);
    }
    Function function;
  };

  std::unique_ptr<Concept> callable_;
};

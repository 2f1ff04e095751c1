#pragma once
// Errors are values: a full message text plus an optional cause and typed detail.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

#include <fmt/format.h>

namespace pellora {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, Error cause)
      : text_(std::move(text)), cause_(std::make_shared<Error>(std::move(cause))) {}

  // An error carrying a typed detail (for example HTTPStatusError) that callers find with As<T>().
  template <class D>
  static Error WithDetail(D detail, std::string text) {
    Error e(std::move(text));
    e.detail_ = std::make_shared<D>(std::move(detail));
    e.detail_type_ = std::type_index(typeid(D));
    return e;
  }
  template <class D>
  static Error WithDetail(D detail, std::string text, Error cause) {
    Error e(std::move(text), std::move(cause));
    e.detail_ = std::make_shared<D>(std::move(detail));
    e.detail_type_ = std::type_index(typeid(D));
    return e;
  }

  // The whole message, causes included ("decode poll response: unexpected EOF").
  const std::string& Text() const { return text_; }
  const char* what() const { return text_.c_str(); }
  const Error* Cause() const { return cause_.get(); }

  // The first detail of type D along the cause chain, or nullptr.
  template <class D>
  const D* As() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (e->detail_ && e->detail_type_ == std::type_index(typeid(D))) {
        return static_cast<const D*>(e->detail_.get());
      }
    }
    return nullptr;
  }
  template <class D>
  bool Is() const { return As<D>() != nullptr; }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const void> detail_;
  std::type_index detail_type_{typeid(void)};
};

// A value or an Error. [[nodiscard]]: a dropped result is a dropped error; where ignoring one is
// right, say so with (void) and a comment.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// "context: cause", with the cause kept in the chain.
inline Error Wrap(Error cause, std::string_view context) {
  std::string text;
  text.reserve(context.size() + 2 + cause.Text().size());
  text.append(context).append(": ").append(cause.Text());
  return Error(std::move(text), std::move(cause));
}

// An arbitrary text around the cause, e.g. "%w: %s" as WrapText(cause, cause.Text() + ": " + stderr).
inline Error WrapText(Error cause, std::string text) { return Error(std::move(text), std::move(cause)); }

// Markers for context ends; texts match the conventional "context canceled" forms.
struct CanceledError {};
struct DeadlineExceededError {};
Error ErrCanceled();
Error ErrDeadlineExceeded();
inline bool IsCanceled(const Error& e) { return e.Is<CanceledError>(); }
inline bool IsDeadlineExceeded(const Error& e) { return e.Is<DeadlineExceededError>(); }
// Either of the two: the operation ended because its context did.
inline bool IsContextError(const Error& e) { return IsCanceled(e) || IsDeadlineExceeded(e); }

}  // namespace pellora

template <>
struct fmt::formatter<pellora::Error> : fmt::formatter<std::string_view> {
  auto format(const pellora::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};

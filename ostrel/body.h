// A request body on its way from the HTTP side to the call.
#ifndef OSTREL_BODY_H_
#define OSTREL_BODY_H_

#include <functional>
#include <string>
#include <utility>

namespace ostrel {

// The bytes of one request body, held once from the connection that read
// them to the call that sends them, and what their memory counts against:
// `on_free` runs once the bytes are freed, on whichever thread frees them
// (the RPC library's, once it has sent them). Move-only.
class Body {
 public:
  Body() = default;
  // `utf8`: whether `bytes` are well-formed UTF-8, as the reader found while
  // they arrived; a body that is not is never sent.
  Body(std::string bytes, bool utf8, std::function<void()> on_free)
      : bytes_(std::move(bytes)), utf8_(utf8), on_free_(std::move(on_free)) {}
  Body(Body&& other) noexcept
      : bytes_(std::move(other.bytes_)),
        utf8_(other.utf8_),
        on_free_(std::exchange(other.on_free_, nullptr)) {}
  Body& operator=(Body&& other) noexcept {
    if (this != &other) {
      Free();
      bytes_ = std::move(other.bytes_);
      utf8_ = other.utf8_;
      on_free_ = std::exchange(other.on_free_, nullptr);
    }
    return *this;
  }
  ~Body() { Free(); }

  const std::string& bytes() const { return bytes_; }
  bool utf8() const { return utf8_; }

 private:
  void Free() {
    std::string().swap(bytes_);
    if (auto on_free = std::exchange(on_free_, nullptr)) on_free();
  }

  std::string bytes_;
  bool utf8_ = true;
  std::function<void()> on_free_;
};

}  // namespace ostrel

#endif  // OSTREL_BODY_H_

// A copyable handle to a byte stream owned through a shared_ptr, so the read
// half and the write half of one stream can go to two tasks and to generic
// code (asio::async_read/async_write, the framing reader, the jittered writer)
// that takes streams by value.
#pragma once

#include <memory>
#include <utility>

namespace vorn_common {

template <class Stream>
class SharedStream {
 public:
  using executor_type = typename Stream::executor_type;

  explicit SharedStream(std::shared_ptr<Stream> s) : s_(std::move(s)) {}

  executor_type get_executor() const { return s_->get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& t) {
    return s_->async_read_some(b, std::forward<Token>(t));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& t) {
    return s_->async_write_some(b, std::forward<Token>(t));
  }
  void finish() requires requires(Stream& s) { s.finish(); }
  { s_->finish(); }

  Stream& get() const { return *s_; }

 private:
  std::shared_ptr<Stream> s_;
};

}  // namespace vorn_common

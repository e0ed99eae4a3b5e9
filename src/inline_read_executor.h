#pragma once

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <type_traits>
#include <utility>

namespace tavrinel {

// The executor of a WebSocket read's completion. Beast posts the completion of a read that finds
// its frame already buffered, so every such frame costs a turn of the scheduler (and with it a
// look at the kernel for new events); a reader in a run of texts would then take one text per
// turn. Here such a completion runs at once, on this thread, when the strand is already running
// here, up to a few nested at a time; beyond that, and anywhere else, it is posted to the strand
// as usual. Everything else goes to the strand unchanged.
class InlineReadExecutor {
 public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  explicit InlineReadExecutor(Strand strand) : strand_(std::move(strand)) {}

  boost::asio::execution_context& context() const noexcept { return strand_.context(); }
  void on_work_started() const noexcept { strand_.on_work_started(); }
  void on_work_finished() const noexcept { strand_.on_work_finished(); }

  template <class Function, class Allocator>
  void dispatch(Function&& f, const Allocator& a) const {
    strand_.dispatch(std::forward<Function>(f), a);
  }
  template <class Function, class Allocator>
  void post(Function&& f, const Allocator& a) const {
    if (depth() < kMaxNested && strand_.running_in_this_thread()) {
      ++depth();
      const Nested nested;
      std::decay_t<Function> run(std::forward<Function>(f));
      std::move(run)();
      return;
    }
    strand_.post(std::forward<Function>(f), a);
  }
  template <class Function, class Allocator>
  void defer(Function&& f, const Allocator& a) const {
    strand_.defer(std::forward<Function>(f), a);
  }

  friend bool operator==(const InlineReadExecutor& a, const InlineReadExecutor& b) noexcept {
    return a.strand_ == b.strand_;
  }
  friend bool operator!=(const InlineReadExecutor& a, const InlineReadExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  static constexpr int kMaxNested = 16;
  static int& depth() {
    thread_local int nested = 0;
    return nested;
  }
  struct Nested {
    ~Nested() { --depth(); }
  };

  Strand strand_;
};

}  // namespace tavrinel

#include "async/blocking_pool.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace vardel::async {

struct BlockingPool::Impl {
  explicit Impl(std::size_t threads) : pool(threads) {}
  asio::thread_pool pool;
};

BlockingPool::BlockingPool(std::size_t threads) : impl_(std::make_unique<Impl>(threads == 0 ? 1 : threads)) {}

BlockingPool::~BlockingPool() {
  impl_->pool.stop();  // queued functions are dropped (their awaiting tasks see operation_aborted)
  impl_->pool.join();  // running ones finish
}

void BlockingPool::submit(std::move_only_function<void()> job) { asio::post(impl_->pool, std::move(job)); }

BlockingPool& default_blocking_pool() {
  static BlockingPool pool(2);
  return pool;
}

}  // namespace vardel::async

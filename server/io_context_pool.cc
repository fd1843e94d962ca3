#include "server/io_context_pool.h"

#include <algorithm>
#include <thread>

namespace tarnwick::server {

IoContextPool::IoContextPool(unsigned threads) {
  threads = std::max(threads, 1u);
  for (unsigned i = 0; i < threads; ++i) {
    // A hint of one thread: the context never wakes another to run a handler.
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    guards_.push_back(boost::asio::make_work_guard(*contexts_.back()));
  }
}

IoContextPool::~IoContextPool() {
  guards_.clear();
  for (auto& context : contexts_) context.reset();
}

boost::asio::io_context& IoContextPool::next() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void IoContextPool::Run() {
  std::vector<std::thread> threads;
  for (size_t i = 1; i < contexts_.size(); ++i) {
    threads.emplace_back([context = contexts_[i].get()] { context->run(); });
  }
  contexts_.front()->run();
  for (auto& thread : threads) thread.join();
}

void IoContextPool::Stop() {
  // stop() is safe from any thread; the guards need not be reset for it.
  for (auto& context : contexts_) context->stop();
}

}  // namespace tarnwick::server

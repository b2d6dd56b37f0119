#include "http/blocking_work.hpp"

#include <boost/asio/execution_context.hpp>
#include <mutex>
#include <memory>

namespace qv::http {
namespace {

// Lives in the io_context's service registry. Services are shut down newest first, and this one
// is made after the context's scheduler, so its shutdown joins the pool while the scheduler can
// still take (and then destroy) what the last closures post back.
class BlockingWorkService : public boost::asio::execution_context::service {
public:
    using key_type = BlockingWorkService;
    static inline boost::asio::execution_context::id id;

    explicit BlockingWorkService(boost::asio::execution_context& context)
        : boost::asio::execution_context::service(context) {}

    boost::asio::thread_pool& pool() {
        std::lock_guard lock(mutex_);
        if (!pool_) pool_ = std::make_unique<boost::asio::thread_pool>(kBlockingThreads);  // threads only once needed
        return *pool_;
    }

private:
    void shutdown() override {
        std::unique_ptr<boost::asio::thread_pool> pool;
        {
            std::lock_guard lock(mutex_);
            pool.swap(pool_);
        }
        if (pool) pool->join();
    }

    std::mutex mutex_;
    std::unique_ptr<boost::asio::thread_pool> pool_;
};

}  // namespace

boost::asio::thread_pool& blocking_pool(const boost::asio::any_io_executor& executor) {
    auto& context = boost::asio::query(executor, boost::asio::execution::context);
    return boost::asio::use_service<BlockingWorkService>(context).pool();
}

}  // namespace qv::http

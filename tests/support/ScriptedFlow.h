// A flow for the progress dialog that a test drives step by step: the worker runs what the test
// pushes, so the test decides when each report is made and how the run ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "Downloader/Downloader.h"
#include "Downloader/MainDlg.h"

namespace skvtest {

// Steps the driver hands to the worker; a step that returns a value ends the flow with it.
class ScriptedFlow {
public:
    using Step = std::function<std::optional<uint32_t>(CMainDlg&, Downloader&)>;

    // Queues a step; the future is ready once the worker has run it.
    std::shared_future<void> Push(Step step) {
        auto item = std::make_shared<Item>(Item{std::move(step), {}});
        std::shared_future<void> done = item->done.get_future().share();
        {
            std::lock_guard<std::mutex> guard(mutex_);
            steps_.push_back(item);
        }
        changed_.notify_all();
        return done;
    }
    // Runs a step and waits for it.
    void Do(Step step) { Push(std::move(step)).wait(); }
    void Sink(uint32_t stage, double fraction = 0) {
        Do([this, stage, fraction](CMainDlg&, Downloader& d) -> std::optional<uint32_t> {
            lastSink = CallbackSink(stage, fraction, &d);
            return std::nullopt;
        });
    }
    void End(uint32_t result) {
        Push([=](CMainDlg&, Downloader&) -> std::optional<uint32_t> { return result; });
    }

    CMainDlg::Flow AsFlow() {
        return [this](CMainDlg& dialog, Downloader& downloader) -> uint32_t {
            downloader.dialog = &dialog;  // what Run does first
            for (;;) {
                std::shared_ptr<Item> item;
                {
                    std::unique_lock<std::mutex> lock(mutex_);
                    changed_.wait(lock, [&] { return !steps_.empty(); });
                    item = steps_.front();
                    steps_.pop_front();
                }
                std::optional<uint32_t> result = item->step(dialog, downloader);
                item->done.set_value();
                if (result) return *result;
            }
        };
    }

    std::atomic<uint32_t> lastSink{0};

private:
    struct Item {
        Step step;
        std::promise<void> done;
    };
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<Item>> steps_;
};

}  // namespace skvtest

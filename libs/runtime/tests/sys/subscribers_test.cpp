#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/sys/subscribers.hpp"

namespace {

struct listener_t {
    listener_t(std::vector<std::string>& log, std::string name) : log_(&log), name_(std::move(name)) {}
    void hear() { log_->push_back(name_); }

    std::vector<std::string>* log_;
    std::string name_;
};

class WeakSubscribers : public ::testing::Test {
protected:
    // A new listener, added to the list.
    std::shared_ptr<listener_t> added(const std::string& name)
    {
        auto listener = std::make_shared<listener_t>(log_, name);
        list_.add(listener);
        return listener;
    }

    // Who heard one for_each call, in order; the log starts empty again.
    std::vector<std::string> heard()
    {
        std::vector<std::string> out;
        out.swap(log_);
        return out;
    }

    using names = std::vector<std::string>;

    std::vector<std::string> log_;
    runtime::weak_subscribers_t<listener_t> list_;
};

TEST_F(WeakSubscribers, CallsTheLiveOnesInOrderAndSkipsTheGone)
{
    auto a = added("a");
    auto b = added("b");
    auto c = added("c");
    b.reset();

    list_.for_each([](listener_t& l) { l.hear(); });
    EXPECT_EQ(heard(), (names{"a", "c"}));

    const auto alive = list_.live();
    ASSERT_EQ(alive.size(), 2u);
    EXPECT_EQ(alive[0], a);
    EXPECT_EQ(alive[1], c);

    list_.clear();
    list_.for_each([](listener_t& l) { l.hear(); });
    EXPECT_EQ(heard(), names{});
    EXPECT_TRUE(list_.live().empty());
}

// A subscriber may change the list while it is called: the call goes on over the list as it was,
// and the lock is not held (a held spin lock would deadlock here).
TEST_F(WeakSubscribers, SubscriberMayChangeTheListDuringTheCall)
{
    auto a = added("a");
    auto b = added("b");
    auto late = std::make_shared<listener_t>(log_, "late");

    list_.for_each([&](listener_t& l) {
        l.hear();
        if (&l == a.get()) {
            list_.clear();
            list_.add(late);
        }
    });
    EXPECT_EQ(heard(), (names{"a", "b"}));

    list_.for_each([](listener_t& l) { l.hear(); });
    EXPECT_EQ(heard(), names{"late"});
}

// for_each locks each subscriber only for its own call: one released by an earlier call is not
// called; live() holds every subscriber for as long as its result is kept.
TEST_F(WeakSubscribers, ForEachSkipsOneReleasedByAnEarlierCallLiveKeepsIt)
{
    auto a = added("a");
    auto b = added("b");
    list_.for_each([&](listener_t& l) {
        l.hear();
        b.reset();
    });
    EXPECT_EQ(heard(), names{"a"});

    list_.clear();
    a = added("a");
    b = added("b");
    for (const auto& l : list_.live()) {
        l->hear();
        b.reset();
    }
    EXPECT_EQ(heard(), (names{"a", "b"}));
}

} // namespace

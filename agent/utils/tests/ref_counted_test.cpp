// ref_counted_t: the last release deletes through the virtual destructor, copies start afresh,
// and references taken and dropped on many threads at once balance.
#include <ov/utils/ref_counted.hpp>

#include <boost/intrusive_ptr.hpp>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Declares no destructor of its own: deleting a counted_t through base_t relies on the virtual one
// inherited from ref_counted_t.
struct base_t : ref_counted_t {
    virtual int kind() const { return 0; }
};

// Reports its destruction through a pointer to the test's counter, which must outlive the object.
// A copy points to the same counter.
struct counted_t : base_t {
    explicit counted_t(int& destroyed) : destroyed_(&destroyed) {}
    ~counted_t() override { ++*destroyed_; }
    int kind() const override { return 1; }
    int* destroyed_;
};

} // namespace

TEST(RefCounted, LastReleaseDeletesThroughTheBase)
{
    int destroyed = 0;
    {
        boost::intrusive_ptr<base_t> first(new counted_t(destroyed));
        EXPECT_EQ(first->use_count(), 1u);
        {
            boost::intrusive_ptr<base_t> second = first;
            EXPECT_EQ(first->use_count(), 2u);
        }
        EXPECT_EQ(first->use_count(), 1u);
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(destroyed, 1);
}

TEST(RefCounted, CopiesCountTheirOwnReferences)
{
    int destroyed = 0;
    boost::intrusive_ptr<counted_t> original(new counted_t(destroyed));
    // The source's count is 1 here. Had the constructor copied it, the new pointer would raise it
    // to 2 and the copy would never be deleted.
    boost::intrusive_ptr<counted_t> copy(new counted_t(*original));
    EXPECT_EQ(original->use_count(), 1u);
    EXPECT_EQ(copy->use_count(), 1u);
    *copy = *original;
    EXPECT_EQ(copy->use_count(), 1u);
    copy.reset();
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(original->use_count(), 1u);
}

TEST(RefCounted, ThreadsBalanceTheCount)
{
    int destroyed = 0;
    boost::intrusive_ptr<base_t> shared(new counted_t(destroyed));
    std::vector<std::thread> threads;
    // Capturing by value gives each thread a reference of its own, on top of the 20000 it takes
    // and drops in the loop.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([shared] {
            for (int i = 0; i < 20000; ++i) {
                boost::intrusive_ptr<base_t> local = shared;
                EXPECT_EQ(local->kind(), 1);
            }
        });
    for (auto& t : threads)
        t.join();
    // The joined threads have destroyed their closures, so the reference held here is the last.
    EXPECT_EQ(shared->use_count(), 1u);
    shared.reset();
    EXPECT_EQ(destroyed, 1);
}

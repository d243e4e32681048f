// Weak closures: calls reach the object only while it exists.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "runtime/sys/closures.hpp"

namespace {

struct base {
    virtual ~base() = default;
    virtual int twice(int n) { return 2 * n; }
};

struct target : base, std::enable_shared_from_this<target> {
    int calls = 0;
    int twice(int n) override { return 20 * n; }
    bool note(int n)
    {
        calls += n;
        return true;
    }
    auto self_closure() { return runtime::closures::weak::from_this(this, &target::note); }
};

} // namespace

TEST(WeakClosure, CallsOnlyWhileTheObjectExists)
{
    auto object = std::make_shared<target>();
    auto note = runtime::closures::weak::make(object, &target::note);
    std::function<bool()> bound = std::bind(note, 3);
    EXPECT_TRUE(bound());
    EXPECT_EQ(object->calls, 3);
    // Virtual members dispatch to the object's class.
    EXPECT_EQ(runtime::closures::weak::make(std::shared_ptr<base>(object), &base::twice)(2), 40);

    std::weak_ptr<target> watch = object;
    object.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(note.alive());
    EXPECT_FALSE(bound()); // gone: nothing happens, a bool result is false
    EXPECT_EQ(runtime::closures::weak::make(std::weak_ptr<base>(), &base::twice)(2), 0);
}

TEST(WeakClosure, FromThisNeedsAnOwner)
{
    auto owned = std::make_shared<target>();
    EXPECT_TRUE(owned->self_closure()(1));
    target unowned;
    EXPECT_THROW(unowned.self_closure(), std::bad_weak_ptr);
}

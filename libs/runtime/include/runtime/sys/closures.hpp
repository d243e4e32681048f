// Weak closures: a member function of an object that is called only while the
// object still exists.
//
// Completions of asynchronous operations hold their object weakly so that a
// pending operation never keeps it alive:
//
//   timer->async_wait(std::bind(runtime::closures::weak::make(shared_from_this(), &me::on_timer),
//                               std::placeholders::_1));
//
// Calling the closure locks the weak reference and, while the object exists,
// calls the member (holding the object for as long as the call runs); when the
// object is gone it does nothing and returns the member's result type made
// from nothing (false for bool).
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace runtime::closures::weak {

template <class T, class Member> class closure {
public:
    closure(std::weak_ptr<T> object, Member member) noexcept : object_(std::move(object)), member_(member) {}

    template <class... Args> auto operator()(Args&&... args) const
    {
        using result_t = std::invoke_result_t<Member, T*, Args&&...>;
        if (const std::shared_ptr<T> object = object_.lock())
            return std::invoke(member_, object.get(), std::forward<Args>(args)...);
        if constexpr (!std::is_void_v<result_t>)
            return result_t{};
    }

    // True while the object exists.
    bool alive() const noexcept { return !object_.expired(); }

private:
    std::weak_ptr<T> object_;
    Member member_;
};

// A closure over an object held by a shared pointer.
template <class T, class Member> closure<T, Member> make(const std::shared_ptr<T>& object, Member member) noexcept
{
    static_assert(std::is_member_function_pointer_v<Member>);
    return closure<T, Member>(object, member);
}

// A closure over an object held by a weak pointer.
template <class T, class Member> closure<T, Member> make(const std::weak_ptr<T>& object, Member member) noexcept
{
    static_assert(std::is_member_function_pointer_v<Member>);
    return closure<T, Member>(object, member);
}

// A closure over an object that derives from std::enable_shared_from_this,
// made from inside it.  Raises std::bad_weak_ptr when no shared pointer owns
// the object.
template <class T, class Member> closure<T, Member> from_this(T* self, Member member)
{
    static_assert(std::is_member_function_pointer_v<Member>);
    return closure<T, Member>(std::static_pointer_cast<T>(self->shared_from_this()), member);
}

} // namespace runtime::closures::weak

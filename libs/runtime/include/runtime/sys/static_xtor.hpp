// Registration before main: a class that derives from static_xtor<T, U> gets
// one process-wide object whose construction, during static initialisation,
// calls T::static_ctor() and whose destruction at exit calls U::static_dtor().
//
// The object belongs to the class, not to its instances: deriving from
// static_xtor is enough, no instance has to be made. The command registries
// of the protocol layers are filled this way, one handler class at a time.
//
// The order among different static_xtor objects, and against other static
// objects of other files, is unspecified: T::static_ctor may only touch state
// that builds itself on first use (function-local statics).
#pragma once

namespace runtime {

template <typename T, typename U = T> class static_xtor {
private:
    struct xtor_t {
        xtor_t() { T::static_ctor(); }
        ~xtor_t() { U::static_dtor(); }
        xtor_t(const xtor_t&) = delete;
        xtor_t& operator=(const xtor_t&) = delete;
    };
    static xtor_t xtor_;

    // Naming the object as a template argument makes every class that
    // derives from static_xtor instantiate it, and so construct it at start-up.
    template <xtor_t&> struct use_t {
    };
    using force_t = use_t<xtor_>;

protected:
    static_xtor() noexcept = default;
    ~static_xtor() = default;
};

template <typename T, typename U> typename static_xtor<T, U>::xtor_t static_xtor<T, U>::xtor_;

} // namespace runtime

// The macros that declare and define a class of the runtime's exception family
// (runtime/log/exceptions.hpp), for the runtime's own list and for the libraries
// that add kinds of their own.
//
// A header declares its classes and raise functions, a source defines them:
//
//   namespace mylib::exceptions_namespace {
//   RUNTIME_EXCEPTION_CLASS(my_error, ::exceptions::impl::exception)
//   RUNTIME_RAISE_FUNCTION(my_error)
//   }
//
//   RUNTIME_EXCEPTION_DESTRUCTORS(mylib::exceptions_namespace, my_error)
//   RUNTIME_RAISE_DEFINITION(mylib::exceptions_namespace, my_error)
//
// runtime/log/exceptions.hpp includes this file, so its includers have the macros.
#pragma once

// Declares a class of the family with its shell: no fields, nothing
// overridden but the destructors.
#define RUNTIME_EXCEPTION_CLASS(NAME, BASE)                                                                            \
    class NAME : public BASE {                                                                                         \
    public:                                                                                                            \
        using base_exception_t = BASE;                                                                                 \
        using base_exception_t::base_exception_t;                                                                      \
        ~NAME() override;                                                                                              \
        class shell : public BASE::shell {                                                                             \
        public:                                                                                                        \
            using base_shell_t = BASE::shell;                                                                          \
            [[gnu::always_inline]] shell(std::shared_ptr<::exceptions::impl::exception> held, const char* fmt,         \
                                         va_list args)                                                                 \
                : base_shell_t(std::move(held), fmt, args)                                                             \
            {                                                                                                          \
            }                                                                                                          \
            shell(const shell&) noexcept = default;                                                                    \
            shell(shell&&) noexcept = default;                                                                         \
            shell& operator=(const shell&) noexcept = default;                                                         \
            shell& operator=(shell&&) noexcept = default;                                                              \
            ~shell() override;                                                                                         \
        };                                                                                                             \
    };

// Declares raise_NAME(fmt, ...): throws a new NAME whose reason is the formatted text.
#define RUNTIME_RAISE_FUNCTION(NAME)                                                                                   \
    [[noreturn]] void raise_##NAME(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Declares raise_NAME_because(cause, fmt, ...): the same with the caught error as its cause.
#define RUNTIME_RAISE_BECAUSE_FUNCTION(NAME)                                                                           \
    [[noreturn]] void raise_##NAME##_because(const ::exceptions::impl::exception::shell& cause, const char* fmt, ...)  \
        __attribute__((format(printf, 2, 3)));

// Defines the destructors of the class NAME in the namespace NS and of its shell.
#define RUNTIME_EXCEPTION_DESTRUCTORS(NS, NAME)                                                                        \
    NS::NAME::~NAME() = default;                                                                                       \
    NS::NAME::shell::~shell() = default;

// Define raise_NAME and raise_NAME_because of the class NAME in the namespace NS.
#define RUNTIME_RAISE_DEFINITION(NS, NAME)                                                                             \
    void NS::raise_##NAME(const char* fmt, ...)                                                                        \
    {                                                                                                                  \
        va_list args;                                                                                                  \
        va_start(args, fmt);                                                                                           \
        NS::NAME::shell stack_shell(std::make_shared<NS::NAME>(), fmt, args);                                          \
        va_end(args);                                                                                                  \
        const NS::NAME::shell& thrown = stack_shell;                                                                   \
        throw thrown;                                                                                                  \
    }

#define RUNTIME_RAISE_BECAUSE_DEFINITION(NS, NAME)                                                                     \
    void NS::raise_##NAME##_because(const ::exceptions::impl::exception::shell& cause, const char* fmt, ...)           \
    {                                                                                                                  \
        va_list args;                                                                                                  \
        va_start(args, fmt);                                                                                           \
        NS::NAME::shell stack_shell(std::make_shared<NS::NAME>(cause.held()), fmt, args);                              \
        va_end(args);                                                                                                  \
        const NS::NAME::shell& thrown = stack_shell;                                                                   \
        throw thrown;                                                                                                  \
    }

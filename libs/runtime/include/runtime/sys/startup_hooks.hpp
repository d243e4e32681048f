// How the libraries above the runtime take part in its start-up.
//
// The start-up (runtime/sys/startup.hpp) runs before main in a fixed order of
// steps, and at a few places of that order it runs the set-up of other
// libraries.  The runtime knows only the places; a library names its own
// set-up functions, each with its place, in one of its own sources:
//
//   RUNTIME_STARTUP_HOOK(my_library_tables_hook, runtime::startup::place_t::after_proto_switches, 0,
//                        &my_library::build_tables)
//
// The hooks of one place run in the order of their rank (equal ranks in no
// defined order).  A program that links no library with hooks has none, and
// its start-up passes the places by.
//
// The records are kept in one linker section whose bounds the linker names
// (__start_/__stop_runtime_startup_hooks).  A record in a static archive only
// counts when its object is linked: the owning library makes sure of that by
// naming the record's symbol (the first argument) as an undefined symbol in
// its link options ("LINKER:--undefined=my_library_tables_hook").
#pragma once

namespace runtime::startup {

// The places where hooks run, in the order in which they come; each follows
// the reading of the switches it is named after.
enum class place_t : unsigned char {
    after_dns_switches,     // step 25: after ZLVSRD_DEBUG_IFCACHE
    after_request_switches, // step 25: after ZLVSRD_NETWORK_REQUEST_DEBUG
    after_stream_switches,  // step 25: after ZLVSRD_STREAM_ENDPOINT_WITH_PTR
    after_timer_switches,   // step 25: after ZLVSRD_NETWORK_PTIMER_DEBUG
    after_proto_switches,   // step 26: after ZLVSRD_PROTO_DEBUG
    after_shaper_switches,  // step 26: after ZLVSRD_SHAPER_DEFAULT_BANDWIDTH
};

// One registered set-up function.
struct hook_t {
    place_t place;
    unsigned char rank;
    void (*run)();
};

// Runs the hooks registered for one place (the start-up calls it).
void run_hooks(place_t place);

} // namespace runtime::startup

#define RUNTIME_STARTUP_HOOK(SYMBOL, PLACE, RANK, FUNCTION)                                                            \
    extern "C" {                                                                                                       \
    extern const ::runtime::startup::hook_t SYMBOL;                                                                    \
    __attribute__((used, section("runtime_startup_hooks")))                                                            \
    const ::runtime::startup::hook_t SYMBOL = {PLACE, RANK, FUNCTION};                                                 \
    }

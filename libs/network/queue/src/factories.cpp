// Factories that are no templates, and the list of request kinds.
#include "network/queue/factories.hpp"

namespace network::queue {

namespace {

// The transport layer's buffer object for received data.
constexpr std::size_t transport_input_buffer_size = 264;

} // namespace

// Each request is copied by its bytes alone, so the copy shares no owner with the source and stays
// readable after the source is cleared. The source keeps its requests and callbacks.
request_queue clone_queue(const request_queue& source)
{
    request_queue copy;
    for (const request* r = source.front(); r; r = static_cast<const request*>(r->next_)) {
        const auto [bytes, count] = r->view();
        // The empty callback means that releasing the copy reports nothing. A request of zero
        // bytes is cloned as well, so the copy has as many requests as the source.
        copy.append(make_cloned_request(bytes, count, callback_t()));
    }
    return copy;
}

void for_each_request_kind(const std::function<void(const char*, std::size_t)>& f)
{
    using namespace network::impl;
    using transport::stat::output::const_data;
    using transport::stat::output::from_string;
    using transport::stat::output::sptr;
    // The sizes are those of the objects alone. Kinds with inline bytes take storage that also
    // depends on their length: a reserved request is listed with 96 bytes, but with room for 10 it
    // asks the pools for 105.
    f("ZLCP: queue", sizeof(request_queue));
    f("ZLCP: output cloned", sizeof(request_from_cloned_data));
    f("ZLCP: output const", sizeof(request_from_const_data<const_data>));
    f("ZLCP: output mutable", sizeof(request_from_mutable_data));
    f("ZLCP: output sh_string", sizeof(request_from_shared_string<runtime::sh_string_t>));
    f("ZLCP: output partial string", sizeof(request_from_part_shared_string<runtime::sh_string_t>));
    f("ZLCP: output sh_buffer", sizeof(request_from_sptr<sptr, runtime::shared_char_array>));
    f("ZLCP: output string", sizeof(request_from_string<from_string>));
    f("ZLCP: output reserved", sizeof(request_with_reserved_size));
    f("ZLCP: input buffer", transport_input_buffer_size);
    f("ZLCP: input shared", sizeof(request_from_sptr<sptr, std::shared_ptr<void>>));
}

} // namespace network::queue

#include "schemas/deferred_descriptors.hpp"

#include <google/protobuf/generated_message_reflection.h>

#include <array>
#include <cstddef>

extern "C" {
// Defined true by a program that adds the descriptors itself; absent everywhere else.
extern const bool schemas_defer_descriptors __attribute__((weak));
}

namespace schema_descriptors {

namespace {

// Filled by static initialisers before main, so plain constant-initialised storage: no order
// between translation units to worry about. More files than this with extensions and their
// imports are added at once rather than left.
std::array<const ::google::protobuf::internal::DescriptorTable*, 64> left{};
std::size_t left_count = 0;

} // namespace

bool deferring() noexcept { return &schemas_defer_descriptors != nullptr && schemas_defer_descriptors; }

deferred_t::deferred_t(const ::google::protobuf::internal::DescriptorTable* table)
{
    if (deferring() && left_count < left.size()) {
        left[left_count++] = table;
        return;
    }
    ::google::protobuf::internal::AddDescriptorsRunner{table};
}

void add_deferred()
{
    if (add_deferred_protobuf_files)
        add_deferred_protobuf_files();
    const std::size_t count = left_count;
    left_count = 0;
    for (std::size_t i = 0; i < count; ++i)
        ::google::protobuf::internal::AddDescriptorsRunner{left[i]};
}

} // namespace schema_descriptors

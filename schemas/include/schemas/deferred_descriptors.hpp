#pragma once
// Descriptors of the schema files that declare extensions (and of the files they import) are
// added to the generated pool by a static initialiser, because the pool finds an extension by its
// number only once its file is in. A program whose start has no use for descriptors can move that
// work after its first step: it defines
//
//     extern "C" const bool schemas_defer_descriptors = true;
//
// and calls add_deferred() before anything looks a descriptor, an extension or a reflection up.
// A program that does not define the flag has every descriptor added at start, as before.
// protobuf's own schema files are left too where the program is linked with protobuf's static
// library and defer_protobuf_files() (schemas/CMakeLists.txt); those are added at the first access
// to the generated pool if that comes before add_deferred().

namespace google::protobuf::internal {
struct DescriptorTable;
}

namespace schema_descriptors {

/// Stands in for protobuf's own start-up runner in the generated files that declare extensions.
struct deferred_t {
    explicit deferred_t(const ::google::protobuf::internal::DescriptorTable* table);
};

/// Whether this program leaves descriptors for later: it defines schemas_defer_descriptors true.
bool deferring() noexcept;

/// Adds the descriptors left by the start-up runners, in the order they were left, protobuf's
/// own files first; a second call adds nothing.
void add_deferred();

/// Adds protobuf's own files left at start (deferred_protobuf_files.cpp); absent from programs
/// not linked with defer_protobuf_files(), and called by add_deferred().
[[gnu::weak]] void add_deferred_protobuf_files();

} // namespace schema_descriptors

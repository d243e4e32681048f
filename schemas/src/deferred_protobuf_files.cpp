// protobuf's own schema files built into its static library (descriptor.proto and the well-known
// types) are added to the generated pool by its static initialisers, and a program cannot leave
// them as it leaves its own (deferred_descriptors.hpp). A program linked with
// defer_protobuf_files() has the linker route those calls here: they are kept, in order, and
// added when the program calls schema_descriptors::add_deferred(), or at the first access to the
// generated pool, whichever comes first, so that nothing ever finds the pool without them.
#include "schemas/deferred_descriptors.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>

namespace google::protobuf {
class DescriptorPool;
class DescriptorDatabase;
} // namespace google::protobuf

// The linker's names for the functions it routes (--wrap): DescriptorPool::InternalAddGeneratedFile,
// generated_pool, internal_generated_pool and internal_generated_database.
#define ADD_FILE _ZN6google8protobuf14DescriptorPool24InternalAddGeneratedFileEPKvi
#define POOL _ZN6google8protobuf14DescriptorPool14generated_poolEv
#define INTERNAL_POOL _ZN6google8protobuf14DescriptorPool23internal_generated_poolEv
#define DATABASE _ZN6google8protobuf14DescriptorPool27internal_generated_databaseEv
#define JOIN(a, b) a##b
#define REAL(name) JOIN(__real_, name)
#define WRAP(name) JOIN(__wrap_, name)

extern "C" {
void REAL(ADD_FILE)(const void* encoded, int size);
const google::protobuf::DescriptorPool* REAL(POOL)();
google::protobuf::DescriptorPool* REAL(INTERNAL_POOL)();
google::protobuf::DescriptorDatabase* REAL(DATABASE)();
}

namespace {

struct file_t {
    const void* encoded;
    int size;
};

std::mutex files_mutex;
std::array<file_t, 32> files{};
std::size_t file_count = 0;
std::atomic<bool> added{false};

void add_kept_files()
{
    if (added.load(std::memory_order_acquire))
        return;
    const std::lock_guard lock(files_mutex);
    if (added.load(std::memory_order_relaxed))
        return;
    for (std::size_t i = 0; i < file_count; ++i)
        REAL(ADD_FILE)(files[i].encoded, files[i].size);
    file_count = 0;
    added.store(true, std::memory_order_release);
}

} // namespace

namespace schema_descriptors {
void add_deferred_protobuf_files() { add_kept_files(); }
} // namespace schema_descriptors

extern "C" {

void WRAP(ADD_FILE)(const void* encoded, int size)
{
    if (schema_descriptors::deferring() && !added.load(std::memory_order_acquire)) {
        const std::lock_guard lock(files_mutex);
        if (!added.load(std::memory_order_relaxed) && file_count < files.size()) {
            files[file_count++] = {encoded, size};
            return;
        }
    }
    add_kept_files();
    REAL(ADD_FILE)(encoded, size);
}

const google::protobuf::DescriptorPool* WRAP(POOL)()
{
    add_kept_files();
    return REAL(POOL)();
}

google::protobuf::DescriptorPool* WRAP(INTERNAL_POOL)()
{
    add_kept_files();
    return REAL(INTERNAL_POOL)();
}

google::protobuf::DescriptorDatabase* WRAP(DATABASE)()
{
    add_kept_files();
    return REAL(DATABASE)();
}

} // extern "C"

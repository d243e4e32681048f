// The updater's repository state in the state cache: saving, loading, and the one-time
// conversion of the older "repository" file.
#include <ov/update/updater.hpp>

#include "update_log.hpp"

#include <ov/cache/deprecated.hpp>
#include <ov/cache/store.hpp>

#include <framework/error.hpp>

#include <boost/system/system_error.hpp>

#include <climits>

namespace ov::update {

using detail::log_line;

namespace {

// Moves the products' state between the updater and the state cache. Saving builds a fresh message
// from the products and puts it in the store; loading checks the stored message and hands each
// part to the product of the same name. When the store has no repository state, the older file is
// parsed, applied to the products and stored in the present form. Errors derived from
// std::exception are logged here, and a failed load leaves the updater with an empty repository.
constexpr std::uint32_t repository_version = 2;
constexpr std::uint32_t deprecated_version = 1;
const char* const deprecated_file = "repository";

[[noreturn]] void raise(zl::ErrorCode code, const char* text)
{
    throw boost::system::system_error(sx_make_error_code(code), text);
}

} // namespace

// The inner repository is created only by the first product, so without products it stays unset, a
// case load_repository() accepts.
ov::cache::RepositoryState updater_t::build_repository() const
{
    ov::cache::RepositoryState state;
    state.set_version(repository_version);
    for (const auto& product : products_)
        product->serialize(*state.mutable_repository()->add_product());
    return state;
}

// Failure is reported by the log and the result only, so callers such as report_state() carry on
// without a saved state.
bool updater_t::save_repository()
{
    try {
        ov::cache::RepositoryState state = build_repository();
        log_line(SX_LOG_DEBUG, "Saving repository");
        // Checked before the store is touched: a message lacking required fields must not replace
        // the state held there.
        if (!state.IsInitialized())
            raise(zl::EC_INVALID_STATE, "repository");
        auto& store = links_.store();
        *store.state()->mutable_repository_state() = std::move(state);
        store.save_or_throw();
        log_line(SX_LOG_INFO, "Repository saved");
        return true;
    } catch (const std::exception& e) {
        log_line(SX_LOG_ERROR, std::string("Cannot save repository: ") + sx_exception_text(e));
        return false;
    }
}

void updater_t::load_repository()
{
    try {
        ov::cache::State* state = links_.store().state();
        // A successful conversion puts a state in the store, so later loads take the path below
        // instead.
        if (!state->has_repository_state()) {
            load_deprecated();
            return;
        }
        const auto& stored = state->repository_state();
        if (!stored.IsInitialized() || stored.version() != repository_version)
            raise(zl::EC_DATA_CORRUPTED, "repository state");
        // A state saved without products has no repository: an empty one, not a damaged one.
        if (stored.has_repository())
            loaded_ = stored.repository();
        else
            loaded_.Clear();
        apply_loaded_repository();
        log_line(SX_LOG_DEBUG, "Loaded repository");
    } catch (const std::exception& e) {
        log_line(SX_LOG_WARNING, std::string("Cannot load repository: ") + sx_exception_text(e));
        loaded_.Clear();
        try {
            auto& store = links_.store();
            // The unusable state is dropped from the store too, or the next load would fail on it
            // again. This has its own try block so that a failing save is logged and the updater
            // still starts.
            store.state()->clear_repository_state();
            store.save();
        } catch (const std::exception& failure) {
            log_line(SX_LOG_ERROR, std::string("Cannot save repository: ") + sx_exception_text(failure));
        }
        log_line(SX_LOG_INFO, "Start with empty repository");
    }
}

void updater_t::load_deprecated()
{
    auto& store = links_.store();
    // The new state is built from the products after they took over the old one, so it holds the
    // products configured now and not everything the file listed.
    const auto convert = [this, &store](const void* data, unsigned long size) {
        parse_deprecated(data, size);
        *store.state()->mutable_repository_state() = build_repository();
    };
    // The file goes once its content is saved in the store, or when its content is unusable.
    if (!ov::cache::convert_deprecated_file(links_.old_files(), store, deprecated_file, convert,
                                            "Converted repository cache",
                                            "Cannot load repository from deprecated cache: "))
        loaded_.Clear();
}

void updater_t::parse_deprecated(const void* data, unsigned long size)
{
    ov::cache::RepositoryState stored;
    // The parser takes an int, so a size above INT_MAX is refused before the cast could change it.
    // Partial parsing accepts missing required fields, which is why IsInitialized() is asked
    // separately.
    if (size > static_cast<unsigned long>(INT_MAX) || !stored.ParsePartialFromArray(data, static_cast<int>(size)) ||
        !stored.IsInitialized() || stored.version() != deprecated_version || !stored.has_deprecated_repository())
        raise(zl::EC_DATA_CORRUPTED, "repository");
    // The old form has two fixed fields in place of a list; turned into list entries, they go
    // through the same matching by name as a current state.
    loaded_.Clear();
    *loaded_.add_product() = stored.deprecated_repository().product_bases();
    *loaded_.add_product() = stored.deprecated_repository().product_unix();
    apply_loaded_repository();
}

// Stored products without a configured counterpart are ignored, and a configured product that was
// not stored keeps the state it already has.
void updater_t::apply_loaded_repository()
{
    for (const auto& stored : loaded_.product())
        for (const auto& product : products_)
            if (product->name() == stored.name())
                product->deserialize(stored);
}

} // namespace ov::update

// Products, their workers and the product layout.
#include <ov/update/async_worker.hpp>
#include <ov/update/basic_component.hpp>
#include <ov/update/product.hpp>
#include <ov/update/products.hpp>

#include "update_test_support.hpp"

#include <ov/options/config.hpp>

#include <framework/error.hpp>
#include <test_support/captured_log.hpp>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace update_test;
using ov::update::product_t;
using worker_t = ov::update::product_t::async_worker_t;

// Checks the job worker, the product built on it, and the product list made from settings, using
// real threads, real files and an event loop that the tests turn by hand. A job runs off the
// test's thread, and its completion is awaited by pumping the io_context, with run_until when a
// result is due or with poll when none may come. Worker tests push bare lambdas, while product
// tests go through product_fixture_t, whose product owns the scan, update and stored state under
// test. State written by a job needs a lock or an atomic.
std::shared_ptr<ov_config_t> settings(const std::function<void(zl::OVAgentConfig&)>& adjust)
{
    zl::OVAgentConfig config;
    // Called without a check, so an empty function throws here; a case that sets nothing passes an
    // empty lambda instead.
    adjust(config);
    auto holder = ov_config_t::create();
    holder->set_config(config);
    return holder;
}

// Runs the loop until the predicate holds (10 s at most).
bool run_until(boost::asio::io_context& io, const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The predicate is asked before the loop is touched, so a condition that already holds runs no
    // handler. An exception from a handler passes through to the caller, which the verification
    // test relies on.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // An io_context that ran out of work stays stopped, and run_one_for would then return at
        // once without running handlers posted later. The 10 ms limit lets the predicate be asked
        // again when another thread changed what it reads.
        io.restart();
        io.run_one_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A record of events written from both the worker's thread and the test's thread, hence the lock
// on each access.
struct events_t {
    void add(const std::string& event)
    {
        std::lock_guard<std::mutex> lock(mutex);
        list.push_back(event);
    }
    // Returns a copy, so the caller can search it without the lock while events are still being
    // added.
    std::vector<std::string> get()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return list;
    }
    std::mutex mutex;
    std::vector<std::string> list;
};

TEST(Worker, JobsRunOneAtATimeInOrder)
{
    boost::asio::io_context io;
    auto worker = std::make_shared<worker_t>(io);
    events_t events;
    std::promise<void> release;
    // A shared future can be copied, so the job holds its own handle to the gate by value.
    auto gate = release.get_future().share();
    worker->push(
        [&, gate] {
            events.add("1 start");
            gate.wait();
            events.add("1 end");
        },
        "p", [&](const boost::system::error_code& ec) { events.add("done 1" + std::string(ec ? " error" : "")); });
    worker->push([&] { events.add("2 start"); }, "p", [&](const boost::system::error_code&) { events.add("done 2"); });
    // Waits for "1 start", so the first job is known to be held at the gate with the second
    // already queued behind it.
    ASSERT_TRUE(run_until(io, [&] { return !events.get().empty(); }));
    release.set_value();
    // Five events are two starts, one end and two completions. The order of "done 1" and "2 start"
    // is left open, because the completion and the next job may overlap.
    ASSERT_TRUE(run_until(io, [&] { return events.get().size() == 5; }));
    const auto seen = events.get();
    // Gives the position of an event, or 5 (the list's size) when it is absent.
    auto at = [&](const std::string& e) { return std::find(seen.begin(), seen.end(), e) - seen.begin(); };
    EXPECT_LT(at("1 end"), at("2 start"));
    EXPECT_LT(at("done 1"), at("done 2"));
    EXPECT_TRUE(worker->idle());
    // Idle: nothing to stop.
    EXPECT_FALSE(worker->stop());
}

TEST(Worker, StopDropsTheRunningAndQueuedJobs)
{
    auto log = test_support::capture_log();
    boost::asio::io_context io;
    auto worker = std::make_shared<worker_t>(io);
    std::atomic<bool> started{false}, second{false};
    int completions = 0;
    worker->push(
        [&] {
            started = true;
            for (;;) {
                // Interruption is noticed only at such points, and the standard sleep below is not
                // one. Without this line the endless loop could not be ended by stop().
                boost::this_thread::interruption_point();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        },
        "10-zlvbases", [&](const boost::system::error_code&) { ++completions; });
    worker->push([&] { second = true; }, "10-zlvbases", [&](const boost::system::error_code&) { ++completions; });
    // Stop must meet a job that is really running. The event loop is not needed for that, since
    // the job starts on the worker's own thread.
    while (!started)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(worker->stop());
    io.restart();
    // Runs whatever is ready without waiting. A completion posted in spite of the stop would be
    // counted here; without this step the zero below would prove nothing.
    io.poll();
    EXPECT_EQ(completions, 0);
    EXPECT_FALSE(second);
    EXPECT_TRUE(worker->idle());
    EXPECT_TRUE(log->contains("Product \"10-zlvbases\" worker thread was interrupted"));
}

TEST(Worker, AJobsErrorKeepsItsCategory)
{
    boost::asio::io_context io;
    auto worker = std::make_shared<worker_t>(io);
    std::vector<boost::system::error_code> codes;
    // The jobs run in the order pushed, so codes[i] belongs to the i-th push.
    const auto keep = [&](const boost::system::error_code& ec) { codes.push_back(ec); };
    worker->push([] { throw boost::system::system_error(ENOENT, boost::system::system_category(), "x"); }, "p", keep);
    worker->push([] { throw std::bad_alloc(); }, "p", keep);
    worker->push([] { throw 42; }, "p", keep);
    // An empty job still gets its completion, with an error like that of a job throwing something
    // unknown.
    worker->push({}, "p", keep);
    ASSERT_TRUE(run_until(io, [&] { return codes.size() == 4; }));
    EXPECT_EQ(codes[0], boost::system::error_code(ENOENT, boost::system::system_category()));
    EXPECT_EQ(codes[1], sx_make_error_code(zl::EC_NO_MEMORY));
    EXPECT_EQ(codes[2], sx_make_error_code(zl::EC_UNEXPECTED_ERROR));
    EXPECT_EQ(codes[3], sx_make_error_code(zl::EC_UNEXPECTED_ERROR));
}

// A product "10-zlvbases" with a "vdb" component over a scratch directory.
struct product_fixture_t {
    // Only the virus base directory is set, which gives exactly one product with one component, so
    // at(0) is the product wanted.
    product_fixture_t()
    {
        fs::create_directories(dir);
        config = settings([&](zl::OVAgentConfig& c) { c.set_virus_base_dir(dir.string()); });
        auto products = ov::update::make_products(io, *config);
        product = products.at(0);
        product->apply_configuration(*config);
    }
    // Members are destroyed in reverse order, so the product goes before the loop it was made
    // with. The scratch directory must also stand before dir, which is computed from it.
    boost::asio::io_context io;
    scratch_t scratch;
    fs::path dir = scratch / "bases";
    std::shared_ptr<ov_config_t> config;
    std::shared_ptr<product_t> product;
};

TEST(Product, VerificationResetsTheRevisionOrEndsTheAgent)
{
    auto log = test_support::capture_log();
    product_fixture_t f;
    // The fields after the name are the revision, the state ("S" fine, "F" failed) and the needed
    // revision.
    EXPECT_EQ(f.product->status(), (ov::update::product_status_t{"10-zlvbases", 1, "S", 1, false}));
    // This file was put there without any update, so it matches no recorded state. Verification
    // then moves both revisions from 1 to 100 and still completes without an error.
    write_file(f.dir / "a.vdb", "A");
    bool done = false;
    f.product->verify([&](const boost::system::error_code& ec) {
        EXPECT_FALSE(ec);
        done = true;
    });
    ASSERT_TRUE(run_until(f.io, [&] { return done; }));
    EXPECT_EQ(f.product->status(), (ov::update::product_status_t{"10-zlvbases", 100, "S", 100, false}));
    EXPECT_TRUE(log->contains("Component \"vdb\" files verification failed"));

    // A missing directory is a suite error: it leaves the event loop as the exit status.
    fs::remove_all(f.dir);
    f.product->verify([&](const boost::system::error_code&) { ADD_FAILURE() << "completion called"; });
    try {
        // The predicate never holds, so the loop ends either by the exception or by the 10 s
        // limit, which is reported as a failure.
        run_until(f.io, [] { return false; });
        ADD_FAILURE() << "nothing raised";
    } catch (zl::ErrorCode code) {
        EXPECT_EQ(code, zl::EC_BAD_CONFIG);
    }
    EXPECT_TRUE(log->contains("Product \"10-zlvbases\" state verification failed: Invalid configuration"));
}

// What lies in the folder is not the configuration: an entry no scan can describe or remove (put
// there by whoever may write in the folder) fails the job that met it, and its completion says so.
TEST(Product, AnEntryThatCannotBeScannedFailsOnlyTheJob)
{
    auto log = test_support::capture_log();
    product_fixture_t f;
    // The parent "full.vdb" becomes a directory that fits the component's suffix but is not empty,
    // hence the ENOTEMPTY expected from both jobs.
    write_file(f.dir / "full.vdb" / "inside", "x");
    const boost::system::error_code not_empty(ENOTEMPTY, boost::system::system_category());
    const struct {
        const char* name;
        std::function<void(ov::update::product_t::completion_t)> job;
        const char* line;
    } jobs[] = {
        {"verification", [&](auto done) { f.product->verify(done); },
         "Product \"10-zlvbases\" state verification failed: Directory not empty"},
        {"update", [&](auto done) { f.product->start_update(3, done); },
         "Product \"10-zlvbases\" update failed: Directory not empty"},
    };
    // The update runs on the same product after the failed verification, which shows that the
    // first failure leaves it able to take jobs.
    for (const auto& job : jobs) {
        SCOPED_TRACE(job.name);
        std::optional<boost::system::error_code> result;
        job.job([&](const boost::system::error_code& ec) { result = ec; });
        ASSERT_TRUE(run_until(f.io, [&] { return result.has_value(); }));
        EXPECT_EQ(*result, not_empty);
        EXPECT_TRUE(log->contains(job.line)) << log->text();
    }
}

TEST(Product, CommitRollbackAndStoredState)
{
    auto log = test_support::capture_log();
    product_fixture_t f;
    bool ready = false;
    f.product->start_update(7, [&](const boost::system::error_code& ec) { ready = !ec; });
    ASSERT_TRUE(run_until(f.io, [&] { return ready; }));
    // The failure is marked but the revision stays at 1; the 7 asked for by start_update is not
    // lost, as the commit below takes it.
    f.product->rollback(true);
    EXPECT_EQ(f.product->status(), (ov::update::product_status_t{"10-zlvbases", 1, "F", 1, false}));
    f.product->commit();
    EXPECT_EQ(f.product->status(), (ov::update::product_status_t{"10-zlvbases", 7, "S", 7, false}));
    EXPECT_TRUE(log->contains("Product \"10-zlvbases\" updated to revision 7"));

    // A stored state with no matching component changes only the product's own fields.
    ov::cache::ProductState stored;
    stored.set_name("10-zlvbases");
    stored.set_is_failed(true);
    stored.set_revision(42);
    stored.set_need_revision(43);
    auto* other = stored.add_components();
    // This product has only "vdb", so the "zls" entry finds no match. The serialized output shows
    // it was neither adopted nor mixed into "vdb".
    other->set_name("zls");
    other->add_file_states()->set_name("x.zls");
    f.product->deserialize(stored);
    EXPECT_EQ(f.product->status(), (ov::update::product_status_t{"10-zlvbases", 42, "F", 43, false}));
    ov::cache::ProductState out;
    f.product->serialize(out);
    ASSERT_EQ(out.components_size(), 1);
    EXPECT_EQ(out.components(0).name(), "vdb");
    EXPECT_EQ(out.components(0).file_states_size(), 0);
}

TEST(Product, StopAmidAScanOfManyEntries)
{
    auto log = test_support::capture_log();
    product_fixture_t f;
    // There must be enough entries for the scan to outlast the 50 ms pause below; a scan finished
    // sooner would complete and fail the test.
    for (int i = 0; i < 100000; ++i) {
        const std::string path = (f.dir / ("f" + std::to_string(i) + ".vdb")).string();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    bool completed = false;
    f.product->verify([&](const boost::system::error_code&) { completed = true; });
    // Let the scan get going, then stop it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    f.product->stop();
    f.io.restart();
    f.io.poll();
    EXPECT_FALSE(completed);
    EXPECT_TRUE(log->contains("Product \"10-zlvbases\" worker thread was interrupted"));
    // The scan was cut short, not finished.
    auto* base = dynamic_cast<ov::update::component_base_t*>(f.product->components().at(0).get());
    ASSERT_NE(base, nullptr);
    // A count below the number of files made shows that the stop took effect inside the listing,
    // not after it.
    EXPECT_LT(base->found_files().size(), 100000u);
}

TEST(ProductLayout, SettingsTable)
{
    boost::asio::io_context io;
    struct case_t {
        const char* name;
        std::function<void(zl::OVAgentConfig&)> adjust;
        std::vector<std::string> layout; // "product: component, component"
    };
    // A product with no configured component is left out altogether. In the "all" case the setters
    // run in another order than the expected layout, so the order comes from the product list and
    // not from the settings.
    const std::vector<case_t> cases = {
        {"nothing", [](zl::OVAgentConfig&) {}, {}},
        {"engine only", [](zl::OVAgentConfig& c) { c.set_core_engine_path("/e"); }, {"10-zlvbases: engine"}},
        {"antispam only", [](zl::OVAgentConfig& c) { c.set_antispam_dir("/a"); }, {"20-zlvunix: antispam"}},
        {"all",
         [](zl::OVAgentConfig& c) {
             c.set_antispam_dir("/a");
             c.set_core_engine_path("/e");
             c.set_virus_base_dir("/v");
             c.set_zls_dir("/z");
             c.set_antispam_core_path("/c");
         },
         {"10-zlvbases: vdb, engine", "20-zlvunix: zls, antispam core, antispam"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto products = ov::update::make_products(io, *settings(c.adjust));
        std::vector<std::string> layout;
        for (const auto& p : products) {
            // The line ends in a colon only before its first component, which picks the separator:
            // "10-zlvbases:" becomes "10-zlvbases: vdb" and then "10-zlvbases: vdb, engine".
            std::string line = p->name() + ":";
            for (const auto& component : p->components())
                line += (line.back() == ':' ? " " : ", ") + component->name();
            layout.push_back(line);
        }
        EXPECT_EQ(layout, c.layout);
    }
    const auto bases =
        ov::update::make_products(io, *settings([](zl::OVAgentConfig& c) { c.set_virus_base_dir("/v"); }));
    const auto moved =
        ov::update::make_products(io, *settings([](zl::OVAgentConfig& c) { c.set_virus_base_dir("/w"); }));
    const auto more = ov::update::make_products(io, *settings([](zl::OVAgentConfig& c) {
                                                    c.set_virus_base_dir("/v");
                                                    c.set_core_engine_path("/e");
                                                }));
    // Products count as the same when their components match, even if a directory moved from /v to
    // /w. An added engine or an empty list makes them differ.
    EXPECT_TRUE(ov::update::same_products(bases, moved));
    EXPECT_FALSE(ov::update::same_products(bases, more));
    EXPECT_FALSE(ov::update::same_products(bases, {}));
}

} // namespace

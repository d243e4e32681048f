// The updater with recording stand-ins for the server connection and the configuration daemon:
// offers from md5sum and stat, download bodies, the exact install request, commit, rollback,
// the state reports and the repository in a real state cache.
#include <ov/update/updater.hpp>

#include "update_test_support.hpp"

#include <ov/cache/crypto.hpp>
#include <ov/cache/deprecated.hpp>
#include <ov/cache/store.hpp>
#include <ov/options/config.hpp>

#include <network/proto/cmd/body_writer.hpp>

#include <framework/error.hpp>
#include <test_support/captured_log.hpp>
#include <test_support/folder_swap.hpp>
#include <test_support/tools.hpp>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using namespace update_test;
using ov::update::file_list_t;
using ov::update::product_status_t;
using ov::update::update_mode_t;

// What the updater sent to the server and to the configuration daemon.
struct peers_t {
    struct download_t {
        std::string product;
        std::uint64_t revision;
        std::int32_t tag;
        std::string flags;
        std::shared_ptr<network::proto::body_writer_iface> receiver;
        std::function<void(bool)> completion;
    };
    struct install_t {
        zl::InstallRequest request;
        std::function<void(const boost::system::error_code&)> completion;
    };
    std::vector<download_t> downloads;
    std::vector<std::vector<product_status_t>> reports;
    std::vector<install_t> installs;
    // The receivers of the requests given up, in turn.
    std::vector<std::shared_ptr<network::proto::body_writer_iface>> given_up;
    int received = 0;
    // The sessions the updater ended.
    int sessions_ended = 0;
};

class Updater : public ::testing::Test {
protected:
    void SetUp() override
    {
        log_ = test_support::capture_log();
        fs::create_directories(bases_);
        fs::create_directories(var_);
    }

    void TearDown() override
    {
        updater_.reset();
        io_.restart();
        io_.poll();
    }

    // Builds and configures an updater over the state cache in var_; runs until every product
    // was verified and reported.
    void start(const std::function<void(zl::OVAgentConfig&)>& adjust = {})
    {
        zl::OVAgentConfig settings;
        settings.set_cache_dir((scratch_ / "cache").string());
        settings.set_virus_base_dir(bases_.string());
        settings.set_update_platform("linux");
        if (adjust)
            adjust(settings);
        config_ = ov_config_t::create();
        config_->set_config(settings);
        store_ = std::make_unique<ov::cache::store_t>("store");
        store_->set_cache_directory(var_);
        old_files_.set_directory(var_);
        peers_ = peers_t{};
        ov::update::updater_links_t links;
        links.config = [this]() -> const ov_config_t& { return *config_; };
        links.store = [this]() -> ov::cache::store_t& { return *store_; };
        links.old_files = [this]() -> ov::cache::deprecated_t& { return old_files_; };
        links.send_update_download =
            [this](const std::string& product, std::uint64_t revision, std::int32_t tag, const std::string& flags,
                   std::shared_ptr<network::proto::body_writer_iface> receiver, std::function<void(bool)> completion) {
                peers_.downloads.push_back({product, revision, tag, flags, std::move(receiver), std::move(completion)});
            };
        links.send_product_state = [this](const std::vector<product_status_t>& products, bool anf) {
            EXPECT_TRUE(anf);
            peers_.reports.push_back(products);
        };
        links.send_install_request = [this](const zl::InstallRequest& request,
                                            std::function<void(const boost::system::error_code&)> completion) {
            peers_.installs.push_back({request, std::move(completion)});
        };
        links.updates_received = [this] { ++peers_.received; };
        links.give_up_download = [this](const std::shared_ptr<network::proto::body_writer_iface>& receiver) {
            peers_.given_up.push_back(receiver);
        };
        links.session_end_reason = [this] { return session_end_; };
        links.end_session = [this] { ++peers_.sessions_ended; };
        updater_ = std::make_shared<ov::update::updater_t>(io_, std::move(links), limits_);
        updater_->apply_configuration(true);
        const std::size_t products = updater_->products().size();
        ASSERT_TRUE(run_until([&] { return peers_.reports.size() >= products; }));
    }

    void reconfigure(const std::function<void(zl::OVAgentConfig&)>& adjust)
    {
        zl::OVAgentConfig settings = config_->config();
        adjust(settings);
        config_->set_config(settings);
        updater_->apply_configuration(false);
    }

    void allow()
    {
        zl::UpdateInfo info;
        info.set_use_global_system(false);
        updater_->on_update_info(info);
    }

    bool run_until(const std::function<bool()>& done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            io_.restart();
            io_.run_one_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    void settle()
    {
        io_.restart();
        io_.poll();
    }

    // Offers the files and runs until the download request (or the end of the update).
    void offer(const std::string& product, std::uint64_t revision, const file_list_t& files)
    {
        updater_->on_offered_update(product, revision, -3, files);
        ASSERT_TRUE(run_until([&] { return !peers_.downloads.empty() || !peers_.installs.empty() || !updating(); }));
    }

    bool updating() const { return static_cast<bool>(updater_->current_product()); }

    // The server's answer: the body in pieces, then the request's result.
    void answer(const std::string& body, bool ok = true, std::size_t piece = 0)
    {
        ASSERT_FALSE(peers_.downloads.empty());
        auto download = peers_.downloads.back();
        if (piece == 0)
            piece = body.size() ? body.size() : 1;
        for (std::size_t at = 0; at < body.size(); at += piece)
            download.receiver->write(body.data() + at, std::min(piece, body.size() - at));
        const std::size_t installs = peers_.installs.size();
        download.completion(ok);
        // The unpacking runs on its own thread: until the update goes on or ends.
        EXPECT_TRUE(run_until([&] { return peers_.installs.size() > installs || !updating(); }));
        settle();
    }

    // The daemon's answer; with success it does what the request asks.
    void install(const boost::system::error_code& error = {})
    {
        ASSERT_FALSE(peers_.installs.empty());
        const auto install = peers_.installs.back();
        if (!error) {
            for (const auto& item : install.request.to_place())
                fs::copy_file(item.source(), item.destination(), fs::copy_options::overwrite_existing);
            for (const auto& path : install.request.to_remove())
                fs::remove(path);
        }
        install.completion(error);
        settle();
    }

    product_status_t status(std::size_t index) const { return updater_->products().at(index)->status(); }

    fs::path update_dir() const { return scratch_ / "cache" / "update"; }

    std::shared_ptr<test_support::memory_log_t> log_;
    ov::update::download_limits_t limits_;
    std::string session_end_;
    boost::asio::io_context io_;
    scratch_t scratch_;
    fs::path bases_ = scratch_ / "bases";
    fs::path var_ = scratch_ / "var";
    fs::path src_ = scratch_ / "src";
    std::shared_ptr<ov_config_t> config_;
    std::unique_ptr<ov::cache::store_t> store_;
    ov::cache::deprecated_t old_files_;
    peers_t peers_;
    std::shared_ptr<ov::update::updater_t> updater_;
};

std::vector<std::string> to_vector(const google::protobuf::RepeatedPtrField<std::string>& field)
{
    return {field.begin(), field.end()};
}

TEST_F(Updater, InstallsAnOfferAndVerifiesAfterARestart)
{
    TEST_SUPPORT_NEEDS_TOOL(test_support::have_programs({"lzmp"}), "lzmp (package lzma) is not installed");
    write_file(bases_ / "keep.vdb", "kept bases");
    write_file(bases_ / "old.vdb", "old bases");
    write_file(src_ / "keep.vdb", "kept bases");
    write_file(src_ / "new.vdb", std::string(4000, 'n') + "tail");
    ASSERT_TRUE(lzmp_pack(src_ / "new.vdb", src_ / "new.vdb.lzma"));
    write_file(src_ / "other.vdb", "other bases");
    write_file(src_ / "skip.txt", "not a base");
    start();
    // Files on disk that were never committed: the revision is reset.
    EXPECT_EQ(status(0), (product_status_t{"10-zlvbases", 100, "S", 100, false}));
    allow();
    const file_list_t offered = {offer_of(src_ / "keep.vdb", "keep.vdb"),
                                 offer_of(src_ / "new.vdb.lzma", "bases/new.vdb.lzma"),
                                 offer_of(src_ / "other.vdb", "other.vdb"), offer_of(src_ / "skip.txt", "skip.txt")};
    offer("10-zlvbases", 5, offered);
    ASSERT_EQ(peers_.downloads.size(), 1u);
    const auto& request = peers_.downloads[0];
    EXPECT_EQ(request.product, "10-zlvbases");
    EXPECT_EQ(request.revision, 5u);
    EXPECT_EQ(request.tag, -3);
    EXPECT_EQ(request.flags, "0110");

    const std::time_t before = std::time(nullptr);
    answer(read_file(src_ / "new.vdb.lzma") + read_file(src_ / "other.vdb"), true, 7);
    ASSERT_EQ(peers_.installs.size(), 1u) << log_->text();
    const zl::InstallRequest& sent = peers_.installs[0].request;
    const std::string upd = update_dir().string();
    ASSERT_EQ(sent.to_place_size(), 3);
    EXPECT_EQ(sent.to_place(0).source(), upd + "/new.vdb.lzma");
    EXPECT_EQ(sent.to_place(0).destination(), (bases_ / "new.vdb").string());
    EXPECT_EQ(sent.to_place(1).source(), upd + "/other.vdb");
    EXPECT_EQ(sent.to_place(1).destination(), (bases_ / "other.vdb").string());
    EXPECT_EQ(sent.to_place(2).source(), upd + "/timestamp");
    EXPECT_EQ(sent.to_place(2).destination(), (bases_ / "timestamp").string());
    EXPECT_EQ(to_vector(sent.to_remove()), std::vector<std::string>{(bases_ / "old.vdb").string()});
    EXPECT_EQ(to_vector(sent.up_to_date()), std::vector<std::string>{(bases_ / "keep.vdb").string()});
    // The timestamp: read-only, decimal seconds, no line end.
    struct stat st {};
    ASSERT_EQ(::stat((update_dir() / "timestamp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    const std::string stamp = read_file(update_dir() / "timestamp");
    ASSERT_FALSE(stamp.empty());
    EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_GE(std::stoll(stamp), before);
    EXPECT_LE(std::stoll(stamp), std::time(nullptr));
    // Unpacked in the update directory under the downloaded name.
    EXPECT_EQ(read_file(update_dir() / "new.vdb.lzma"), read_file(src_ / "new.vdb"));

    peers_.reports.clear();
    install();
    EXPECT_EQ(peers_.received, 1);
    EXPECT_FALSE(updating());
    EXPECT_EQ(status(0), (product_status_t{"10-zlvbases", 5, "S", 5, false}));
    ASSERT_FALSE(peers_.reports.empty());
    EXPECT_EQ(peers_.reports.back().at(0), status(0));
    EXPECT_TRUE(log_->contains("Product \"10-zlvbases\" updated successfully"));

    // A restart reloads the repository; the installed files match it, so no reset.
    updater_.reset();
    log_->clear();
    start();
    EXPECT_EQ(status(0), (product_status_t{"10-zlvbases", 5, "S", 5, false})) << log_->text();
    EXPECT_TRUE(log_->contains("Loaded repository"));
    EXPECT_FALSE(log_->contains("files verification failed"));
    allow();

    // The next update goes the same way (the read-only timestamp is replaced).
    offer("10-zlvbases", 6, {offer_of(src_ / "keep.vdb", "keep.vdb"), offer_of(src_ / "skip.txt", "x.vdb")});
    answer(read_file(src_ / "skip.txt"));
    ASSERT_EQ(peers_.installs.size(), 1u);
    install();
    EXPECT_EQ(status(0), (product_status_t{"10-zlvbases", 6, "S", 6, false}));
}

TEST_F(Updater, PackedFileOfferedAgainIsUpToDate)
{
    TEST_SUPPORT_NEEDS_TOOL(test_support::have_programs({"lzmp"}), "lzmp (package lzma) is not installed");
    write_file(src_ / "b.vdb", std::string(3000, 'b') + "end");
    ASSERT_TRUE(lzmp_pack(src_ / "b.vdb", src_ / "b.vdb.lzma"));
    const auto packed = offer_of(src_ / "b.vdb.lzma", "bases/b.vdb.lzma");
    const auto plain = offer_of(src_ / "b.vdb", "b.vdb");
    ASSERT_NE(packed.size, plain.size);
    ASSERT_NE(packed.md5, plain.md5);
    start();
    allow();
    offer("10-zlvbases", 2, {packed});
    ASSERT_EQ(peers_.downloads.size(), 1u);
    EXPECT_EQ(peers_.downloads[0].flags, "1");
    answer(read_file(src_ / "b.vdb.lzma"));
    install();
    EXPECT_EQ(read_file(bases_ / "b.vdb"), read_file(src_ / "b.vdb"));
    EXPECT_EQ(status(0), (product_status_t{"10-zlvbases", 2, "S", 2, false}));

    // The same packed file offered again, before and after a restart: up to date, not fetched.
    std::uint64_t revision = 2;
    for (const bool restart : {false, true, true}) {
        SCOPED_TRACE(revision);
        if (restart) {
            updater_.reset();
            log_->clear();
            start();
            EXPECT_FALSE(log_->contains("files verification failed")) << log_->text();
            allow();
        }
        EXPECT_EQ(status(0), (product_status_t{"10-zlvbases", revision, "S", revision, false}));
        peers_.downloads.clear();
        peers_.installs.clear();
        offer("10-zlvbases", ++revision, {packed});
        EXPECT_TRUE(peers_.downloads.empty());
        ASSERT_EQ(peers_.installs.size(), 1u);
        EXPECT_EQ(to_vector(peers_.installs[0].request.up_to_date()),
                  std::vector<std::string>{(bases_ / "b.vdb").string()});
        EXPECT_EQ(peers_.installs[0].request.to_remove_size(), 0);
        install();
    }
    EXPECT_EQ(status(0).revision, revision);
}

TEST_F(Updater, FailuresRollBackAndTheNextOfferRuns)
{
    write_file(src_ / "one.vdb", "first");
    write_file(src_ / "two.vdb", "second file");
    write_file(src_ / "three.vdb", "third");
    start();
    allow();
    const file_list_t good = {offer_of(src_ / "one.vdb", "one.vdb"), offer_of(src_ / "two.vdb", "two.vdb"),
                              offer_of(src_ / "three.vdb", "three.vdb")};
    const std::string body = "firstsecond filethird";
    const std::string two = "\"" + (update_dir() / "two.vdb").string() + "\"";
    struct case_t {
        const char* name;
        std::function<file_list_t()> files;
        // Runs the server's and the daemon's side.
        std::function<void()> answer;
        // The one line of the failure says what failed, then the error's message.
        std::string line;
        bool downloaded;
    };
    const std::vector<case_t> cases = {
        {"early end with success", [&] { return good; }, [&] { answer(body.substr(0, 12)); },
         "Downloading failed: body ended before the end of " + two + ": Unexpected EOF", true},
        {"refused by the server", [&] { return good; }, [&] { answer(body.substr(0, 7), false); },
         "Downloading failed: Unexpected error", true},
        {"md5 mismatch on the second file",
         [&] {
             auto files = good;
             files[1].md5 = std::string(32, '0');
             return files;
         },
         [&] { answer(body, true, 3); }, "Downloading failed: " + two + ": Invalid checksum", true},
        {"bytes past the last file", [&] { return good; }, [&] { answer(body + "more"); },
         "Downloading failed: body data past the last needed file: Data file corrupted", true},
        {"refused install", [&] { return good; },
         [&] {
             answer(body);
             install(sx_make_error_code(zl::EC_IO_ERROR));
         },
         "Cannot install update: IO error", true},
    };
    std::uint64_t revision = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peers_.downloads.clear();
        peers_.installs.clear();
        log_->clear();
        offer("10-zlvbases", ++revision, c.files());
        EXPECT_EQ(peers_.downloads.size(), c.downloaded ? 1u : 0u);
        c.answer();
        EXPECT_FALSE(updating());
        EXPECT_TRUE(log_->contains(c.line)) << log_->text();
        EXPECT_EQ(log_->count("Downloading failed: "), c.line.rfind("Downloading failed: ", 0) == 0 ? 1u : 0u)
            << log_->text();
        EXPECT_EQ(status(0).state, "F");
        EXPECT_EQ(status(0).revision, 1u);
        // Nothing downloaded was installed, and nothing of a failed download stays.
        if (std::string(c.name) != "refused install") {
            EXPECT_TRUE(peers_.installs.empty());
            EXPECT_FALSE(fs::exists(bases_ / "one.vdb"));
        }
        if (std::string(c.name) != "refused install") {
            EXPECT_TRUE(listing(update_dir()).empty());
        }
    }
    // The updater is not stuck: a good offer completes.
    peers_.downloads.clear();
    peers_.installs.clear();
    offer("10-zlvbases", 20, good);
    answer(body, true, 1);
    install();
    EXPECT_EQ(status(0), (product_status_t{"10-zlvbases", 20, "S", 20, false}));
    EXPECT_EQ(read_file(bases_ / "two.vdb"), "second file");
}

TEST_F(Updater, BadNameFailsBeforeAnyFileIsMade)
{
    // Only a suffix from the settings can let such a name fit a component.
    start([&](zl::OVAgentConfig& c) {
        c.set_virus_base_dir("");
        c.set_antispam_core_path((scratch_ / "core.so").string());
        c.set_antispam_core("..");
    });
    allow();
    offer("20-zlvunix", 2, {{"dir/..", 0, "d41d8cd98f00b204e9800998ecf8427e"}});
    EXPECT_TRUE(peers_.downloads.empty());
    EXPECT_FALSE(updating());
    EXPECT_EQ(status(0).state, "F");
    EXPECT_TRUE(log_->contains("Downloading failed: offered file name \"dir/..\"")) << log_->text();
    EXPECT_TRUE(listing(update_dir()).empty());
}

// A name with a NUL byte or bytes that are not UTF-8 fails the offer as any bad name does: no file,
// no install request, and the log shows the name escaped.
TEST_F(Updater, NamesWithNulOrInvalidUtf8FailTheOffer)
{
    write_file(src_ / "x.vdb", "bases");
    start();
    allow();
    for (const std::string& name : {std::string("x\0y.vdb", 7), std::string("x\xffy.vdb")}) {
        log_->clear();
        offer("10-zlvbases", 5, {offer_of(src_ / "x.vdb", name)});
        EXPECT_TRUE(peers_.downloads.empty());
        EXPECT_TRUE(peers_.installs.empty());
        EXPECT_FALSE(updating());
        EXPECT_EQ(status(0).state, "F");
        EXPECT_TRUE(listing(update_dir()).empty());
        const std::string text = log_->text();
        EXPECT_EQ(text.find('\0'), std::string::npos);
        EXPECT_EQ(text.find('\xff'), std::string::npos);
        EXPECT_TRUE(log_->contains("Downloading failed: offered file name \"x\\x")) << text;
    }
}

// A download the server never answers, or feeds a byte at a time, is given up: its file goes, the
// update fails with the reason (one line), and the next offer is taken. Only the download ends:
// its request keeps the transfer channel's answers, what still arrives for it is dropped, and the
// next request goes behind it without its own watch running. A request given up that has not ended
// by its deadline costs the session; one that ends in time does not.
TEST_F(Updater, StalledOrCrawlingDownloadIsGivenUp)
{
    write_file(src_ / "big.vdb", "big");
    ov::update::file_info_t big = offer_of(src_ / "big.vdb", "big.vdb");
    big.size = 1ull << 30;
    const struct {
        const char* name;
        std::chrono::milliseconds stall, window;
        bool drip;
        const char* reason;
        // The server ends the given-up request after the next offer; else its deadline comes,
        // past the stall of the next download, had that one's watch run.
        bool late_end;
        std::chrono::milliseconds deadline;
    } cases[] = {
        {"no answer", std::chrono::milliseconds(300), std::chrono::minutes(10), false,
         "Downloading failed: no data for ", false, std::chrono::milliseconds(900)},
        {"a byte every 20 ms", std::chrono::seconds(30), std::chrono::milliseconds(600), true,
         " ms, under 1024 bytes a second: Network operation timed out", true, std::chrono::minutes(10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case from nothing installed and nothing stored.
        for (const fs::path& dir : {scratch_ / "cache", var_, bases_}) {
            fs::remove_all(dir);
            fs::create_directories(dir);
        }
        limits_.stall = c.stall;
        limits_.rate_window = c.window;
        limits_.given_up_end = c.deadline;
        start();
        log_->clear();
        allow();
        offer("10-zlvbases", 7, {big});
        ASSERT_EQ(peers_.downloads.size(), 1u);
        const auto first = peers_.downloads[0];
        EXPECT_EQ(listing(update_dir()), std::vector<std::string>{"big.vdb"});
        auto last = std::chrono::steady_clock::now();
        const auto drip = [&] {
            if (c.drip && std::chrono::steady_clock::now() - last >= std::chrono::milliseconds(20)) {
                first.receiver->write("b", 1);
                last = std::chrono::steady_clock::now();
            }
        };
        EXPECT_TRUE(run_until([&] {
            drip();
            return !updating();
        }));
        EXPECT_TRUE(log_->contains(c.reason)) << log_->text();
        EXPECT_EQ(log_->count("Downloading failed: "), 1u) << log_->text();
        EXPECT_TRUE(log_->contains("Product \"10-zlvbases\" update failed: Network operation timed out"));
        EXPECT_EQ(status(0).state, "F");
        EXPECT_TRUE(listing(update_dir()).empty());
        EXPECT_TRUE(updater_->given_up_pending());
        ASSERT_EQ(peers_.given_up.size(), 1u);
        EXPECT_EQ(peers_.given_up[0], first.receiver);

        // The next offer is taken; its request goes behind the given-up one, whatever still
        // comes for that one.
        updater_->on_offered_update("10-zlvbases", 8, -3, {offer_of(src_ / "big.vdb", "big.vdb")});
        ASSERT_TRUE(run_until([&] { return peers_.downloads.size() == 2; }));
        const auto second = peers_.downloads[1];
        first.receiver->write("b", 1);
        EXPECT_EQ(listing(update_dir()), std::vector<std::string>{"big.vdb"});
        if (!c.late_end) {
            // No end by the deadline: the session goes, and with it both requests.
            EXPECT_TRUE(run_until([&] { return peers_.sessions_ended == 1; }));
            EXPECT_TRUE(updating()) << "the waiting request was given up";
            EXPECT_TRUE(log_->contains("A download given up still holds the transfer channel 900 ms later: the "
                                       "session with the server is ended"))
                << log_->text();
            first.completion(false);
            session_end_ = "Connection closed";
            updater_->on_session_ended();
            second.completion(false);
            settle();
            EXPECT_FALSE(updating());
            EXPECT_FALSE(updater_->given_up_pending());
            EXPECT_TRUE(log_->contains(
                "Downloading failed: the session with the server ended because of Connection closed: Unexpected error"))
                << log_->text();
            EXPECT_TRUE(listing(update_dir()).empty());
            updater_.reset();
            continue;
        }
        // The server ends the given-up request: the channel is free and the waiting request goes.
        drip();
        first.completion(true);
        settle();
        EXPECT_FALSE(updater_->given_up_pending());
        EXPECT_EQ(listing(update_dir()), std::vector<std::string>{"big.vdb"});
        peers_.downloads = {second};
        answer("big");
        ASSERT_EQ(peers_.installs.size(), 1u) << log_->text();
        install();
        EXPECT_EQ(status(0), (product_status_t{"10-zlvbases", 8, "S", 8, false}));
        EXPECT_EQ(peers_.sessions_ended, 0);
        updater_.reset();
    }
}

// Two offered files that would be one file in the update directory fail the offer: nothing is
// fetched or installed, and the one file offered next is recorded with its own checksum.
TEST_F(Updater, TwoFilesOfOneBaseNameFailTheOffer)
{
    write_file(src_ / "a" / "x.vdb", "first content");
    write_file(src_ / "b" / "x.vdb", "second content");
    start();
    allow();
    offer("10-zlvbases", 4, {offer_of(src_ / "a" / "x.vdb", "a/x.vdb"), offer_of(src_ / "b" / "x.vdb", "b/x.vdb")});
    EXPECT_TRUE(peers_.downloads.empty());
    EXPECT_TRUE(peers_.installs.empty());
    EXPECT_FALSE(updating());
    EXPECT_EQ(status(0).state, "F");
    EXPECT_TRUE(log_->contains("share the base name")) << log_->text();
    EXPECT_TRUE(listing(update_dir()).empty());

    offer("10-zlvbases", 5, {offer_of(src_ / "b" / "x.vdb", "b/x.vdb")});
    answer("second content");
    ASSERT_EQ(peers_.installs.size(), 1u);
    install();
    EXPECT_EQ(read_file(bases_ / "x.vdb"), "second content");
    // After a restart the installed file verifies against what was recorded.
    updater_.reset();
    log_->clear();
    start();
    EXPECT_EQ(status(0), (product_status_t{"10-zlvbases", 5, "S", 5, false})) << log_->text();
}

// Offered names and product names reach the log escaped, in the lines' own forms.
TEST_F(Updater, OfferedNamesAreLoggedEscaped)
{
    const std::string name = "x\n[forged] \x1b[31m.vdb";
    write_file(src_ / "x.vdb", "bases");
    start();
    allow();
    updater_->on_offered_update("20-zlvunix\nforged", 2, 0, {});
    offer("10-zlvbases", 3, {offer_of(src_ / "x.vdb", name)});
    answer("bases");
    const std::string upd = update_dir().string();
    for (const std::string& line :
         std::vector<std::string>{"Skipping update for unknown product \"20-zlvunix\\x0Aforged\"",
                                  "Written 5(5) of: \"" + upd + "/x\\x0A[forged] \\x1B[31m.vdb\"",
                                  "Downloaded: \"" + upd + "/x\\x0A[forged] \\x1B[31m.vdb\""})
        EXPECT_TRUE(log_->contains(line)) << line << "\n" << log_->text();
    peers_.installs.back().completion(sx_make_error_code(zl::EC_IO_ERROR));
    settle();
    const std::string text = log_->text();
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(text.find("\n[forged]"), std::string::npos);
}

// A download that ends because the server session did says so in its line, with the connection's
// reason; like a refusal while the session lasts it fails as an unexpected error.
TEST_F(Updater, DownloadEndedWithTheSessionSaysWhy)
{
    write_file(src_ / "one.vdb", "0123456789");
    start();
    allow();
    const struct {
        const char* name;
        bool ended;
        const char* reason;
        const char* download_line;
        const char* product_line;
    } cases[] = {
        {"ended", true, "Connection reset by peer",
         "Downloading failed: the session with the server ended because of Connection reset by peer: Unexpected error",
         "Product \"10-zlvbases\" update failed: Unexpected error"},
        {"ended without a reason", true, "", "Downloading failed: the session with the server ended: Unexpected error",
         "Product \"10-zlvbases\" update failed: Unexpected error"},
        {"refused", false, "", "Downloading failed: Unexpected error",
         "Product \"10-zlvbases\" update failed: Unexpected error"},
    };
    std::uint64_t revision = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_->clear();
        peers_.downloads.clear();
        offer("10-zlvbases", ++revision, {offer_of(src_ / "one.vdb", "one.vdb")});
        ASSERT_EQ(peers_.downloads.size(), 1u);
        peers_.downloads[0].receiver->write("01234", 5);
        if (c.ended) {
            session_end_ = c.reason;
            updater_->on_session_ended();
        }
        peers_.downloads[0].completion(false);
        settle();
        EXPECT_FALSE(updating());
        EXPECT_TRUE(log_->contains(c.download_line)) << log_->text();
        EXPECT_TRUE(log_->contains(c.product_line)) << log_->text();
        EXPECT_TRUE(listing(update_dir()).empty());
    }
}

TEST_F(Updater, TimestampThatCannotBeMadeFailsTheUpdateOnly)
{
    write_file(src_ / "one.vdb", "first");
    start();
    allow();
    write_file(update_dir() / "timestamp" / "blocker", "x");
    offer("10-zlvbases", 3, {offer_of(src_ / "one.vdb", "one.vdb")});
    answer("first");
    EXPECT_TRUE(peers_.installs.empty());
    EXPECT_FALSE(updating());
    EXPECT_EQ(status(0).state, "F");
    EXPECT_TRUE(log_->contains("Cannot install update: creat"));
}

// A timestamp whose write failed is removed from the update directory it was made in, held open.
// The directory is swapped when the write fails: renamed away, with a link at its path to another
// folder holding a file of the same name, which stays.
TEST_F(Updater, TimestampThatCannotBeWrittenIsRemovedFromTheDirectoryHeld)
{
    write_file(src_ / "a.vdb", "A");
    write_file(bases_ / "a.vdb", "A");
    write_file(scratch_ / "other" / "timestamp", "another folder's file");
    start();
    allow();
    const test_support::folder_swap_t swap(update_dir().string(), (scratch_ / "moved").string(),
                                           (scratch_ / "other").string());
    {
        // Only up-to-date paths: the timestamp is written at the offer.
        const test_support::write_failure_trap_t trap(swap);
        offer("10-zlvbases", 3, {offer_of(src_ / "a.vdb", "a.vdb")});
        EXPECT_TRUE(trap.sprung());
    }
    ASSERT_TRUE(swap.done());
    EXPECT_TRUE(peers_.installs.empty());
    EXPECT_TRUE(log_->contains("Cannot install update: write: File too large")) << log_->text();
    EXPECT_TRUE(listing(swap.moved()).empty());
    EXPECT_EQ(read_file(scratch_ / "other" / "timestamp"), "another folder's file");
}

TEST_F(Updater, OffersThatEndEarly)
{
    write_file(src_ / "a.vdb", "A");
    start();
    // Not yet allowed.
    updater_->on_offered_update("10-zlvbases", 2, 0, {});
    EXPECT_TRUE(log_->contains("Ignoring update: update is not allowed"));
    allow();
    updater_->on_offered_update("20-zlvunix", 2, 0, {});
    EXPECT_TRUE(log_->contains("Skipping update for unknown product \"20-zlvunix\""));

    // Nothing needed and nothing to install: committed at once.
    offer("10-zlvbases", 2, {});
    EXPECT_FALSE(updating());
    EXPECT_TRUE(peers_.downloads.empty());
    EXPECT_TRUE(peers_.installs.empty());
    EXPECT_EQ(status(0).revision, 2u);

    // Only up-to-date paths: an install request without a download, with the timestamp.
    write_file(bases_ / "a.vdb", "A");
    offer("10-zlvbases", 3, {offer_of(src_ / "a.vdb", "a.vdb")});
    ASSERT_EQ(peers_.installs.size(), 1u);
    EXPECT_TRUE(peers_.downloads.empty());
    EXPECT_EQ(to_vector(peers_.installs[0].request.up_to_date()),
              std::vector<std::string>{(bases_ / "a.vdb").string()});
    EXPECT_EQ(peers_.installs[0].request.to_place_size(), 1);
    // A second offer meanwhile is skipped.
    updater_->on_offered_update("10-zlvbases", 4, 0, {});
    EXPECT_TRUE(log_->contains("Skipping update, previous update is not complete yet"));
    install();
    EXPECT_EQ(status(0).revision, 3u);
}

TEST_F(Updater, WithoutBaseDirectoryNoTimestamp)
{
    fs::create_directories(scratch_ / "zls");
    write_file(src_ / "a.zls", "Z");
    start([&](zl::OVAgentConfig& c) {
        c.set_virus_base_dir("");
        c.set_zls_dir((scratch_ / "zls").string());
    });
    allow();
    offer("20-zlvunix", 4, {offer_of(src_ / "a.zls", "a.zls")});
    answer("Z");
    ASSERT_EQ(peers_.installs.size(), 1u);
    EXPECT_EQ(peers_.installs[0].request.to_place_size(), 1);
    EXPECT_FALSE(fs::exists(update_dir() / "timestamp"));
}

TEST_F(Updater, ForcedUpdatesAndPermission)
{
    fs::create_directories(scratch_ / "zls");
    start([&](zl::OVAgentConfig& c) { c.set_zls_dir((scratch_ / "zls").string()); });
    ASSERT_EQ(updater_->products().size(), 2u);
    updater_->force_update(update_mode_t::all);
    EXPECT_TRUE(log_->contains("Ignoring force update: update is not allowed"));
    allow();
    settle();
    struct case_t {
        update_mode_t mode;
        std::uint64_t bases, unix_revision;
    };
    const case_t cases[] = {
        {update_mode_t::none, 1, 1},
        {update_mode_t::failed, 1, 100},
        {update_mode_t::virus_bases, 100, 1},
        {update_mode_t::all, 100, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<unsigned>(c.mode));
        // Fresh states: bases fine, unix failed.
        for (const auto& product : updater_->products()) {
            ov::cache::ProductState state;
            state.set_name(product->name());
            state.set_is_failed(product->name() == "20-zlvunix");
            state.set_revision(1);
            state.set_need_revision(1);
            product->deserialize(state);
        }
        peers_.reports.clear();
        updater_->force_update(c.mode);
        settle();
        ASSERT_EQ(peers_.reports.size(), 1u);
        EXPECT_EQ(peers_.reports[0][0].revision, c.bases);
        EXPECT_EQ(peers_.reports[0][1].revision, c.unix_revision);
        EXPECT_EQ(peers_.reports[0][1].state, c.unix_revision == 100 ? "S" : "F");
    }
    // Updates withdrawn: every revision reset.
    zl::UpdateInfo info;
    info.set_use_global_system(true);
    updater_->on_update_info(info);
    EXPECT_FALSE(updater_->allowed());
    EXPECT_EQ(status(1).revision, 100u);
}

TEST_F(Updater, ReconfigurationStopsAndResets)
{
    write_file(src_ / "one.vdb", "first");
    start();
    allow();
    offer("10-zlvbases", 3, {offer_of(src_ / "one.vdb", "one.vdb")});
    ASSERT_TRUE(updating());
    // Unchanged settings leave the download alone.
    reconfigure([](zl::OVAgentConfig&) {});
    EXPECT_TRUE(updating());
    // A new platform resets every revision and stops the update; its late answer is dropped.
    reconfigure([](zl::OVAgentConfig& c) { c.set_update_platform("other"); });
    EXPECT_FALSE(updating());
    EXPECT_TRUE(listing(update_dir()).empty());
    EXPECT_EQ(status(0), (product_status_t{"10-zlvbases", 100, "S", 100, false}));
    answer("first");
    EXPECT_TRUE(peers_.installs.empty());
    EXPECT_EQ(status(0).state, "S");
    // A new component changes the layout: the list is rebuilt.
    fs::create_directories(scratch_ / "zls");
    reconfigure([&](zl::OVAgentConfig& c) { c.set_zls_dir((scratch_ / "zls").string()); });
    EXPECT_EQ(updater_->products().size(), 2u);
}

TEST_F(Updater, RepositoryWithoutProductsAndTheOldFile)
{
    // No product: version 2 without a repository, which the next start takes as an empty
    // repository, without a warning; a state of another version is still refused.
    start([](zl::OVAgentConfig& c) { c.set_virus_base_dir(""); });
    EXPECT_TRUE(updater_->products().empty());
    EXPECT_TRUE(updater_->save_repository());
    EXPECT_EQ(store_->state()->repository_state().version(), 2u);
    EXPECT_FALSE(store_->state()->repository_state().has_repository());
    updater_.reset();
    log_->clear();
    start([](zl::OVAgentConfig& c) { c.set_virus_base_dir(""); });
    EXPECT_TRUE(log_->contains("Loaded repository")) << log_->text();
    EXPECT_FALSE(log_->contains("Cannot load repository"));
    EXPECT_FALSE(log_->contains("Start with empty repository"));
    EXPECT_TRUE(store_->state()->has_repository_state());
    store_->state()->mutable_repository_state()->set_version(3);
    store_->save();
    updater_.reset();
    log_->clear();
    start([](zl::OVAgentConfig& c) { c.set_virus_base_dir(""); });
    EXPECT_TRUE(log_->contains("Cannot load repository: repository state: Data file corrupted")) << log_->text();
    EXPECT_TRUE(log_->contains("Start with empty repository"));
    updater_.reset();

    // The old per-section file: its states are taken once, and it is removed.
    fs::remove_all(var_);
    fs::create_directories(var_);
    write_file(bases_ / "a.vdb", "A");
    write_file(src_ / "a.vdb", "A");
    ov::cache::RepositoryState old;
    old.set_version(1);
    auto* bases = old.mutable_deprecated_repository()->mutable_product_bases();
    bases->set_name("10-zlvbases");
    bases->set_is_failed(false);
    bases->set_revision(9);
    bases->set_need_revision(9);
    auto* vdb = bases->add_components();
    vdb->set_name("vdb");
    const auto a = offer_of(src_ / "a.vdb", "a.vdb");
    auto* file = vdb->add_file_states();
    file->set_name(a.name);
    file->set_size(a.size);
    file->set_md5(a.md5);
    auto* unix_product = old.mutable_deprecated_repository()->mutable_product_unix();
    unix_product->set_name("20-zlvunix");
    unix_product->set_is_failed(true);
    unix_product->set_revision(3);
    unix_product->set_need_revision(4);
    const std::string plain = old.SerializeAsString();
    std::string sealed;
    ASSERT_TRUE(ov::cache::gost_seal(
        reinterpret_cast<const unsigned char*>(ov::cache::deprecated_key_text()), nullptr, nullptr, 0, plain.data(),
        plain.size(), [&](const void* d, unsigned long s) { sealed.assign(static_cast<const char*>(d), s); }));
    write_file(var_ / "repository", sealed);
    log_->clear();
    start();
    EXPECT_EQ(status(0), (product_status_t{"10-zlvbases", 9, "S", 9, false})) << log_->text();
    EXPECT_TRUE(log_->contains("Converted repository cache"));
    EXPECT_FALSE(fs::exists(var_ / "repository"));
    updater_.reset();
    log_->clear();
    start();
    EXPECT_EQ(status(0), (product_status_t{"10-zlvbases", 9, "S", 9, false}));
    EXPECT_TRUE(log_->contains("Loaded repository"));
}

TEST_F(Updater, NoCacheDirectoryMeansNoUpdateDirectory)
{
    start([](zl::OVAgentConfig& c) { c.set_cache_dir(""); });
    EXPECT_TRUE(updater_->update_directory().empty());
    allow();
    write_file(src_ / "one.vdb", "first");
    offer("10-zlvbases", 3, {offer_of(src_ / "one.vdb", "one.vdb")});
    EXPECT_TRUE(peers_.downloads.empty());
    EXPECT_EQ(status(0).state, "F");
}

} // namespace

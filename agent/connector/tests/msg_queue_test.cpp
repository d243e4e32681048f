// The report queue over a fake sender: order, acceptance, retries after a connection, stop; its
// stored form against archives written by hand; loads of damaged, foreign and older sections.
#include "connection_links.hpp"

#include <ov/connector/msg_queue.hpp>
#include <ov/connector/server_connection.hpp>

#include <ov/cache/crypto.hpp>
#include <ov/cache/manager.hpp>
#include <runtime/sys/startup.hpp>

#include <gtest/gtest.h>

#include <test_support/captured_log.hpp>
#include <test_support/temp_dir.hpp>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using command_ptr = msg_queue_t::command_ptr;

std::string text_of(const command_ptr& command)
{
    std::string text;
    command->build_cmd().copy_to(text);
    return text;
}

// The keyword of a command's line.
std::string keyword_of(const command_ptr& command)
{
    const std::string text = text_of(command);
    return text.substr(0, text.find(' '));
}

// One report of each stored class and a second statistics report, all created
// 2024-01-02 03:04:05.006. After the header: the deque (tracking 0, version 0, 5 elements, item
// version 0), the first intrusive pointer's class (tracking 0, version 0), then per report its
// class id, for a class met first its export key, tracking 1 and version 0, a new line and the
// object id; the first report also opens the cmd_t base (tracking 0, version 0). Texts are their
// length, a blank and their bytes.
const char* const one_of_each_archive = "22 serialization::archive 19 0 0 5 0 0 0 2 11 begin_cmd_t 1 0\n"
                                        "0 0 0 17 20240102030405006 3 run 1001 4 user 1100 7 4 9 end_cmd_t 1 0\n"
                                        "1 17 20240102030405006 3 run 1001 0 5 16 statistics_cmd_t 1 0\n"
                                        "2 17 20240102030405006 5 a b c 6 11 virus_cmd_t 1 0\n"
                                        "3 17 20240102030405006 3 run 1001 0 3 32 5 EICAR 8 /tmp/e f 3 bob 0  40 "
                                        "0000000000000000000000000000000000000000 3 sha 5\n"
                                        "4 17 20240102030405006 1 x\n";

class MsgQueue : public ::testing::Test {
protected:
    void SetUp() override
    {
        (void)runtime::switches();
        log_ = test_support::capture_log();
        start();
    }

    void TearDown() override
    {
        queue_.reset();
        connection_.reset();
        cache_.reset();
    }

    // A new state cache, server connection and queue over the same directory, as after a restart.
    void start()
    {
        queue_.reset();
        connection_.reset();
        cache_.reset();
        cache_ = std::make_unique<ov::cache::manager_t>([this] { return dir_; });
        cache_->configure(true);
        ov_server_connection_links_t links = neighbours_.links();
        links.cache_manager = cache_.get();
        connection_ = ov_server_connection_t::create(io_, std::move(links));
        queue_ = msg_queue_t::create(io_, *cache_, *connection_);
        queue_->set_sender([this](const command_ptr& command) { sent_.push_back(command); });
        queue_->connect_signals();
    }

    ov::cache::State& state() { return *cache_->store().state(); }

    // The state as the file holds it.
    ov::cache::State stored_state()
    {
        start_store_reader();
        return *reader_->store().state();
    }
    void start_store_reader()
    {
        reader_ = std::make_unique<ov::cache::manager_t>([this] { return dir_; });
        reader_->configure(true);
    }

    // Ends the command handed over first with the answer.
    void answer(bool accepted)
    {
        ASSERT_FALSE(sent_.empty());
        command_ptr command = std::move(sent_.front());
        sent_.erase(sent_.begin());
        command->accepted = accepted;
        command.reset();
    }

    void write_file(const std::string& name, const std::string& bytes)
    {
        std::ofstream out(dir_ + "/" + name, std::ios::binary);
        out << bytes;
    }

    boost::asio::io_context io_;
    test_support::temp_dir_t state_dir_{"msg-queue"};
    std::string dir_ = state_dir_.path();
    connector_test::neighbours_t neighbours_{io_};
    std::unique_ptr<ov::cache::manager_t> cache_;
    std::shared_ptr<ov_server_connection_t> connection_;
    boost::shared_ptr<msg_queue_t> queue_;
    std::unique_ptr<ov::cache::manager_t> reader_;
    std::vector<command_ptr> sent_;
    std::shared_ptr<test_support::memory_log_t> log_;
};

TEST_F(MsgQueue, ReportsWaitForTheConnectionAndGoOutInOrder)
{
    queue_->add_begin("run", 1001, "user", 1100, 7);
    queue_->add_statistics("run 1001 1 2");
    queue_->add_end("run", 1001, 0);
    // The head is handed over at once; the machine, disconnected, ends it not accepted.
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(keyword_of(sent_[0]), "BEGIN");
    answer(false);
    EXPECT_TRUE(log_->contains("[Message queue] Command sending failed"));
    EXPECT_TRUE(sent_.empty());
    EXPECT_EQ(queue_->queue().size(), 3u);

    connection_->connected();
    EXPECT_TRUE(log_->contains("Sending command queue head."));
    ASSERT_EQ(sent_.size(), 1u);
    // A second connection while the head is out sends nothing twice.
    connection_->connected();
    ASSERT_EQ(sent_.size(), 1u);

    std::vector<std::string> lines;
    while (!sent_.empty()) {
        lines.push_back(text_of(sent_.front()));
        answer(true);
    }
    ASSERT_EQ(lines.size(), 3u);
    const std::string created = lines[0].substr(6, 17);
    EXPECT_EQ(lines[0], "BEGIN " + created + " run 1001 user 1100 7\r\n");
    EXPECT_EQ(lines[1].substr(0, 11), "STATISTICS ");
    EXPECT_NE(lines[1].find(" run 1001 1 2\r\n"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2], "END " + lines[2].substr(4, 17) + " run 1001 0\r\n");
    EXPECT_TRUE(queue_->queue().empty());
}

TEST_F(MsgQueue, CommandsAcceptedAtOnceDoNotNest)
{
    // A sender that takes every command as accepted on the spot (a suppressed report).
    std::size_t handed = 0;
    queue_->set_sender([&](const command_ptr& command) {
        ++handed;
        command->accepted = true;
    });
    connection_->connected();
    for (int i = 0; i < 3; ++i)
        queue_->add_statistics("s");
    EXPECT_EQ(handed, 3u);
    EXPECT_TRUE(queue_->queue().empty());
}

TEST_F(MsgQueue, StopStoresAtOnceAndLaterAcceptancesStoreAgain)
{
    queue_->add_begin("run", 1001, "user", 1100, 7);
    queue_->add_end("run", 1001, 0);
    queue_->add_jobx(true, "task", "job-1", "done");
    ASSERT_EQ(sent_.size(), 1u);
    queue_->stop();
    {
        const ov::cache::State stored = stored_state();
        ASSERT_TRUE(stored.has_message_queue());
        EXPECT_EQ(ov::connector::read_queue_archive(stored.message_queue().queue()).size(), 2u);
    }
    EXPECT_TRUE(log_->contains("Job results not stored: 1"));

    // Accepted while stopping: removed and stored again, the next one not sent.
    answer(true);
    EXPECT_TRUE(sent_.empty());
    const ov::connector::report_queue_t left =
        ov::connector::read_queue_archive(stored_state().message_queue().queue());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(dynamic_cast<end_cmd_t*>(left.front().get()));
}

TEST_F(MsgQueue, ChangesAreStoredWithinASavePeriodAndKeptAcrossARestart)
{
    queue_->add_virus("run", 1001, 3, 32, "EICAR", "/tmp/e\xff", "bob", "", "sha1", "sha256");
    queue_->add_statistics("s");
    // Not at once: the save waits for the period.
    EXPECT_FALSE(stored_state().has_message_queue());
    // Within the period (other work of the agent may run first), and one save for both changes.
    const auto deadline = std::chrono::steady_clock::now() + msg_queue_t::save_period * 3;
    while (!stored_state().has_message_queue() && std::chrono::steady_clock::now() < deadline)
        io_.run_one_until(deadline);
    ASSERT_TRUE(stored_state().has_message_queue());
    EXPECT_EQ(log_->count("Serializing message queue"), 1u);

    // A new process (no stop: as after a crash) loads the section and keeps it.
    start();
    queue_->configure(true);
    ASSERT_EQ(queue_->queue().size(), 2u);
    const auto* virus = dynamic_cast<const virus_cmd_t*>(queue_->queue().front().get());
    ASSERT_TRUE(virus);
    EXPECT_EQ(virus->object, "/tmp/e\\xFF");
    EXPECT_EQ(virus->reserved, 0u);
    EXPECT_EQ(virus->flags, 32u);
    EXPECT_TRUE(state().has_message_queue());
    EXPECT_TRUE(stored_state().has_message_queue());
}

// What the queue holds, one label a report: the keyword, and for starts and ends the run.
std::vector<std::string> labels(const ov::connector::report_queue_t& queue)
{
    std::vector<std::string> out;
    for (const auto& report : queue) {
        if (const auto* begin = dynamic_cast<const begin_cmd_t*>(report.get()))
            out.push_back("BEGIN " + begin->run_id + " " + std::to_string(begin->engine_version));
        else if (const auto* end = dynamic_cast<const end_cmd_t*>(report.get()))
            out.push_back("END " + end->run_id);
        else if (dynamic_cast<const statistics_cmd_t*>(report.get()))
            out.push_back("STATISTICS");
        else if (dynamic_cast<const virus_cmd_t*>(report.get()))
            out.push_back("VIRUS");
        else
            out.push_back("JOBEXECUTED");
    }
    return out;
}

TEST_F(MsgQueue, AStartIsQueuedOnceForOneRun)
{
    // Each step: b = BEGIN (run, engine version), e = END (run), s = STATISTICS, v = VIRUS,
    // a = the head accepted.
    struct step_t {
        char what;
        const char* run;
        std::uint32_t engine;
    };
    const struct {
        const char* name;
        std::vector<step_t> steps;
        std::vector<std::string> queued;
    } cases[] = {
        {"the same start again", {{'b', "r1", 1}, {'b', "r1", 1}, {'b', "r1", 1}}, {"BEGIN r1 1"}},
        {"two runs restated",
         {{'b', "r1", 1}, {'b', "r2", 1}, {'b', "r1", 1}, {'b', "r2", 1}},
         {"BEGIN r1 1", "BEGIN r2 1"}},
        {"reports between do not matter",
         {{'b', "r1", 1}, {'s', "", 0}, {'v', "", 0}, {'b', "r1", 1}},
         {"BEGIN r1 1", "STATISTICS", "VIRUS"}},
        {"a start after the run's end",
         {{'b', "r1", 1}, {'e', "r1", 0}, {'b', "r1", 1}, {'b', "r1", 1}},
         {"BEGIN r1 1", "END r1", "BEGIN r1 1"}},
        {"a new engine version",
         {{'b', "r1", 1}, {'b', "r1", 2}, {'b', "r1", 2}, {'b', "r1", 1}},
         {"BEGIN r1 1", "BEGIN r1 2", "BEGIN r1 1"}},
        {"the accepted start is gone", {{'b', "r1", 1}, {'a', "", 0}, {'b', "r1", 1}}, {"BEGIN r1 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        for (const step_t& step : c.steps) {
            switch (step.what) {
            case 'b':
                queue_->add_begin(step.run, 1001, "user", step.engine, 7);
                break;
            case 'e':
                queue_->add_end(step.run, 1001, 0);
                break;
            case 's':
                queue_->add_statistics("r1 1001 1");
                break;
            case 'v':
                queue_->add_virus("r1", 1001, 3, 32, "EICAR", "/tmp/e", "bob", "", "sha1", "sha256");
                break;
            case 'a':
                connection_->connected();
                answer(true);
                break;
            }
        }
        EXPECT_EQ(labels(queue_->queue()), c.queued);
        while (!sent_.empty())
            answer(false);
    }
}

TEST_F(MsgQueue, ReconnectionsThatNeverAcceptTheHeadKeepTheQueueLength)
{
    // At every connection the running components are restated; the server drops the session
    // before it accepts the head.
    for (int connection = 0; connection < 50; ++connection) {
        connection_->connected();
        queue_->add_begin("r1", 1001, "user", 1100, 7);
        queue_->add_begin("r2", 1002, "", 1100, 7);
        ASSERT_EQ(sent_.size(), 1u);
        answer(false);
        ASSERT_EQ(queue_->queue().size(), 2u) << "connection " << connection;
    }
    queue_->save();
    EXPECT_EQ(ov::connector::read_queue_archive(stored_state().message_queue().queue()).size(), 2u);
    // A server that accepts gets each start once.
    connection_->connected();
    std::vector<std::string> lines;
    while (!sent_.empty()) {
        lines.push_back(keyword_of(sent_.front()));
        answer(true);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"BEGIN", "BEGIN"}));
    EXPECT_EQ(queue_->dropped(), 0u);
}

TEST_F(MsgQueue, PastTheCountTheOldestStatisticsGoFirstThenTheOldestOthers)
{
    // The head is out (never answered) and stays whatever the bound.
    queue_->add_virus("head", 1001, 3, 32, "EICAR", "/tmp/e", "bob", "", "sha1", "sha256");
    ASSERT_EQ(sent_.size(), 1u);
    queue_->add_statistics("s-oldest");
    queue_->add_end("e-oldest", 1001, 0);
    for (std::size_t i = 3; i < msg_queue_t::max_reports; ++i)
        queue_->add_statistics("s" + std::to_string(i));
    ASSERT_EQ(queue_->queue().size(), msg_queue_t::max_reports);
    EXPECT_EQ(queue_->dropped(), 0u);
    EXPECT_FALSE(log_->contains("reports dropped"));

    // One past the bound: the oldest statistics report goes.
    queue_->add_end("e-new", 1001, 0);
    ASSERT_EQ(queue_->queue().size(), msg_queue_t::max_reports);
    EXPECT_EQ(queue_->dropped(), 1u);
    const auto* second = dynamic_cast<const end_cmd_t*>(queue_->queue()[1].get());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->run_id, "e-oldest");
    const auto* third = dynamic_cast<const statistics_cmd_t*>(queue_->queue()[2].get());
    ASSERT_TRUE(third);
    EXPECT_EQ(third->text, "s3");

    // A queue of nothing but other reports: the oldest after the head goes.
    answer(false);
    start();
    queue_->add_virus("head", 1001, 3, 32, "EICAR", "/tmp/e", "bob", "", "sha1", "sha256");
    for (std::size_t i = 1; i <= msg_queue_t::max_reports + 2; ++i)
        queue_->add_end("e" + std::to_string(i), 1001, 0);
    ASSERT_EQ(queue_->queue().size(), msg_queue_t::max_reports);
    EXPECT_EQ(queue_->dropped(), 3u);
    EXPECT_TRUE(dynamic_cast<const virus_cmd_t*>(queue_->queue().front().get()));
    EXPECT_EQ(dynamic_cast<const end_cmd_t*>(queue_->queue()[1].get())->run_id, "e4");
    EXPECT_EQ(dynamic_cast<const end_cmd_t*>(queue_->queue().back().get())->run_id,
              "e" + std::to_string(msg_queue_t::max_reports + 2));
    // The head's acceptance still removes the head.
    answer(true);
    EXPECT_EQ(dynamic_cast<const end_cmd_t*>(queue_->queue().front().get())->run_id, "e4");
}

TEST_F(MsgQueue, PastTheBytesTheOldestStatisticsGoFirst)
{
    const std::string path(100 * 1024, 'p');
    // Statistics larger than a threat: dropping them makes room for one.
    const std::string counters(200 * 1024, '1');
    const std::size_t virus_bytes = msg_queue_t::report_bytes(virus_cmd_t({.run_id = "r",
                                                                           .app_code = 1,
                                                                           .reserved = 0,
                                                                           .virus_type = 3,
                                                                           .flags = 32,
                                                                           .name = "EICAR",
                                                                           .object = path,
                                                                           .owner = "bob",
                                                                           .remote = "",
                                                                           .sha1 = "sha1",
                                                                           .sha256 = "sha256"}));
    const std::size_t statistics_bytes = msg_queue_t::report_bytes(statistics_cmd_t({.text = counters}));
    queue_->add_virus("r", 1, 3, 32, "EICAR", path, "bob", "", "sha1", "sha256");
    queue_->add_statistics(counters);
    std::size_t reports = 2;
    while (queue_->bytes() + virus_bytes <= msg_queue_t::max_bytes) {
        queue_->add_virus("r", 1, 3, 32, "EICAR", path, "bob", "", "sha1", "sha256");
        ++reports;
    }
    EXPECT_EQ(queue_->dropped(), 0u);
    EXPECT_EQ(queue_->bytes(), statistics_bytes + (reports - 1) * virus_bytes);
    // The next threat does not fit: the statistics report goes, then threats.
    queue_->add_virus("r", 1, 3, 32, "EICAR", path, "bob", "", "sha1", "sha256");
    EXPECT_EQ(queue_->dropped(), 1u);
    EXPECT_EQ(labels(queue_->queue()), std::vector<std::string>(reports, "VIRUS"));
    EXPECT_LE(queue_->bytes(), msg_queue_t::max_bytes);
    queue_->add_virus("r", 1, 3, 32, "EICAR", path, "bob", "", "sha1", "sha256");
    queue_->add_virus("r", 1, 3, 32, "EICAR", path, "bob", "", "sha1", "sha256");
    EXPECT_GE(queue_->dropped(), 2u);
    EXPECT_LE(queue_->bytes(), msg_queue_t::max_bytes);
}

TEST_F(MsgQueue, DropsAreWarnedAtMostOncePerPeriod)
{
    queue_->set_drop_warning_period(std::chrono::milliseconds(50));
    for (std::size_t i = 0; i < msg_queue_t::max_reports; ++i)
        queue_->add_statistics("s");
    // A burst of drops: one warning now, the rest told at the end of the period in one line.
    for (int i = 0; i < 5; ++i)
        queue_->add_statistics("s");
    EXPECT_EQ(queue_->dropped(), 5u);
    EXPECT_EQ(log_->count("reports dropped"), 1u);
    EXPECT_EQ(log_->count(std::to_string(SX_LOG_WARNING) +
                          "|[Message queue] Report queue is full, reports dropped: 1 "
                          "(since start: 1)"),
              1u);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (log_->count("reports dropped") < 2 && std::chrono::steady_clock::now() < deadline)
        io_.run_one_until(deadline);
    EXPECT_TRUE(log_->contains("Report queue is full, reports dropped: 4 (since start: 5)"));
    // A period without drops gives no line; the next drop is told at once.
    io_.run_for(std::chrono::milliseconds(200));
    EXPECT_EQ(log_->count("reports dropped"), 2u);
    queue_->add_statistics("s");
    EXPECT_TRUE(log_->contains("Report queue is full, reports dropped: 1 (since start: 6)"));
}

TEST_F(MsgQueue, ALoadedQueueMergesRepeatedStartsAndKeepsTheBound)
{
    const auto r1_begin = [] {
        return new begin_cmd_t(
            {.run_id = "r1", .app_code = 1001, .user = "user", .engine_version = 1100, .virus_records = 7});
    };
    // As older agents stored it: the same start once per connection.
    ov::connector::report_queue_t stored;
    for (int i = 0; i < 3; ++i) {
        stored.push_back(r1_begin());
        stored.push_back(new begin_cmd_t(
            {.run_id = "r2", .app_code = 1002, .user = "", .engine_version = 1100, .virus_records = 7}));
    }
    stored.push_back(new end_cmd_t({.run_id = "r1", .app_code = 1001}));
    stored.push_back(r1_begin());
    for (std::size_t i = 0; i < msg_queue_t::max_reports; ++i)
        stored.push_back(new statistics_cmd_t({.text = "s"}));
    state().mutable_message_queue()->set_version(1);
    state().mutable_message_queue()->set_queue(ov::connector::write_queue_archive(stored));
    cache_->store().save();
    start();
    queue_->configure(true);
    ASSERT_EQ(queue_->queue().size(), msg_queue_t::max_reports);
    const std::vector<std::string> all = labels(queue_->queue());
    EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 5),
              (std::vector<std::string>{"BEGIN r1 1100", "BEGIN r2 1100", "END r1", "BEGIN r1 1100", "STATISTICS"}));
    EXPECT_EQ(queue_->dropped(), 4u);
    EXPECT_TRUE(log_->contains("Report queue is full, reports dropped: 4"));
}

TEST_F(MsgQueue, ArchiveWrittenByHandLoadsAndIsWrittenTheSame)
{
    const ov::connector::report_queue_t queue = ov::connector::read_queue_archive(one_of_each_archive);
    ASSERT_EQ(queue.size(), 5u);
    const auto* begin = dynamic_cast<const begin_cmd_t*>(queue[0].get());
    const auto* end = dynamic_cast<const end_cmd_t*>(queue[1].get());
    const auto* statistics = dynamic_cast<const statistics_cmd_t*>(queue[2].get());
    const auto* virus = dynamic_cast<const virus_cmd_t*>(queue[3].get());
    ASSERT_TRUE(begin && end && statistics && virus);
    EXPECT_EQ(begin->created, "20240102030405006");
    EXPECT_EQ(std::tie(begin->run_id, begin->app_code, begin->user, begin->engine_version, begin->virus_records),
              std::make_tuple(std::string("run"), 1001u, std::string("user"), 1100u, 7u));
    EXPECT_EQ(std::tie(end->run_id, end->app_code, end->exit_code), std::make_tuple(std::string("run"), 1001u, 0u));
    EXPECT_EQ(statistics->text, "a b c");
    EXPECT_EQ(std::tie(virus->run_id, virus->app_code, virus->reserved, virus->virus_type, virus->flags, virus->name,
                       virus->object, virus->owner, virus->remote),
              std::make_tuple(std::string("run"), 1001u, 0u, 3u, 32u, std::string("EICAR"), std::string("/tmp/e f"),
                              std::string("bob"), std::string()));
    EXPECT_EQ(virus->sha1, std::string(40, '0'));
    EXPECT_EQ(virus->sha256, "sha");
    ASSERT_TRUE(dynamic_cast<const statistics_cmd_t*>(queue[4].get()));
    for (const auto& report : queue)
        EXPECT_EQ(report->use_count(), 1u);
    EXPECT_EQ(ov::connector::write_queue_archive(queue), one_of_each_archive);

    // The empty queue: the header and an empty collection.
    const char* const empty = "22 serialization::archive 19 0 0 0 0\n";
    EXPECT_EQ(ov::connector::write_queue_archive({}), empty);
    EXPECT_TRUE(ov::connector::read_queue_archive(empty).empty());
}

TEST_F(MsgQueue, DamagedOrForeignSectionsAreLoggedAndDropped)
{
    const struct {
        const char* name;
        unsigned version;
        const char* queue; // null: no queue field
        const char* log;
    } cases[] = {
        {"version 2", 2, one_of_each_archive, "message queue: "},
        {"no queue", 1, nullptr, "message queue: "},
        {"not an archive", 1, "garbage", ""},
        {"truncated", 1, "22 serialization::archive 19 0 0 4 0 0 0 0 0 11 begin_cmd_t 1 0\n0 0 0 17 2024", ""},
        {"foreign class", 1, "22 serialization::archive 19 0 0 1 0 0 0 2 10 jobx_cmd_t 1 0\n0 0 0 1 x\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        auto* section = state().mutable_message_queue();
        section->set_version(c.version);
        if (c.queue)
            section->set_queue(c.queue);
        state().mutable_scheduler()->set_version(1);
        cache_->store().save();
        log_->clear();

        queue_->configure(true);
        EXPECT_TRUE(queue_->queue().empty());
        EXPECT_TRUE(log_->contains(std::string("[Message queue] Cannot load message queue from cache: ") + c.log));
        const ov::cache::State stored = stored_state();
        EXPECT_FALSE(stored.has_message_queue());
        EXPECT_TRUE(stored.has_scheduler());
        // The queue still works.
        queue_->add_statistics("s");
        EXPECT_EQ(queue_->queue().size(), 1u);
    }
}

TEST_F(MsgQueue, OlderStandaloneFileIsConvertedOnce)
{
    std::string sealed;
    ASSERT_TRUE(
        ov::cache::gost_seal(reinterpret_cast<const unsigned char*>(ov::cache::deprecated_key_text()), nullptr, nullptr,
                             0, one_of_each_archive, std::strlen(one_of_each_archive),
                             [&](const void* d, unsigned long s) { sealed.assign(static_cast<const char*>(d), s); }));
    write_file("queue", sealed);
    queue_->configure(true);
    EXPECT_EQ(queue_->queue().size(), 5u);
    EXPECT_TRUE(log_->contains("Converted message queue cache"));
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/queue"));
    const ov::cache::State stored = stored_state();
    ASSERT_TRUE(stored.has_message_queue());
    EXPECT_EQ(stored.message_queue().queue(), one_of_each_archive);

    // A damaged old file leaves the queue empty and is consumed.
    start();
    state().clear_message_queue();
    cache_->store().save();
    write_file("queue", sealed.substr(0, sealed.size() / 2));
    queue_->configure(true);
    EXPECT_TRUE(queue_->queue().empty());
    EXPECT_TRUE(log_->contains("Cannot load message queue from deprecated cache: "));
}

} // namespace

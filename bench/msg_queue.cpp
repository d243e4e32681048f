// The report queue's cost per report and of its stored form, each beside a baseline in the same run.
//
// Delivery: a burst of 10k VIRUS reports added while the first is out, then each accepted in turn
// by a ready 3.62 session of the protocol client (a fake one that keeps the last line written):
// adding, the command machine, the line, the acceptance and the next head. Beside it the same work
// done plainly: each report kept as a record in a deque, the head's VIRUS line formatted with the
// protocol's quoting and kept, the head dropped at its acceptance and the next line formatted. CPU
// time. The queue's periodic save does not run: the event loop is not run, and a burst this short
// stays within one save period.
//
// Stored form, at 10k, 100k and 1M VIRUS reports: the queue's save (its archive moved into the
// state, which is serialised, sealed, written to a temporary file, synced and renamed), in wall
// time beside its floor: the same archive bytes made by a plain loop of appends, sealed, written,
// synced and renamed; beside both the save as it was done through boost's text archive. The peak
// heap of a save is printed as a counter, and as a multiple of the archive's size. A restart's
// load (the state store opened, the queue read back and cut to its bound) beside its floor: the
// same files read with plain calls, the payload opened in place with OpenSSL, the State parsed
// by protobuf and the archive decoded by a plain loop into records of which the newest are kept;
// and the archive alone read back by the queue's reader and by boost's (CPU time).
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <ov/cache/crypto.hpp>
#include <ov/cache/manager.hpp>
#include <ov/connector/msg_queue.hpp>
#include <ov/core/inventory.hpp>
#include <ov/options/config.hpp>

#include <framework/log.hpp>
#include <network/proto/a2s/client.hpp>
#include <runtime/sys/startup.hpp>
#include <runtime/text/numbers.hpp>
#include <runtime/text/quote.hpp>
#include <runtime/time/clock.hpp>
#include <test_support/temp_dir.hpp>

#include <boost/asio/io_context.hpp>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <openssl/evp.h>

#include "capturing_session.hpp"
#include "heap_peak.hpp"
#include "ratio.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace a2s = network::proto::a2s;

// The level the agent runs at unless told to debug.
void quiet_log() { sx_log_threshold.store(SX_LOG_NOTICE); }

using bench_session::capturing_session_t;

// The agent object over a state directory, and its report queue once the state store is open.
struct agent_setup_t {
    explicit agent_setup_t(const std::string& dir)
    {
        (void)runtime::switches();
        agent = ov_inventory_t::create(io);
        zl::OVAgentConfig settings;
        settings.set_var_lib_dir(dir);
        agent->config().set_config(settings);
    }
    ~agent_setup_t()
    {
        queue.reset();
        agent.reset();
    }

    // Opens the state store and makes the queue, as the agent's first configuration does.
    void open()
    {
        agent->cache_manager().configure(true);
        queue = msg_queue_t::create(io, agent->cache_manager(), agent->server_connection());
        queue->configure(true);
    }

    boost::asio::io_context io;
    boost::shared_ptr<ov_inventory_t> agent;
    boost::shared_ptr<msg_queue_t> queue;
};

// A threat as a scan reports it: a path with blanks, names, hashes.
void add_virus(msg_queue_t& queue)
{
    queue.add_virus("0f8fad5b-d9cb-469f-a165-70867728950e", 1001, 2, 1, "Trojan.Generic.Dropper",
                    "/home/user/Downloads/invoice 2024 (copy).pdf.exe", "user", "",
                    "0123456789abcdef0123456789abcdef01234567",
                    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
}

// ---- delivery

void BM_QueueVirusBurst(benchmark::State& state)
{
    quiet_log();
    const auto reports = std::size_t(state.range(0));
    test_support::temp_dir_t dir("msg-queue-bench");
    agent_setup_t s(dir.path());
    s.open();
    auto session = std::make_shared<capturing_session_t>();
    auto client = a2s::client::make(s.io.get_executor(), session);
    client->on_connected(a2s::ce_ready, "connected successfully");
    s.queue->set_sender([&client](const msg_queue_t::command_ptr& command) { client->send(command); });
    for (auto _ : state) {
        for (std::size_t i = 0; i < reports; ++i)
            add_virus(*s.queue);
        // Each ACCEPTED ends the head, and the queue sends the next one from its completion.
        for (std::size_t i = 0; i < reports && !s.queue->queue().empty(); ++i)
            client->got_reply(0, true);
        if (!s.queue->queue().empty()) {
            state.SkipWithError("reports left in the queue");
            break;
        }
        benchmark::DoNotOptimize(session->last.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

// The VIRUS line the queue writes for add_virus.
std::string virus_line()
{
    test_support::temp_dir_t dir("msg-queue-bench");
    agent_setup_t s(dir.path());
    s.open();
    std::string line;
    s.queue->set_sender([&line](const msg_queue_t::command_ptr& command) {
        command->build_cmd().copy_to(line);
        command->accepted = true;
    });
    add_virus(*s.queue);
    return line;
}

// A VIRUS report as the plain queue keeps it.
struct plain_report_t {
    std::string time, run_id;
    std::uint32_t code, virus_type, flags, action;
    std::string name, object, owner, remote, sha1, sha256;
};

void append_quoted(std::string& line, const std::string& text)
{
    line += ' ';
    runtime::quote_append(text.data(), text.size(), line);
}

void append_number(std::string& line, std::uint32_t value)
{
    line += ' ';
    runtime::append_u64(line, static_cast<unsigned long>(value));
}

// The VIRUS line of the report.
void format_virus(const plain_report_t& r, std::string& line)
{
    line.assign("VIRUS");
    append_quoted(line, r.time);
    append_quoted(line, r.run_id);
    for (const std::uint32_t number : {r.code, r.action, r.virus_type, r.flags})
        append_number(line, number);
    for (const auto* text : {&r.name, &r.object, &r.owner, &r.remote, &r.sha1, &r.sha256})
        append_quoted(line, *text);
    line += "\r\n";
}

void BM_PlainQueueVirusBurst(benchmark::State& state)
{
    const auto reports = std::size_t(state.range(0));
    std::deque<plain_report_t> queue;
    std::string line, sent;
    for (auto _ : state) {
        for (std::size_t i = 0; i < reports; ++i) {
            queue.push_back({std::to_string(runtime::now()), "0f8fad5b-d9cb-469f-a165-70867728950e", 1001, 2, 1, 0,
                             "Trojan.Generic.Dropper", "/home/user/Downloads/invoice 2024 (copy).pdf.exe", "user", "",
                             "0123456789abcdef0123456789abcdef01234567",
                             "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"});
            if (queue.size() == 1) {
                format_virus(queue.front(), line);
                sent = line;
            }
        }
        while (!queue.empty()) {
            queue.pop_front();
            if (!queue.empty()) {
                format_virus(queue.front(), line);
                sent = line;
            }
        }
        benchmark::DoNotOptimize(sent.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
    state.SetLabel(std::to_string(line.size()) + "-byte line (the queue's: " + std::to_string(virus_line().size()) +
                   ")");
}

BENCHMARK(BM_QueueVirusBurst)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainQueueVirusBurst)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCH_RATIO(BM_QueueVirusBurst, BM_PlainQueueVirusBurst);

// ---- the stored form

// The queue's archive of that many VIRUS reports as add_virus makes them. The queue's bound does
// not apply: the save and the load are measured past it, as stored queues of older runs can be.
ov::connector::report_queue_t virus_queue(std::size_t reports)
{
    ov::connector::report_queue_t queue;
    for (std::size_t i = 0; i < reports; ++i)
        queue.push_back(
            new virus_cmd_t({.run_id = "0f8fad5b-d9cb-469f-a165-70867728950e",
                             .app_code = 1001,
                             .reserved = 0,
                             .virus_type = 2,
                             .flags = 1,
                             .name = "Trojan.Generic.Dropper",
                             .object = "/home/user/Downloads/invoice 2024 (copy).pdf.exe",
                             .owner = "user",
                             .remote = "",
                             .sha1 = "0123456789abcdef0123456789abcdef01234567",
                             .sha256 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}));
    return queue;
}

// The state store of an agent over a temporary directory, opened as the first configuration
// opens it, and a queue.
struct stored_queue_t {
    explicit stored_queue_t(std::size_t reports) : s(dir.path()), queue(virus_queue(reports))
    {
        s.agent->cache_manager().configure(true);
    }
    ov::cache::store_t& store() { return s.agent->cache_manager().store(); }

    test_support::temp_dir_t dir{"msg-queue-bench"};
    agent_setup_t s;
    ov::connector::report_queue_t queue;
};

// The rounds of a save. The first save, outside the timing, meets no section before it; the
// others replace one, as every save after the first of a run does. The peak heap of both, also
// as a multiple of the archive's size.
template <class Save> void save_rounds(benchmark::State& state, stored_queue_t& q, const Save& save)
{
    const long long first = bench_heap::peak_of(save);
    long long peak = 0;
    for (auto _ : state)
        peak = std::max(peak, bench_heap::peak_of(save));
    const double archive = double(q.store().state()->message_queue().queue().size());
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
    state.counters["archive_KiB"] = archive / 1024;
    state.counters["peak_KiB"] = double(peak) / 1024;
    state.counters["peak_per_archive"] = double(peak) / archive;
    state.counters["first_peak_per_archive"] = double(first) / archive;
}

// The save as the queue does it (msg_queue_t::save after its log lines).
void BM_QueueSave(benchmark::State& state)
{
    quiet_log();
    stored_queue_t q(std::size_t(state.range(0)));
    save_rounds(state, q, [&] { msg_queue_t::store_queue(q.store(), q.queue); });
}

// The save as the queue did it before its archive was written by hand: the reports copied
// without job results, boost's archive, the section merged into the state, the store saved.
void BM_QueueSaveBoost(benchmark::State& state)
{
    quiet_log();
    stored_queue_t q(std::size_t(state.range(0)));
    save_rounds(state, q, [&] {
        ov::connector::report_queue_t stored;
        for (const auto& report : q.queue)
            if (!dynamic_cast<const jobx_cmd_t*>(report.get()))
                stored.push_back(report);
        ov::cache::MessageQueue section;
        section.set_version(1);
        section.set_queue(ov::connector::detail::boost_write_queue_archive(stored));
        q.store().state()->mutable_message_queue()->MergeFrom(section);
        q.store().save_or_throw();
    });
}

// The floor of a save: the same archive bytes made by a plain loop of appends, sealed with the
// store's cipher in pieces written to a temporary file as they come, synced, renamed over the file
// and the directory synced.
std::string plain_archive(const ov::connector::report_queue_t& queue)
{
    std::string out = "22 serialization::archive 19 0 0 " + std::to_string(queue.size()) + " 0";
    const auto text = [&out](const std::string& t) {
        out += ' ';
        out += std::to_string(t.size());
        out += ' ';
        out += t;
    };
    const auto number = [&out](std::uint32_t n) {
        out += ' ';
        out += std::to_string(n);
    };
    std::size_t object = 0;
    for (const auto& report : queue) {
        const auto& v = static_cast<const virus_cmd_t&>(*report);
        out += object == 0 ? " 0 0 2 11 virus_cmd_t 1 0\n0 0 0" : " 2\n" + std::to_string(object);
        ++object;
        text(v.created);
        text(v.run_id);
        number(v.app_code);
        number(v.reserved);
        number(v.virus_type);
        number(v.flags);
        text(v.name);
        text(v.object);
        text(v.owner);
        text(v.remote);
        text(v.sha1);
        text(v.sha256);
    }
    out += '\n';
    return out;
}

void BM_SaveFloor(benchmark::State& state)
{
    quiet_log();
    stored_queue_t q(std::size_t(state.range(0)));
    if (plain_archive(q.queue) != ov::connector::write_queue_archive(q.queue)) {
        state.SkipWithError("the plain loop writes other bytes than the queue");
        return;
    }
    const std::string dir = q.dir.path();
    const std::string path = dir + "/floor";
    const std::string temp = dir + "/.floor.tmp";
    unsigned char key[ov::cache::gcm_key_size] = {1};
    unsigned char iv[ov::cache::gcm_iv_buffer_size] = {2};
    long long peak = 0;
    // Sealed and written in pieces of 64 KiB through one reused buffer, as the store writes.
    std::vector<unsigned char> piece(64 * 1024);
    for (auto _ : state)
        peak = std::max(peak, bench_heap::peak_of([&] {
                            const std::string bytes = plain_archive(q.queue);
                            const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                            ov::cache::gcm_sealer_t sealer;
                            bool ok = fd >= 0 && sealer.start(key, iv, nullptr, 0);
                            for (std::size_t at = 0; ok && at < bytes.size(); at += piece.size()) {
                                const std::size_t n = std::min(piece.size(), bytes.size() - at);
                                ok = sealer.update(bytes.data() + at, piece.data(), n) &&
                                    ::write(fd, piece.data(), n) == ssize_t(n);
                            }
                            unsigned char tag[ov::cache::gcm_tag_size];
                            ok = ok && sealer.finish(tag) && ::write(fd, tag, sizeof tag) == ssize_t(sizeof tag) &&
                                ::fsync(fd) == 0;
                            if (fd >= 0)
                                ::close(fd);
                            ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
                            const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                            ok = ok && dir_fd >= 0 && ::fsync(dir_fd) == 0;
                            if (dir_fd >= 0)
                                ::close(dir_fd);
                            if (!ok)
                                state.SkipWithError("the floor's write failed");
                        }));
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
    state.counters["peak_KiB"] = double(peak) / 1024;
}

// A restart's load: the state store opened and the queue read back as the first configuration
// does it (past the bound the queue keeps its newest 10,000 reports).
void BM_QueueLoad(benchmark::State& state)
{
    quiet_log();
    const auto reports = std::size_t(state.range(0));
    test_support::temp_dir_t dir("msg-queue-bench");
    {
        agent_setup_t s(dir.path());
        s.agent->cache_manager().configure(true);
        msg_queue_t::store_queue(s.agent->cache_manager().store(), virus_queue(reports));
    }
    long long peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto s = std::make_unique<agent_setup_t>(dir.path());
        state.ResumeTiming();
        peak = std::max(peak, bench_heap::peak_of([&] { s->open(); }));
        state.PauseTiming();
        if (s->queue->queue().size() != std::min(reports, msg_queue_t::max_reports))
            state.SkipWithError("the queue did not load");
        s.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
    state.counters["peak_KiB"] = double(peak) / 1024;
}

// The floor of a load: the same files read whole with plain calls (the key, then the store),
// the container's fields found by hand with protobuf's reader, its payload opened where it is
// with OpenSSL, the State parsed by protobuf and the archive's reports decoded by a plain loop
// into a ring of records that keeps the newest max_reports.
bool read_whole(const std::string& path, std::unique_ptr<char[]>& bytes, std::size_t& size)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    size = ok ? std::size_t(st.st_size) : 0;
    bytes.reset(new char[size]);
    for (std::size_t done = 0; ok && done < size;) {
        const ssize_t n = ::read(fd, bytes.get() + done, size - done);
        ok = n > 0;
        done += ok ? std::size_t(n) : 0;
    }
    ::close(fd);
    return ok;
}

// The plain loop's reader of the archive plain_archive writes.
struct plain_reader_t {
    const char* at;
    const char* end;
    bool ok = true;

    bool literal(std::string_view text)
    {
        ok = ok && std::size_t(end - at) >= text.size() && std::string_view(at, text.size()) == text;
        at += ok ? text.size() : 0;
        return ok;
    }
    // A number after its separating blank or line end.
    std::uint64_t number()
    {
        ok = ok && at < end && (*at == ' ' || *at == '\n');
        ++at;
        std::uint64_t value = 0;
        const char* const first = at;
        while (ok && at < end && *at >= '0' && *at <= '9')
            value = value * 10 + std::uint64_t(*at++ - '0');
        ok = ok && at != first;
        return value;
    }
    void text(std::string& out)
    {
        const std::uint64_t size = number();
        ok = ok && at < end && *at == ' ' && std::uint64_t(end - at - 1) >= size;
        if (!ok)
            return;
        out.assign(at + 1, size);
        at += 1 + size;
    }
};

// The newest reports decoded: a ring of at most max_reports records, each slot's strings reused.
struct plain_ring_t {
    std::vector<plain_report_t> slots;
    std::size_t count = 0; // reports decoded
    std::size_t size() const { return std::min(count, msg_queue_t::max_reports); }
};

bool plain_read_archive(std::string_view archive, plain_ring_t& ring)
{
    plain_reader_t in{archive.data(), archive.data() + archive.size()};
    in.literal("22 serialization::archive 19 0 0");
    const std::uint64_t count = in.number();
    in.number();
    ring.slots.resize(std::min<std::uint64_t>(count, msg_queue_t::max_reports));
    for (std::uint64_t i = 0; in.ok && i < count; ++i) {
        if (i == 0)
            in.literal(" 0 0 2 11 virus_cmd_t 1 0\n0 0 0");
        else
            in.ok = in.ok && in.number() == 2 && in.number() == i;
        plain_report_t& r = ring.slots[i % ring.slots.size()];
        in.text(r.time);
        in.text(r.run_id);
        r.code = std::uint32_t(in.number());
        r.action = std::uint32_t(in.number());
        r.virus_type = std::uint32_t(in.number());
        r.flags = std::uint32_t(in.number());
        for (auto* text : {&r.name, &r.object, &r.owner, &r.remote, &r.sha1, &r.sha256})
            in.text(*text);
        ++ring.count;
    }
    return in.ok;
}

bool plain_load(const std::string& store_path, plain_ring_t& reports)
{
    namespace wire = google::protobuf::internal;
    std::unique_ptr<char[]> key, file;
    std::size_t key_size = 0, size = 0;
    if (!read_whole(store_path + ov::cache::store_key_suffix, key, key_size) || key_size != ov::cache::gcm_key_size ||
        !read_whole(store_path, file, size) || size > 0x7fffffff)
        return false;
    auto* const bytes = reinterpret_cast<unsigned char*>(file.get());
    google::protobuf::io::CodedInputStream in(bytes, int(size));
    std::string ad;
    unsigned char* payload = nullptr;
    std::uint32_t version = 0, length = 0;
    while (in.CurrentPosition() < int(size)) {
        const std::uint32_t tag = in.ReadTag();
        if (tag == wire::WireFormatLite::MakeTag(1, wire::WireFormatLite::WIRETYPE_VARINT)) {
            if (!in.ReadVarint32(&version))
                return false;
        } else if (tag == wire::WireFormatLite::MakeTag(2, wire::WireFormatLite::WIRETYPE_LENGTH_DELIMITED)) {
            if (!in.ReadVarint32(&length) || !in.ReadString(&ad, int(length)))
                return false;
        } else if (tag == wire::WireFormatLite::MakeTag(3, wire::WireFormatLite::WIRETYPE_LENGTH_DELIMITED)) {
            if (!in.ReadVarint32(&length))
                return false;
            payload = bytes + in.CurrentPosition();
            if (!in.Skip(int(length)))
                return false;
        } else
            return false;
    }
    ov::cache::Metadata metadata;
    if (version != 1 || !payload || length < ov::cache::gcm_tag_size || !metadata.ParseFromString(ad) ||
        metadata.nonce().size() != ov::cache::gcm_nonce_size)
        return false;
    unsigned char iv[ov::cache::gcm_iv_buffer_size] = {};
    std::memcpy(iv, metadata.nonce().data(), ov::cache::gcm_nonce_size);
    const int body = int(length - ov::cache::gcm_tag_size);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int out = 0, last = 0;
    const bool opened = ctx &&
        EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<unsigned char*>(key.get()), iv) == 1 &&
        EVP_DecryptUpdate(ctx, nullptr, &out, reinterpret_cast<const unsigned char*>(ad.data()), int(ad.size())) == 1 &&
        EVP_DecryptUpdate(ctx, payload, &out, payload, body) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, int(ov::cache::gcm_tag_size), payload + body) == 1 &&
        EVP_DecryptFinal_ex(ctx, payload + out, &last) == 1;
    EVP_CIPHER_CTX_free(ctx);
    ov::cache::State state;
    return opened && state.ParseFromArray(payload, body) && state.has_message_queue() &&
        plain_read_archive(state.message_queue().queue(), reports);
}

void BM_LoadFloor(benchmark::State& state)
{
    quiet_log();
    const auto reports = std::size_t(state.range(0));
    // Stored as for BM_QueueLoad, and the agent and its queue gone before the loads.
    test_support::temp_dir_t dir("msg-queue-bench");
    std::string path;
    {
        agent_setup_t s(dir.path());
        s.agent->cache_manager().configure(true);
        msg_queue_t::store_queue(s.agent->cache_manager().store(), virus_queue(reports));
        path = s.agent->cache_manager().store().file().path().string();
    }
    long long peak = 0;
    for (auto _ : state) {
        plain_ring_t loaded;
        peak =
            std::max(peak, bench_heap::peak_of([&] {
                         if (!plain_load(path, loaded) || loaded.size() != std::min(reports, msg_queue_t::max_reports))
                             state.SkipWithError("the plain loop did not load the queue");
                     }));
        state.PauseTiming();
        loaded = {};
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
    state.counters["peak_KiB"] = double(peak) / 1024;
}

// The archive alone read back, by the queue's reader and by boost's.
template <ov::connector::report_queue_t (*read)(std::string_view)> void archive_read(benchmark::State& state)
{
    quiet_log();
    const std::string archive = ov::connector::write_queue_archive(virus_queue(std::size_t(state.range(0))));
    long long peak = 0;
    for (auto _ : state) {
        ov::connector::report_queue_t queue;
        peak = std::max(peak, bench_heap::peak_of([&] { queue = read(archive); }));
        state.PauseTiming();
        if (queue.size() != std::size_t(state.range(0)))
            state.SkipWithError("the archive did not load whole");
        queue.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
    state.counters["peak_KiB"] = double(peak) / 1024;
}

void BM_ArchiveRead(benchmark::State& state) { archive_read<ov::connector::read_queue_archive>(state); }
void BM_ArchiveReadBoost(benchmark::State& state)
{
    archive_read<ov::connector::detail::boost_read_queue_archive>(state);
}

void sizes(benchmark::internal::Benchmark* b)
{
    for (int reports : {10000, 100000, 1000000})
        b->Arg(reports);
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_QueueSave)->Apply(sizes)->UseRealTime();
BENCHMARK(BM_QueueSaveBoost)->Apply(sizes)->UseRealTime();
BENCHMARK(BM_SaveFloor)->Apply(sizes)->UseRealTime();
BENCHMARK(BM_QueueLoad)->Apply(sizes);
BENCHMARK(BM_LoadFloor)->Apply(sizes);
BENCHMARK(BM_ArchiveRead)->Apply(sizes);
BENCHMARK(BM_ArchiveReadBoost)->Apply(sizes);
BENCH_RATIO_WALL(BM_QueueSave, BM_SaveFloor);
BENCH_RATIO_WALL(BM_QueueSaveBoost, BM_SaveFloor);
BENCH_RATIO(BM_QueueLoad, BM_LoadFloor);
BENCH_RATIO(BM_ArchiveRead, BM_ArchiveReadBoost);

} // namespace

BENCH_RATIO_MAIN();

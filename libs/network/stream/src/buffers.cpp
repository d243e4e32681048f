// The string, block, input-block, request and marker buffers, their makers
// and the names and sizes of the buffer kinds.
#include "network/stream/buffers.hpp"

#include <cstring>

#include "buffer_trace.hpp"
#include "network/stream/file_buffer.hpp"
#include "network/stream/input_block.hpp"
#include "network/stream/tls_wrapper.hpp"
#include "runtime/log/error_report.hpp"
#include "runtime/sys/base.hpp"
#include "runtime/sys/lock.hpp"

namespace network::stream {

using detail::account;
using detail::trace_bytes;

namespace {

// A fresh empty block: consumers may advance what they are given.
shared_block no_block() { return std::make_shared<basic_block>(); }

// Appends to what out already holds. A max of 0 means no limit: for 4 bytes, a max of 3 appends 3,
// while a max of 10 or 0 appends all 4.
std::string& append_at_most(std::string& out, const char* bytes, std::uint64_t length, std::uint64_t max)
{
    out.append(bytes, static_cast<std::size_t>(max != 0 && max < length ? max : length));
    return out;
}

} // namespace

// The statistics switch is read once per buffer. The accounting at construction and at destruction
// both test this stored value, so a buffer counted in is also counted out, even if the switch
// changes in between.
data_buffer::data_buffer() : statistics_(runtime::allocation_statistics_enabled) {}

// ---- string

string_buffer::string_buffer(std::string&& text) : text_(std::make_shared<std::string>(std::move(text)))
{
    // The destructor computes this sum again from text_, so the text must keep its length while
    // the buffer lives, or the byte counter drifts.
    account<string_buffer>(this, statistics_, text_->size() + sizeof(*this), true, "ctor string&&");
}

// Takes text.size() bytes by length, so zero bytes inside the text are kept. The buffer has its
// own string and does not need the caller's memory afterwards.
string_buffer::string_buffer(runtime::lstr_t text)
    : text_(std::make_shared<std::string>(text.ptr ? text.ptr : "", text.size()))
{
    account<string_buffer>(this, statistics_, text_->size() + sizeof(*this), true, "ctor lstr_t&");
}

string_buffer::~string_buffer()
{
    account<string_buffer>(this, statistics_, text_->size() + sizeof(*this), false, "dtor()");
}

shared_block string_buffer::next()
{
    if (taken_)
        return no_block();
    taken_ = true;
    // Each pass gets a new block over the shared text, so a consumer that advances its block does
    // not disturb what a later pass after seek_start delivers.
    auto block = std::make_shared<string_data_data_block>(text_);
    trace_bytes(this, "next", block->len);
    return block;
}

void string_buffer::seek_start()
{
    detail::trace("Buffer %p: seek start %s", static_cast<void*>(this), type_name(*this).c_str());
    taken_ = false;
}

std::string& string_buffer::content(std::string& out, std::uint64_t max) const
{
    return append_at_most(out, text_->data(), text_->size(), max);
}

// ---- one given block

data_block_buffer::data_block_buffer(shared_block&& block) : block_(std::move(block))
{
    account<data_block_buffer>(this, statistics_, size() + sizeof(*this), true);
}

data_block_buffer::~data_block_buffer()
{
    account<data_block_buffer>(this, statistics_, size() + sizeof(*this), false);
}

shared_block data_block_buffer::next()
{
    // A buffer made from a null block behaves like one already used up: it yields the fresh empty
    // block.
    if (taken_ || !block_)
        return no_block();
    taken_ = true;
    trace_bytes(this, "next", block_->len);
    return block_;
}

void data_block_buffer::seek_start()
{
    detail::trace("Buffer %p: seek start %s", static_cast<void*>(this), type_name(*this).c_str());
    taken_ = false;
}

std::string& data_block_buffer::content(std::string& out, std::uint64_t max) const
{
    return block_ ? append_at_most(out, block_->ptr, block_->len, max) : out;
}

// ---- a received input block

shbuffer_buffer::shbuffer_buffer(std::shared_ptr<ip::detail::buffer_base> input) : input_(std::move(input))
{
    // Counts only this object, not the received bytes; the destructor subtracts the same constant.
    account<shbuffer_buffer>(this, statistics_, sizeof(*this), true);
}

shbuffer_buffer::~shbuffer_buffer() { account<shbuffer_buffer>(this, statistics_, sizeof(*this), false); }

std::uint64_t shbuffer_buffer::size() const { return input_ ? input_->length() : 0; }

shared_block shbuffer_buffer::next()
{
    if (taken_ || !input_)
        return no_block();
    taken_ = true;
    // The bytes live in input_, which this buffer holds, so the block is given a reference to the
    // buffer along with the raw pointer. shared_from_this needs the buffer to be owned by a
    // shared_ptr, as the makers below arrange; on a stack object it would throw.
    auto block = std::make_shared<shared_data_data_block>(input_->data(), input_->length(), shared_from_this());
    trace_bytes(this, "next", block->len);
    return block;
}

void shbuffer_buffer::seek_start()
{
    detail::trace("Buffer %p: seek start %s", static_cast<void*>(this), type_name(*this).c_str());
    taken_ = false;
}

std::string& shbuffer_buffer::content(std::string& out, std::uint64_t max) const
{
    return input_ ? append_at_most(out, input_->data(), input_->length(), max) : out;
}

// ---- request queues

request_buffer_base::request_buffer_base(request_queue&& queue) : queue_(std::move(queue)), current_(queue_.front())
{
    account<request_buffer_base>(this, statistics_, queue_.size() + sizeof(request_buffer_base), true);
}

request_buffer_base::~request_buffer_base()
{
    account<request_buffer_base>(this, statistics_, queue_.size() + sizeof(request_buffer_base), false);
    // Must follow the accounting, which still reads the queue's size.
    queue_.clear();
}

// Delivers one block per request that has bytes, in queue order. With requests of 5, 0 and 7
// bytes, the first call returns 5, the second passes over the empty one and returns 7, and the
// third returns an empty block.
shared_block request_buffer_base::next()
{
    while (current_) {
        queue::request* request = current_;
        current_ = static_cast<queue::request*>(request->next_);
        // A request is marked when it is handed out, not when its bytes have been written. Empty
        // requests are marked too, since this comes before the length test.
        request->mark_sent();
        const auto bytes = request->view();
        // An empty request must not become a block: request_buffer_and_callback::next takes a zero
        // length as the end of the data and would run its callback too early.
        if (bytes.second == 0)
            continue;
        auto block = std::make_shared<shared_data_data_block>(bytes.first, bytes.second, shared_from_this());
        trace_bytes(this, "next", block->len);
        return block;
    }
    return no_block();
}

void request_buffer_base::seek_start()
{
    detail::trace("Buffer %p: seek start %s", static_cast<void*>(this), type_name(*this).c_str());
    // The requests stay in the queue until destruction, so a second pass can deliver all of them;
    // each is then marked as sent again.
    current_ = queue_.front();
}

std::string& request_buffer_base::content(std::string& out, std::uint64_t max) const
{
    // Budget across all requests, used only when max is not 0. With a max of 10 and requests of 6
    // and 8 bytes, 6 and then 4 are taken, and the loop stops at 0. The read position of next is
    // not touched.
    std::uint64_t left = max;
    for (auto* r = queue_.front(); r; r = static_cast<queue::request*>(r->next_)) {
        const auto bytes = r->view();
        if (max == 0) {
            out.append(bytes.first, bytes.second);
            continue;
        }
        const std::uint64_t take = bytes.second < left ? bytes.second : left;
        out.append(bytes.first, static_cast<std::size_t>(take));
        left -= take;
        if (left == 0)
            break;
    }
    return out;
}

// ---- markers

signal_buffer_base::signal_buffer_base(std::function<void()> signal) : signal_(std::move(signal))
{
    account<signal_buffer_base>(this, statistics_, sizeof(signal_buffer_base), true);
}

signal_buffer_base::~signal_buffer_base()
{
    account<signal_buffer_base>(this, statistics_, sizeof(signal_buffer_base), false);
}

shared_block signal_buffer_base::next()
{
    if (!fired_) {
        // Set before the call, so a signal that throws or calls next again is not run a second
        // time in this pass.
        fired_ = true;
        if (signal_)
            signal_();
    }
    trace_bytes(this, "next", 0);
    return no_block();
}

void signal_buffer_base::seek_start()
{
    detail::trace("Buffer %p: seek start %s", static_cast<void*>(this), type_name(*this).c_str());
    // Rearms the signal: the next pass runs it again.
    fired_ = false;
}

// Both bases do their own accounting, so one such object appears in the counters of
// request_buffer_base and of signal_buffer_base.
request_buffer_and_callback::request_buffer_and_callback(request_queue&& queue, std::function<void()> done)
    : request_buffer_base(std::move(queue)), signal_buffer_base(std::move(done))
{
}

request_buffer_and_callback::~request_buffer_and_callback() = default;

// The callback runs when the consumer asks for more after the last data block, not when that block
// is handed out. With no bytes in the queue it runs on the first call. Further calls at the end do
// nothing, because fired_ stays set until a rewind.
shared_block request_buffer_and_callback::next()
{
    shared_block block = request_buffer_base::next();
    if (block && block->len != 0)
        return block;
    signal_buffer_base::next();
    return no_block();
}

// Both halves must be rewound together: without the first the data would not be delivered again,
// without the second the callback would stay silent after the repeat.
void request_buffer_and_callback::seek_start()
{
    request_buffer_base::seek_start();
    signal_buffer_base::seek_start();
}

signal_event_on_destroy_buffer::signal_event_on_destroy_buffer(std::shared_ptr<runtime::event_t> event)
    : event_(std::move(event))
{
    account<signal_event_on_destroy_buffer>(this, statistics_, sizeof(*this), true);
}

// The event is set when the last reference to the marker goes, whether the marker was read through
// next or dropped unread.
signal_event_on_destroy_buffer::~signal_event_on_destroy_buffer()
{
    account<signal_event_on_destroy_buffer>(this, statistics_, sizeof(*this), false);
    try {
        if (event_)
            event_->set();
    } catch (...) {
        // Nothing may escape a destructor; the flush that waits times out.
    }
}

// Reading the marker signals nothing; it only yields an empty block, and there is no position for
// seek_start to reset.
shared_block signal_event_on_destroy_buffer::next()
{
    trace_bytes(this, "next", 0);
    return no_block();
}

void signal_event_on_destroy_buffer::seek_start()
{
    detail::trace("Buffer %p: seek start %s", static_cast<void*>(this), type_name(*this).c_str());
}

// ---- makers

shared_data make_string_buffer(std::string&& text) { return std::make_shared<string_buffer>(std::move(text)); }

shared_data make_string_buffer(runtime::lstr_t text) { return std::make_shared<string_buffer>(text); }

shared_data make_data_block_buffer(shared_block&& block)
{
    return std::make_shared<data_block_buffer>(std::move(block));
}

shared_data make_shbuffer_buffer(const std::shared_ptr<ip::detail::buffer_base>& input)
{
    return std::make_shared<shbuffer_buffer>(input);
}

shared_data make_shbuffer_buffer(std::shared_ptr<ip::detail::buffer_base>&& input)
{
    return std::make_shared<shbuffer_buffer>(std::move(input));
}

shared_data make_file_buffer(const std::string& path) { return std::make_shared<file_buffer>(path); }

shared_data make_request_buffer(request_queue&& queue) { return std::make_shared<request_buffer>(std::move(queue)); }

// An empty function gives the plain request buffer, so the callback variant is made only when
// there is something to call.
shared_data make_request_buffer(request_queue&& queue, const std::function<void()>& done)
{
    if (!done)
        return make_request_buffer(std::move(queue));
    return std::make_shared<request_buffer_and_callback>(std::move(queue), done);
}

shared_data make_request_buffer(request_queue&& queue, std::function<void()>&& done)
{
    // Tested before the move, since a moved-from function can no longer be relied on to tell
    // whether it held a target.
    if (!done)
        return make_request_buffer(std::move(queue));
    return std::make_shared<request_buffer_and_callback>(std::move(queue), std::move(done));
}

shared_data make_signal_buffer(std::function<void()> signal)
{
    return std::make_shared<signal_buffer>(std::move(signal));
}

shared_data make_flush_marker(std::shared_ptr<runtime::event_t> event)
{
    return std::make_shared<signal_event_on_destroy_buffer>(std::move(event));
}

// The caller keeps its reference to the source, and the wrapper reads that same object: calling
// next or seek_start on either one moves the shared position.
shared_data make_tls_wrapper(std::shared_ptr<tls::engine> engine, const shared_data& source)
{
    return std::make_shared<transform_wrapper_t<wrap_traits_ssl_t>>(std::move(engine), source);
}

shared_data make_tls_wrapper(std::shared_ptr<tls::engine> engine, shared_data&& source)
{
    return std::make_shared<transform_wrapper_t<wrap_traits_ssl_t>>(std::move(engine), std::move(source));
}

// ---- names and sizes

const char* short_type_name(const char* name) noexcept
{
    static const char prefix[] = "network::stream::";
    // The array size includes the terminating zero, hence the minus 1: 17 characters are compared
    // and skipped, turning "network::stream::string_buffer" into "string_buffer".
    if (name && std::strncmp(name, prefix, sizeof prefix - 1) == 0)
        return name + sizeof prefix - 1;
    return name;
}

// Null entries count as nothing. A TLS wrapper reports the size of its source, so the total is in
// plaintext bytes, not in what goes over the wire.
std::uint64_t total_size(const std::vector<shared_data>& buffers)
{
    std::uint64_t total = 0;
    for (const auto& buffer : buffers)
        if (buffer)
            total += buffer->size();
    return total;
}

// The sizes are those of the bare objects, without payload or shared_ptr bookkeeping. The visitor
// is called directly for each kind in turn and must not be empty, or std::function throws.
void for_each_buffer_kind(const std::function<void(const char* name, std::size_t size)>& visit)
{
    // The received block's header: its data length after the vtable and the
    // block's own allocation word.
    constexpr std::size_t input_header = 24;
    visit("stream: flush", sizeof(signal_event_on_destroy_buffer));
    visit("stream: input", input_header);
    visit("stream: output string", sizeof(string_buffer));
    visit("stream: output request", sizeof(request_buffer));
    visit("stream: output request_cb", sizeof(request_buffer_and_callback));
    visit("stream: output sh_buffer", sizeof(shbuffer_buffer));
    visit("stream: output file", sizeof(file_buffer));
    visit("stream: output file::buf", sizeof(file_buffer::buffer));
    visit("stream: output signal", sizeof(signal_buffer));
    visit("stream: output ssl", sizeof(transform_wrapper_t<wrap_traits_ssl_t>));
}

} // namespace network::stream

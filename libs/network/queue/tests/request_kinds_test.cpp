// The request kinds and their factories.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "network/queue/factories.hpp"
#include "network/queue/request_pools.hpp"
#include "queue_test_support.hpp"
#include "runtime/log/exceptions.hpp"
#include <test_support/runtime_log.hpp>

using network::request_queue;
using queue_test::call_log;
using queue_test::texts_of;
namespace q = network::queue;
namespace tag = network::transport::stat::output;
namespace st = network::stream::stat;
using strings = std::vector<std::string>;

// The storage sizes that the pools are asked for (g++'s x86-64 layout).
TEST(RequestKinds, StorageSizes)
{
    using namespace network::impl;
    // The storage is the object's size less one byte, plus the room: 96 - 1 + 0 = 95, and with
    // room for 10 it is 105. Cloned requests follow the same rule from a size of 80.
    EXPECT_EQ(request_with_reserved_size::storage_bytes(0), 95u);
    EXPECT_EQ(request_with_reserved_size::storage_bytes(10), 105u);
    EXPECT_EQ(request_from_cloned_data::storage_bytes(0), 79u);
    EXPECT_EQ(request_from_cloned_data::storage_bytes(1), 80u);
    EXPECT_EQ(sizeof(request_from_mutable_data), 80u);
    EXPECT_EQ(sizeof(request_from_const_data<tag::const_data>), 80u);
    EXPECT_EQ(sizeof(request_from_shared_string<runtime::sh_string_t>), 80u);
    EXPECT_EQ(sizeof(request_from_shared_string<std::shared_ptr<const std::string>>), 80u);
    // The partial kind is 8 bytes larger than the kind for a whole shared string, which moves it
    // up one pool class.
    EXPECT_EQ(sizeof(request_from_part_shared_string<runtime::sh_string_t>), 88u);
    EXPECT_EQ(sizeof(request_from_string<tag::from_string>), 96u);
    EXPECT_EQ(sizeof(request_from_sptr<tag::sptr, runtime::shared_char_array>), 96u);
    EXPECT_EQ(sizeof(request_from_sptr<tag::sptr, std::shared_ptr<void>>), 96u);
    EXPECT_EQ(sizeof(request_queue), 16u);

    // Names, sizes and their order are all compared, so a new kind, or a changed layout of a
    // listed one, has to be entered here too.
    std::vector<std::pair<std::string, std::size_t>> kinds;
    q::for_each_request_kind([&](const char* name, std::size_t size) { kinds.emplace_back(name, size); });
    const std::vector<std::pair<std::string, std::size_t>> expected = {
        {"ZLCP: queue", 16},
        {"ZLCP: output cloned", 80},
        {"ZLCP: output const", 80},
        {"ZLCP: output mutable", 80},
        {"ZLCP: output sh_string", 80},
        {"ZLCP: output partial string", 88},
        {"ZLCP: output sh_buffer", 96},
        {"ZLCP: output string", 96},
        {"ZLCP: output reserved", 96},
        {"ZLCP: input buffer", 264},
        {"ZLCP: input shared", 96},
    };
    EXPECT_EQ(kinds, expected);
}

TEST(RequestKinds, EachKindViewsItsBytes)
{
    char writable[] = "mutable";
    const char constant[] = "constant";
    auto shared = std::make_shared<std::string>("shared");
    auto array = runtime::make_shared_char_array(5);
    // Only the five letters are copied, with no terminator, so the requests on this array have to
    // take their length from the argument.
    std::memcpy(array.get(), "array", 5);
    auto block = std::make_shared<std::string>("input block");

    request_queue all;
    all.append(q::make_cloned_request("cloned"));
    all.append(q::make_cloned_request(constant, 5));
    // Given an array of characters alone, the factory stops at the terminator: the view is the 7
    // letters of the word, not the 8 bytes of the array.
    all.append(q::make_mutable_request(writable));
    all.append(q::make_const_request(constant));
    all.append(q::make_const_request<st::sslin>(constant, 3));
    all.append(q::make_string_request(std::string("string")));
    all.append(q::make_string_request<st::sslout>(std::string("tls")));
    all.append(q::make_shared_string_request(shared));
    all.append(q::make_shared_string_request(std::shared_ptr<const std::string>(shared)));
    // Offset 3 into the six letters of the shared text leaves its last three, "red".
    all.append(q::make_part_request(shared, 3));
    all.append(q::make_sptr_request(array, 5));
    all.append(q::make_sptr_request<st::sslout>(array, 2));
    all.append(q::make_sptr_request(std::shared_ptr<void>(array), 3));
    // The owner and the viewed bytes are separate arguments. Six bytes into "input block" skips
    // the first word and the space, and five bytes give "block".
    all.append(q::make_input_request(std::shared_ptr<void>(block), block->data() + 6, 5, q::callback_t()));
    EXPECT_EQ(texts_of(all),
              (strings{"cloned", "const", "mutable", "constant", "con", "string", "tls", "shared", "shared", "red",
                       "array", "ar", "arr", "block"}));
    // Writable kinds write through to the bytes they view.
    all.front()->mutable_data()[0] = 'C';
    // The first request was cloned, so the change shows in its own inline bytes and is read back
    // through the normal view.
    EXPECT_EQ(texts_of(all)[0], "Cloned");
}

// An empty clone must still give a usable pointer, not null. Both ways to get one are tried: an
// empty text, and a count of zero with a text that has letters.
TEST(RequestKinds, ClonedRequestOfNothingViewsItsInlineArea)
{
    std::vector<request_queue> empties;
    empties.push_back(q::make_cloned_request(""));
    empties.push_back(q::make_cloned_request("abc", 0));
    for (const request_queue& r : empties) {
        const auto [bytes, count] = r.back().view();
        const char* object = reinterpret_cast<const char*>(r.front());
        EXPECT_EQ(count, 0u);
        // The pointer has to lie strictly after the object's start and before its end, which
        // places it within the object itself.
        EXPECT_GT(bytes, object);
        EXPECT_LT(bytes, object + sizeof(network::impl::request_from_cloned_data));
    }
    // A null C text is the empty text.
    EXPECT_EQ(q::make_cloned_request(static_cast<const char*>(nullptr)).size(), 0u);
}

// The length can be read as usual; only the request for writable bytes is refused, with an
// exception and its exact text.
TEST(RequestKinds, ConstantRequestRefusesWritableData)
{
    request_queue r = q::make_const_request("fixed");
    EXPECT_EQ(r.back().length(), 5u);
    try {
        r.back().mutable_data();
        // This is reached only when the call above returned normally. Without it a missing
        // exception would let the test pass.
        FAIL() << "no exception";
    } catch (const exceptions_namespace::BUG_exception::shell& e) {
        EXPECT_STREQ(e.what(), "mutable buffer not available for constant request");
    }
}

// The offset must be less than the text's size, so a part is never empty. For "abc", offset 2
// gives "c", while offset 3 already fails because 3 < 3 is false. An empty text fails at offset 0,
// and so does a missing owner.
TEST(RequestKinds, PartOfASharedString)
{
    struct part_case {
        const char* text; // null: no owner
        std::uint64_t offset;
        const char* expected; // null: the assertion
    };
    const part_case cases[] = {
        {"abc", 0, "abc"},     {"abc", 2, "c"},  {"abc", 3, nullptr},
        {"abc", 100, nullptr}, {"", 0, nullptr}, {nullptr, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text ? c.text : "(none)") + " at " + std::to_string(c.offset));
        call_log log;
        runtime::sh_string_t owner = c.text ? std::make_shared<std::string>(c.text) : nullptr;
        // The queue starts with one request, so that the failing cases can show that it was left
        // as it was.
        request_queue target = queue_test::queue_of({"before"});
        if (c.expected) {
            target.append(q::make_part_request(owner, c.offset, log.callback("part")));
            EXPECT_EQ(texts_of(target), (strings{"before", c.expected}));
            continue;
        }
        try {
            // The request is built before append is entered, so an exception from the factory
            // cannot change the target queue.
            target.append(q::make_part_request(owner, c.offset, log.callback("part")));
            FAIL() << "no exception";
        } catch (const exceptions_namespace::BUG_exception::shell& e) {
            EXPECT_STREQ(e.what(), "assertion failed: this->s_ && this->offset_ < this->s_->size()");
        }
        EXPECT_EQ(texts_of(target), strings{"before"});
        // A request that was never completed must not report itself as dropped; its callback is
        // discarded without a call.
        EXPECT_TRUE(log.calls.empty());
        if (owner) {
            // A count of one means that the failed construction gave back the share of the owner
            // that it took.
            EXPECT_EQ(owner.use_count(), 1);
        }
    }
}

// Passing an owner by name shares it for the life of the request, while moving it in leaves the
// caller's pointer null.
TEST(RequestKinds, OwnersAreCopiedOrMoved)
{
    auto shared = std::make_shared<std::string>("text");
    auto array = runtime::make_shared_char_array(4);
    {
        request_queue copied = q::make_shared_string_request(shared);
        request_queue part = q::make_part_request(shared, 1);
        request_queue bytes = q::make_sptr_request(array, 4);
        // The three owners are the local pointer, the whole-string request and the partial
        // request. The array has two: the local pointer and one request.
        EXPECT_EQ(shared.use_count(), 3);
        EXPECT_EQ(array.use_count(), 2);
    }
    // The queues ended with the block above, so their shares are gone and only the local pointers
    // remain.
    EXPECT_EQ(shared.use_count(), 1);
    EXPECT_EQ(array.use_count(), 1);

    // The local pointer becomes null in the move, so a weak pointer is needed to see whether the
    // text still lives.
    std::weak_ptr<std::string> watch = shared;
    request_queue moved = q::make_shared_string_request(std::move(shared));
    request_queue moved_array = q::make_sptr_request(std::move(array), 4);
    EXPECT_EQ(shared, nullptr);
    EXPECT_EQ(array, nullptr);
    EXPECT_FALSE(watch.expired());
    moved.clear();
    // The request was the last owner, so clearing its queue destroys the text at once.
    EXPECT_TRUE(watch.expired());
}

// The source mixes an owned text, a part of a shared one and an empty one. The clone must match
// their bytes but take neither callbacks nor owners.
TEST(RequestKinds, CloneQueueCopiesTheBytesOnly)
{
    call_log log;
    auto shared = std::make_shared<std::string>("shared");
    request_queue source = q::make_string_request(std::string("one"), log.callback("one"));
    source.append(q::make_part_request(shared, 2, log.callback("part")));
    source.append(q::make_cloned_request(""));

    request_queue copy = q::clone_queue(source);
    // The part starts at offset 2 of "shared", so its clone holds "ared". The empty request keeps
    // its place in the copy.
    EXPECT_EQ(texts_of(copy), (strings{"one", "ared", ""}));
    for (auto* r = copy.front(); r; r = static_cast<q::request*>(r->next_))
        EXPECT_FALSE(r->has_callback());
    // The two owners are the local pointer and the source's partial request; a clone that shared
    // the text would make it three.
    EXPECT_EQ(shared.use_count(), 2);
    copy.clear();
    // Releasing the copy must not report anything for the source's requests, which are still
    // waiting.
    EXPECT_TRUE(log.calls.empty());
    EXPECT_TRUE(source.back().view().first != nullptr);
    source.clear();
    // Callbacks run in queue order. None of the requests was marked as sent, so each callback gets
    // false, and the third request has none to call.
    EXPECT_EQ(log.calls, (strings{"one:dropped", "part:dropped"}));
}

// The trace lines of a request's life (ZLVSRD_NETWORK_REQUEST_DEBUG).
class RequestTrace : public ::testing::Test {
protected:
    void SetUp() override { network::impl::request_trace_enabled = true; }
    // The flag is global, so it has to be cleared here or the tests that run later would trace as
    // well.
    void TearDown() override { network::impl::request_trace_enabled = false; }
    test_support::log_capture_t capture{"Request/Debug:ERROR"};
};

// Ten lines are expected. The partial request gives two on construction and two on destruction, as
// its base traces too. The other two requests give one each way, and marking and setting the
// callback add one each.
TEST_F(RequestTrace, FormsAndOrder)
{
    auto shared = std::make_shared<std::string>("shared");
    const q::callback_t callback = [](bool) {};
    {
        // The named callback is const, so it picks the copying constructor form, while the
        // temporary in the next request picks the moving one.
        request_queue part = q::make_part_request(shared, 1, callback);
        request_queue moved = q::make_shared_string_request(std::move(shared), [](bool) {});
        // With no callback given, the default is a temporary, so the reserved request is traced in
        // its moving form, "&&".
        request_queue reserved = network::impl::request_alloc(4);
        reserved.back().mark_sent();
        reserved.back().set_callback(callback);
    }
    std::vector<std::string> lines;
    for (const auto& l : capture.lines())
        if (l.find("cache:") == std::string::npos)
            lines.push_back(l);
    ASSERT_EQ(lines.size(), 10u) << ::testing::PrintToString(lines);
    // The queues are destroyed in reverse order of their making: the reserved request first, then
    // the moved one, then the partial one with its two lines.
    const char* expected[] = {
        "ctor&c&c", "ctor&c&c", "ctor&&&&", "ctor&&", "marked as send", "setcb1", "dtor", "dtor", "dtor", "dtor",
    };
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_NE(lines[i].find(expected[i]), std::string::npos) << i << ": " << lines[i];
    // The partial request's lines: its base's constructor line first, its own
    // destructor line before its base's.
    EXPECT_NE(lines[0].find("request_from_shared_string"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("request_from_part_shared_string"), std::string::npos) << lines[1];
    EXPECT_NE(lines[3].find("request_with_reserved_size"), std::string::npos) << lines[3];
    EXPECT_NE(lines[8].find("request_from_part_shared_string"), std::string::npos) << lines[8];
    EXPECT_NE(lines[9].find("request_from_shared_string"), std::string::npos) << lines[9];
    // By the time the base's destructor runs, the object's type is the base's, so the derived name
    // must no longer appear.
    EXPECT_EQ(lines[9].find("part"), std::string::npos) << lines[9];
}

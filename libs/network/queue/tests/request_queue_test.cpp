// Request queues: splicing, popping, measuring, releasing and the callbacks.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "network/queue/factories.hpp"
#include "network/queue/request.hpp"
#include "queue_test_support.hpp"
#include "runtime/log/exceptions.hpp"
#include <test_support/runtime_log.hpp>

using network::request_queue;
using queue_test::call_log;
using queue_test::queue_of;
using queue_test::texts_of;
using strings = std::vector<std::string>;

// Builds short queues from strings, changes their links through the queue's own operations, then
// reads the texts back from front to back. Where callbacks matter, a call_log collects one entry
// per run, the callback's name followed by "sent" or "dropped", so a test can tell when a request
// was released and with which flag. Marking a request sent runs nothing by itself; the callback
// waits until the request is released by clear, assignment or destruction. The last test leaves
// the links alone and writes straight into a request's reserved bytes.
TEST(RequestQueue, SplicesBothWays)
{
    struct splice_case {
        strings target, source;
        bool prepend;
        strings expected;
    };
    const splice_case cases[] = {
        {{"a", "b"}, {"c", "d"}, false, {"a", "b", "c", "d"}},
        {{"a", "b"}, {"c", "d"}, true, {"c", "d", "a", "b"}},
        {{}, {"c", "d"}, false, {"c", "d"}},
        {{}, {"c", "d"}, true, {"c", "d"}},
        {{"a"}, {}, false, {"a"}},
        {{"a"}, {}, true, {"a"}},
        {{}, {}, false, {}},
        {{}, {}, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.target) + (c.prepend ? " <- " : " -> ") +
                     ::testing::PrintToString(c.source));
        request_queue target = queue_of(c.target);
        request_queue source = queue_of(c.source);
        if (c.prepend)
            target.prepend(std::move(source));
        else
            target.append(std::move(source));
        // Splicing moves every request out of the source, whichever end they go to.
        EXPECT_TRUE(source.empty());
        EXPECT_EQ(texts_of(target), c.expected);
        // The tail is right: a request appended now comes last, one prepended first.
        target.append(queue_of({"z"}));
        target.prepend(queue_of({"y"}));
        // The expected list grows at both ends: a, b, c, d becomes y, a, b, c, d, z.
        strings both = c.expected;
        both.insert(both.begin(), "y");
        both.push_back("z");
        EXPECT_EQ(texts_of(target), both);
        EXPECT_EQ(target.back().view().first[0], 'z');
    }
}

TEST(RequestQueue, PopFrontUnlinksTheFirstRequest)
{
    request_queue q = queue_of({"ab", "cde"});
    request_queue first = q.pop_front();
    EXPECT_EQ(texts_of(first), strings{"ab"});
    EXPECT_EQ(texts_of(q), strings{"cde"});
    // The popped request must be cut loose: a link left behind would still lead from it to "cde",
    // which q owns.
    EXPECT_EQ(first.front()->next_, nullptr);

    request_queue second = q.pop_front();
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.front(), nullptr);
    // Popping an empty queue gives an empty queue, whereas back() raises on one.
    EXPECT_TRUE(q.pop_front().empty());
    // The emptied queue takes new requests at both ends.
    q.append(std::move(second));
    q.prepend(std::move(first));
    EXPECT_EQ(texts_of(q), (strings{"ab", "cde"}));
}

TEST(RequestQueue, SizeAndCopyOfTheUsedBytes)
{
    request_queue q = queue_of({"hello", "", " world"});
    // 5 + 0 + 6 bytes: an empty request adds nothing but does not stop the walk.
    EXPECT_EQ(q.size(), 11u);
    std::string text = "old text";
    q.copy_to(text);
    // copy_to replaces the old contents rather than appending, and an empty queue therefore leaves
    // an empty string.
    EXPECT_EQ(text, "hello world");

    request_queue none;
    EXPECT_EQ(none.size(), 0u);
    none.copy_to(text);
    EXPECT_EQ(text, "");
}

TEST(RequestQueue, MoveAssignment)
{
    call_log log;
    request_queue q = network::queue::make_cloned_request("a", log.callback("a"));
    request_queue& same = q;
    // A move onto itself through a second name must neither release the request nor run its
    // callback.
    q = std::move(same);
    EXPECT_TRUE(log.calls.empty());
    EXPECT_EQ(texts_of(q), strings{"a"});

    request_queue other = network::queue::make_cloned_request("b", log.callback("b"));
    q = std::move(other);
    // Assigning over a queue releases what it held, so "a" is reported as dropped; "b" only
    // changed owner and stays silent.
    EXPECT_EQ(log.calls, strings{"a:dropped"});
    EXPECT_TRUE(other.empty());
    EXPECT_EQ(texts_of(q), strings{"b"});

    request_queue moved(std::move(q));
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(texts_of(moved), strings{"b"});
    moved.clear();
    EXPECT_EQ(log.calls, (strings{"a:dropped", "b:dropped"}));
}

TEST(RequestQueue, CallbacksRunOnceInQueueOrderWithTheSentFlag)
{
    call_log log;
    {
        request_queue q = network::queue::make_cloned_request("1", log.callback("first"));
        q.append(network::queue::make_cloned_request("2", log.callback("second")));
        q.append(network::queue::make_cloned_request("3"));
        q.append(network::queue::make_cloned_request("4", log.callback("fourth")));
        // The link is not typed as a request, hence the cast to reach the second one.
        static_cast<network::queue::request*>(q.front()->next_)->mark_sent();
        q.back().mark_sent();
        EXPECT_TRUE(q.back().sent());
        EXPECT_TRUE(log.calls.empty());
    }
    // The end of the scope released the queue. Request 3 has no callback and leaves no entry, and
    // each flag belongs to its own request: only 2 and 4 were marked.
    EXPECT_EQ(log.calls, (strings{"first:dropped", "second:sent", "fourth:sent"}));
}

TEST(RequestQueue, CallbackReplacedOrTakenRunsOnlyWhereItEnds)
{
    call_log log;
    request_queue a = network::queue::make_cloned_request("a", log.callback("old"));
    request_queue b = network::queue::make_cloned_request("b", log.callback("b"));
    // Replacing a callback discards "old" without running it.
    a.back().set_callback(log.callback("new"));
    const network::queue::callback_t copied = log.callback("copied");
    b.back().set_callback(copied);
    // Moves "copied" from b to a, where it displaces "new"; from here on a's flag and a's release
    // decide what it reports.
    a.back().take_callback(b.back());
    EXPECT_FALSE(b.back().has_callback());
    b.clear();
    EXPECT_TRUE(log.calls.empty());
    a.back().mark_sent();
    a.clear();
    EXPECT_EQ(log.calls, strings{"copied:sent"});
}

TEST(RequestQueue, TakeCallbacks)
{
    call_log log;
    request_queue q = queue_of({"one"});
    q.append(network::queue::make_cloned_request("two", log.callback("two")));
    q.append(queue_of({"three"}));

    // The carriers are requests without bytes that hold the callbacks taken from q. Only "two" had
    // one, so there is one carrier, and q keeps all three texts.
    request_queue carriers = q.take_callbacks();
    ASSERT_EQ(queue_test::count_of(carriers), 1u);
    EXPECT_EQ(carriers.size(), 0u);
    EXPECT_TRUE(carriers.back().has_callback());
    EXPECT_EQ(texts_of(q), (strings{"one", "two", "three"}));
    for (auto* r = q.front(); r; r = static_cast<network::queue::request*>(r->next_))
        EXPECT_FALSE(r->has_callback());

    q.clear();
    EXPECT_TRUE(log.calls.empty());
    // The flag that counts is now the carrier's, since q was released without a report.
    carriers.back().mark_sent();
    carriers.clear();
    EXPECT_EQ(log.calls, strings{"two:sent"});

    request_queue none;
    EXPECT_TRUE(none.take_callbacks().empty());
    none.clear();
    EXPECT_TRUE(none.empty());
}

TEST(RequestQueue, BackOfAnEmptyQueueRaises)
{
    request_queue q;
    // Caught by hand because the message is checked as well as the type.
    try {
        q.back();
        FAIL() << "no exception";
    } catch (const exceptions_namespace::BUG_exception::shell& e) {
        EXPECT_STREQ(e.what(), "assertion failed: !queue_.empty()");
    }
}

TEST(RequestQueue, ASelfLinkedRequestEndsTheWalk)
{
    call_log log;
    request_queue q = network::queue::make_cloned_request("x", log.callback("x"));
    // The link forms a cycle of one; clear must stop there instead of following it and releasing
    // the same request twice.
    q.front()->next_ = q.front();
    q.clear();
    EXPECT_EQ(log.calls, strings{"x:dropped"});
    EXPECT_TRUE(q.empty());
}

TEST(RequestQueue, AThrowingCallbackIsLoggedAndTheRestIsReleased)
{
    test_support::log_capture_t capture("Network:ERROR");
    call_log log;
    {
        request_queue q = network::queue::make_cloned_request("1", [](bool) { throw std::runtime_error("boom"); });
        q.append(network::queue::make_cloned_request(
            "2", [](bool) { exceptions_namespace::raise_network_exception("peer %s went away", "x"); }));
        q.append(network::queue::make_cloned_request("3", [](bool) { throw 42; }));
        // The logging callback comes last, so it runs only if the release gets past all three
        // throwing ones.
        q.append(network::queue::make_cloned_request("4", log.callback("last")));
    }
    EXPECT_EQ(log.calls, strings{"last:dropped"});
    // The report puts each reason of the chain on its own line.
    EXPECT_EQ(capture.count("Request callback handler has failed because of"), 3u);
    EXPECT_TRUE(capture.contains("\\ boom"));
    EXPECT_TRUE(capture.contains("\\ peer x went away"));
    // A thrown int carries no text, so the report falls back to a general reason.
    EXPECT_TRUE(capture.contains("\\ general error"));
}

TEST(ReservedRequest, FillsCommitsAndConsumes)
{
    request_queue q = network::impl::request_alloc(32);
    auto& r = q.back();
    // Remembered before anything is written, to measure later how far consume moved the start.
    const char* area = r.mutable_data();
    EXPECT_EQ(r.length(), 0u);
    EXPECT_EQ(static_cast<network::impl::request_with_reserved_size&>(r).capacity(), 32u);

    // A worst-case prefix of 8 bytes, the text behind it, then the real prefix.
    r.commit(8);
    // length() is 8 here, so the text lands right behind the space kept for the prefix.
    std::memcpy(r.mutable_data() + r.length(), "PAYLOAD", 7);
    r.commit(7);
    EXPECT_EQ(q.size(), 15u);
    // The real prefix needs 3 of the 8 bytes, so 5 are dropped from the front: 15 - 5 leaves 10,
    // and the new start has exactly 3 bytes before the text.
    r.consume(5);
    std::memcpy(r.mutable_data(), "7:!", 3);
    std::string text;
    q.copy_to(text);
    EXPECT_EQ(text, "7:!PAYLOAD");
    EXPECT_EQ(r.view().first, area + 5);

    request_queue none = network::impl::request_alloc(0);
    EXPECT_EQ(none.back().length(), 0u);
    // Even with no capacity the view points somewhere, so callers get a non-null pointer with
    // length 0.
    EXPECT_NE(none.back().view().first, nullptr);
}

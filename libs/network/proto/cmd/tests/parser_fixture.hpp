#pragma once
// A stand-in for the parser's owner (the text protocol layer) and a receiver that records every
// parser event as a line of text.

#include <network/proto/cmd/parser.hpp>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace parser_test {

class owner_t final : public network::proto::cmd_parser_owner_iface,
                      public network::proto::text_proto_cmd_parser_events_emitter_t {
public:
    std::uint32_t receive_counter() const noexcept override { return counter; }
    void set_receive_counter(std::uint32_t value) noexcept override { counter = value; }
    std::string connection_name() const override { return "tcp://test"; }
    const text_proto_cmd_parser_events_emitter_t& parser_events() const noexcept override { return *this; }
    bool hold_input() const override
    {
        ++hold_questions;
        return hold;
    }

    std::uint32_t counter = 0;
    bool hold = false;
    mutable unsigned hold_questions = 0;
};

// Records "name K", "header N len P", "progress A/R" and "complete N len P body" lines.
class recorder_t : public network::proto::text_proto_cmd_parser_events_t {
public:
    explicit recorder_t(std::set<std::string> with_body = {}) : with_body_(std::move(with_body)) {}

    bool on_cmd_name(runtime::lstr_t keyword) override
    {
        events.push_back("name " + keyword.str());
        return with_body_.count(keyword.str()) != 0;
    }
    void on_cmd_header(std::uint32_t sequence, std::optional<std::uint64_t> length, runtime::lstr_t params) override
    {
        events.push_back("header " + std::to_string(sequence) + " " + length_text(length) + " <" + params.str() + ">");
        if (on_header)
            on_header();
    }
    void on_cmd_complete(std::uint32_t sequence, std::optional<std::uint64_t> length, runtime::lstr_t params,
                         network::proto::body_bytes_t& body) override
    {
        events.push_back("complete " + std::to_string(sequence) + " " + length_text(length) + " <" + params.str() +
                         "> [" + std::string(body.begin(), body.end()) + "]");
        if (on_complete)
            on_complete();
    }
    void on_cmd_body_progress(std::uint64_t announced, std::uint64_t received) override
    {
        events.push_back("progress " + std::to_string(announced) + "/" + std::to_string(received));
    }

    // The events without the progress lines, whose number depends on how the data was cut.
    std::vector<std::string> without_progress() const
    {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e.rfind("progress ", 0) != 0)
                out.push_back(e);
        return out;
    }

    std::vector<std::string> events;
    std::function<void()> on_header;
    std::function<void()> on_complete;

private:
    static std::string length_text(std::optional<std::uint64_t> length)
    {
        return length ? "T" + std::to_string(*length) : "-";
    }
    std::set<std::string> with_body_;
};

// An owner, a recorder registered with it and a parser over them.
struct bench_t {
    explicit bench_t(bool sequence_numbers = true, std::set<std::string> with_body = {"DATA", "FILE"})
        : recorder(std::make_shared<recorder_t>(std::move(with_body))), parser(owner, sequence_numbers, "rcv")
    {
        owner.set_parser_events_receiver(recorder);
    }
    void feed(const std::string& bytes) { parser.feed(bytes.data(), bytes.size()); }

    owner_t owner;
    std::shared_ptr<recorder_t> recorder;
    network::proto::cmd_parser parser;
};

} // namespace parser_test

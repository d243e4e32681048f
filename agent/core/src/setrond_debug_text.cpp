// The log form of the messages on the link to the configuration daemon (debug_ipc): one line,
// secrets masked, size bounded. Only the log form changes; the wire never does.
#include <ov/core/setrond_tie.hpp>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/text_format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

namespace {

// Turns a protobuf message into one bounded line of text for the log, with secrets replaced by a
// fixed mask. The work is done on a private copy: debug_text clones the message, mask_secrets
// walks the clone and overwrites what must not be shown, and the text printer then writes it into
// bounded_output_t. That stream keeps the beginning and counts the rest, and debug_text uses the
// count to say how much was cut. Masking has to come before printing, because the printed text
// isn't searched again.
const char* const masked = "***";

std::string lower_case(std::string text)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Matches anywhere in the key and in any letter case, so "DbPassword" and "client_secret" both
// count as secrets.
bool names_secret(const std::string& key)
{
    const std::string lower = lower_case(key);
    return lower.find("password") != std::string::npos || lower.find("passwd") != std::string::npos ||
        lower.find("secret") != std::string::npos;
}

// An ini text with the value of every "key = value" line whose key names a secret masked.
std::string masked_ini(const std::string& ini)
{
    std::string out;
    out.reserve(ini.size());
    std::size_t at = 0;
    while (at < ini.size()) {
        std::size_t end = ini.find('\n', at);
        // The line keeps its newline, so untouched lines are copied byte for byte. A last line
        // without a newline ends at the end of the text.
        end = end == std::string::npos ? ini.size() : end + 1;
        const std::string line = ini.substr(at, end - at);
        const std::size_t equals = line.find('=');
        if (equals != std::string::npos && names_secret(line.substr(0, equals))) {
            // Key, equals sign and the blanks after it are kept, and the rest of the line is
            // replaced: "Password = abc" becomes "Password = ***". An empty value gets the mask
            // too, so the log doesn't reveal that it was empty.
            std::size_t value = equals + 1;
            while (value < line.size() && (line[value] == ' ' || line[value] == '\t'))
                ++value;
            out.append(line, 0, value);
            out += masked;
            // The mask swallowed the line end, so it's put back in the form it had, CRLF or LF.
            if (!line.empty() && line.back() == '\n')
                out += line.size() >= 2 && line[line.size() - 2] == '\r' ? "\r\n" : "\n";
        } else {
            out += line;
        }
        at = end;
    }
    return out;
}

// Declared ahead because options and maps nest in each other and the two functions call one
// another.
void mask_lexmap_values(zl::LexMap& map);

// Once an option counts as secret, everything below it is masked whatever the nested keys are
// called. Keys and the number of items stay visible.
void mask_option_values(zl::LexOption& option)
{
    if (option.has_value()) {
        for (auto& item : *option.mutable_value()->mutable_item())
            item = masked;
    }
    if (option.has_map())
        mask_lexmap_values(*option.mutable_map());
}

void mask_lexmap_values(zl::LexMap& map)
{
    for (auto& option : *map.mutable_option())
        mask_option_values(option);
}

// Masks, at any depth, the connection's login and password, the values of options named like
// secrets and the secret values of ini texts.
void mask_secrets(google::protobuf::Message& message)
{
    const auto* descriptor = message.GetDescriptor();
    // Comparing descriptors identifies the generated type, which is what makes the static_cast
    // below valid.
    if (descriptor == zl::OVConnection::descriptor()) {
        auto& connection = static_cast<zl::OVConnection&>(message);
        if (connection.has_login())
            connection.set_login(masked);
        if (connection.has_password())
            connection.set_password(masked);
    }
    if (descriptor == zl::OVAgent2SetrondMessage::descriptor()) {
        auto& outgoing = static_cast<zl::OVAgent2SetrondMessage&>(message);
        if (outgoing.has_ini())
            outgoing.set_ini(masked_ini(outgoing.ini()));
    }
    if (descriptor == zl::LexOption::descriptor()) {
        auto& option = static_cast<zl::LexOption&>(message);
        if (names_secret(option.key())) {
            mask_option_values(option);
            // The whole subtree is masked already, so the general walk below has nothing left to
            // do here.
            return;
        }
    }
    const auto* reflection = message.GetReflection();
    std::vector<const google::protobuf::FieldDescriptor*> fields;
    // ListFields returns just the fields that are set, so MutableMessage below doesn't create
    // empty submessages that would then show up in the log.
    reflection->ListFields(message, &fields);
    for (const auto* field : fields) {
        if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE)
            continue;
        if (field->is_repeated()) {
            const int n = reflection->FieldSize(message, field);
            for (int i = 0; i < n; ++i)
                mask_secrets(*reflection->MutableRepeatedMessage(&message, field, i));
        } else {
            mask_secrets(*reflection->MutableMessage(&message, field));
        }
    }
}

// Keeps the first `limit` bytes printed into it and only counts the rest, so that the text of
// a huge message never exists in memory.
class bounded_output_t : public google::protobuf::io::ZeroCopyOutputStream {
public:
    explicit bounded_output_t(std::size_t limit) : limit_(limit) {}

    // Hands out room in kept_ until the limit is reached, then the same scratch block again and
    // again. With a limit of 5000 the blocks are 4096, 904 and then scratch. It never reports
    // failure, so the printer runs to the end and total_ covers the full text.
    bool Next(void** data, int* size) override
    {
        if (kept_.size() < limit_) {
            const std::size_t n = std::min(block_size, limit_ - kept_.size());
            const std::size_t at = kept_.size();
            kept_.resize(at + n);
            *data = kept_.data() + at;
            *size = static_cast<int>(n);
            last_in_kept_ = true;
            total_ += n;
        } else {
            *data = scratch_.data();
            *size = static_cast<int>(scratch_.size());
            last_in_kept_ = false;
            total_ += scratch_.size();
        }
        return true;
    }

    // The printer returns the unused tail of the last block. last_in_kept_ tells whether that tail
    // lies in kept_, which must shrink with it, or in scratch, where correcting the total is
    // enough.
    void BackUp(int count) override
    {
        total_ -= static_cast<std::size_t>(count);
        if (last_in_kept_)
            kept_.resize(kept_.size() - static_cast<std::size_t>(count));
    }

    std::int64_t ByteCount() const override { return static_cast<std::int64_t>(total_); }

    std::string& kept() noexcept { return kept_; }
    std::size_t left_out() const noexcept { return total_ - kept_.size(); }

private:
    static constexpr std::size_t block_size = 4096;

    std::size_t limit_;
    std::string kept_;
    std::array<char, block_size> scratch_{};
    std::size_t total_ = 0;
    bool last_in_kept_ = false;
};

} // namespace

std::string ov_setrond_tie_t::debug_text(const google::protobuf::Message& message)
{
    // Masking overwrites fields, so it needs a copy; the caller's message may still have to be
    // sent or processed with its real values.
    std::unique_ptr<google::protobuf::Message> copy(message.New());
    copy->CopyFrom(message);
    mask_secrets(*copy);

    google::protobuf::TextFormat::Printer printer;
    printer.SetSingleLineMode(true);
    printer.SetExpandAny(true);
    bounded_output_t output(debug_text_limit);
    printer.Print(*copy, &output);
    copy.reset();

    // Read before the text is moved out, since left_out subtracts the size of kept_.
    const std::size_t left_out = output.left_out();
    std::string text = std::move(output.kept());
    if (left_out == 0) {
        // Single-line mode ends with a blank.
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        return text;
    }
    return text + "... (" + std::to_string(left_out) + " bytes left out)";
}

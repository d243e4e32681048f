// The pieces of an inventory category's body.
#include <network/proto/a2s/env_encode.hpp>

#include <runtime/compress/lzma.hpp>
#include <runtime/log/exceptions.hpp>

namespace network::proto::a2s {

// Writes seven bits per byte, highest group first, with the top bit set on all but the last: 300
// becomes 0x82 0x2C, and 0 one zero byte.
void append_varint(std::string& out, std::uint64_t value)
{
    // 64 bits in groups of seven need at most ten.
    char groups[10];
    int count = 0;
    do {
        groups[count++] = static_cast<char>(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    while (count > 1)
        out.push_back(static_cast<char>(groups[--count] | 0x80));
    out.push_back(groups[0]);
}

void env_string_table_t::add(runtime::lstr_t text)
{
    text = text.trim();
    if (text.empty())
        return;
    // Positions start at 1 because index_of returns 0 for blank texts. A repeated text keeps its
    // first position.
    const auto [at, added] = indexes_.try_emplace(text.str(), texts_.size() + 1);
    // Points at the map's own key, so the map must not move its keys as it grows.
    if (added)
        texts_.push_back(&at->first);
}

std::uint64_t env_string_table_t::index_of(runtime::lstr_t text) const
{
    text = text.trim();
    if (text.empty())
        return 0;
    const auto at = indexes_.find(text.view());
    if (at == indexes_.end())
        ::exceptions_namespace::raise_api_exception("string \"%.*s\" is out of bounds", static_cast<int>(text.size()),
                                                    text.data());
    return at->second;
}

void env_string_table_t::write(std::string& out) const
{
    append_varint(out, texts_.size());
    for (const std::string* text : texts_) {
        append_varint(out, text->size());
        out.append(*text);
    }
}

void env_offer_compression(std::string& body)
{
    if (body.size() < env_compress_threshold)
        return;
    // Packs everything after the old flag byte; the body is replaced only if the result is
    // smaller.
    std::string packed(1, '\x01');
    runtime::lzma::compress_buffer(body.data() + 1, body.size() - 1, packed);
    if (packed.size() < body.size())
        body.swap(packed);
}

} // namespace network::proto::a2s

// Threat type codes and scan comments for the server.

#include <ov/utils/report_values.hpp>

#include <google/protobuf/util/json_util.h>

#include <array>

std::uint8_t ov_convert_virus_type(zl::VirusType type) noexcept
{
    static constexpr std::array<std::uint8_t, 8> codes = {1, 2, 4, 5, 6, 7, 8, 9};
    const int value = static_cast<int>(type);
    if (value < 1 || value > static_cast<int>(codes.size()))
        return 4;
    return codes[static_cast<std::size_t>(value - 1)];
}

std::string ov_make_ovscan_comment(zl::OvscanType type)
{
    // The comment's one field is required: a value that is not a scan type cannot be printed.
    if (!zl::OvscanType_IsValid(type))
        return "{}";
    zl::OvscanComment comment;
    comment.set_type(type);
    std::string text;
    (void)google::protobuf::util::MessageToJsonString(comment, &text);
    return text;
}

// Paths: parsing, normalisation, joining and absolute forms.
#include "runtime/fs/path.hpp"

#include <cerrno>
#include <cstring>
#include <vector>

#include <unistd.h>

#include <unicode/ucnv.h>

#include "runtime/sys/base.hpp"
#include "runtime/sys/eintr.hpp"

namespace runtime {

namespace {

using components_t = std::vector<std::string>;

// Turns raw path text into a canonical slash-separated form and builds path objects from it. Text
// is copied with backslashes turned into slashes, runs of slashes are squeezed, the rest is split
// into components, "." and ".." are resolved, and parse() rebuilds the directory, name, extension
// and full text from the result. The constructors of path_t end in parse(), so the stored parts
// agree with each other. The path_ptr_ functions manage heap-held paths on top of that, and the
// absolute forms join a relative path to the current directory.
void split_components(const std::string& text, components_t& out)
{
    std::size_t i = 0, n = text.size();
    while (i < n) {
        // Skipping the whole run of slashes keeps empty components out of the list: "/a//b/" gives
        // "a" and "b".
        while (i < n && text[i] == '/')
            ++i;
        if (i >= n)
            break;
        std::size_t j = text.find('/', i);
        if (j == std::string::npos)
            j = n;
        out.emplace_back(text, i, j - i);
        i = j;
    }
}

// One normalisation pass. strict: a ".." on an empty list fails.
bool normalize_components(const components_t& in, components_t& out, bool absolute, bool strict)
{
    // The output is cleared before the input is read, so the two must be different lists.
    out.clear();
    std::vector<bool> kept_up; // whether each output component is a ".." that stayed
    for (const std::string& c : in) {
        if (c == ".")
            continue;
        if (c == "..") {
            if (out.empty()) {
                if (strict)
                    return false;
                // Nothing lies above the root, so an absolute path drops this "..", while a
                // relative one has to keep it: "a/../../b" becomes "../b".
                if (!absolute) {
                    out.push_back(c);
                    kept_up.push_back(true);
                }
                continue;
            }
            // kept_up grows and shrinks together with out, so back() is valid here. A ".." that
            // stayed cannot be cancelled by the next one, which is why "../.." keeps both parts.
            if (absolute || !kept_up.back()) {
                out.pop_back();
                kept_up.pop_back();
            } else {
                out.push_back(c);
                kept_up.push_back(true);
            }
            continue;
        }
        out.push_back(c);
        kept_up.push_back(false);
    }
    if (!absolute && out.empty())
        out.emplace_back(".");
    return true;
}

void squeeze(std::string& text) { text.resize(squeeze_slashes(text.data(), text.size())); }

void copy_forward(std::string& out, const char* p, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        out += p[i] == '\\' ? '/' : p[i];
}

bool default_charset_is_utf8()
{
    const char* name = ucnv_getDefaultName();
    return name &&
        (std::strcmp(name, "UTF-8") == 0 || std::strcmp(name, "utf-8") == 0 || std::strcmp(name, "UTF8") == 0);
}

} // namespace

// Works in place: the write index never passes the read index. It returns the new length and
// writes no terminator, so the caller must cut the text itself, as squeeze() does.
std::size_t squeeze_slashes(char* text, std::size_t length)
{
    std::size_t w = 0;
    for (std::size_t r = 0; r < length; ++r) {
        if (text[r] == '/' && w > 0 && text[w - 1] == '/')
            continue;
        text[w++] = text[r];
    }
    return w;
}

// Treats the text as absolute even without a leading slash: "a/../b" becomes "/b" and "/a/.."
// becomes "/". A ".." that would climb above the root, as in "/..", returns false, and by then the
// path has already had its slashes squeezed.
bool normalize_path_string(std::string& path)
{
    squeeze(path);
    components_t parts, normal;
    split_components(path, parts);
    if (!normalize_components(parts, normal, true, true))
        return false;
    std::string out;
    for (const std::string& c : normal) {
        out += '/';
        out += c;
    }
    if (out.empty())
        out = "/";
    path.swap(out);
    return true;
}

namespace file {

path_t::path_t() { parse(); }

path_t::path_t(const lstr_t& text)
{
    full_.reserve(text.size());
    copy_forward(full_, text.data(), text.size());
    parse();
}

path_t::path_t(const lstr_t& directory, const lstr_t& name)
{
    full_.reserve(directory.size() + name.size() + 1);
    copy_forward(full_, directory.data(), directory.size());
    // A separator is added only between two non-empty parts that lack one. A name with a leading
    // slash does not replace the directory: "/a" and "/b" join to "/a/b".
    if (!name.empty() && name[0] != '/' && name[0] != '\\' && !full_.empty() && full_.back() != '/')
        full_ += '/';
    copy_forward(full_, name.data(), name.size());
    parse();
}

// Rebuilds all parts from full_, which holds the raw text on entry and the normalised text on
// return. "/a//b/../c.txt" gives directory "/a", name "c.txt", extension "txt". Empty text becomes
// the relative path ".".
void path_t::parse()
{
    std::string text;
    text.swap(full_);
    squeeze(text);
    relative_ = text.empty() || text[0] != '/';
    directory_.clear();
    name_.clear();
    extension_.clear();
    components_t parts, normal;
    split_components(text, parts);
    normalize_components(parts, normal, !relative_, false);
    if (!relative_)
        directory_ = "/";
    if (!normal.empty()) {
        name_ = normal.back();
        for (std::size_t i = 0; i + 1 < normal.size(); ++i) {
            // An absolute directory already starts as "/", so the first component takes no
            // separator.
            if (i > 0)
                directory_ += '/';
            directory_ += normal[i];
        }
    }
    // A dot in first position does not start an extension, so ".profile" has none, while
    // "a.tar.gz" has "gz".
    if (name_.size() >= 2 && name_ != "..") {
        std::size_t dot = name_.rfind('.');
        if (dot != std::string::npos && dot > 0)
            extension_ = name_.substr(dot + 1);
    }
    full_ = directory_;
    if (!directory_.empty() && !name_.empty() && directory_.back() != '/')
        full_ += '/';
    full_ += name_;
}

std::string path_t::utf8_of(const std::string& local_text)
{
    if (local_text.empty())
        return {};
    if (default_charset_is_utf8())
        return local_text;
    return unicode::local::to_utf8(local_text);
}

// Orders by the bytes of the normalised text and narrows the result to -1, 0 or 1.
int path_t::compare(const path_t& a, const path_t& b)
{
    int r = a.full_.compare(b.full_);
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

bool path_t::is_within(const path_t& a, const path_t& b)
{
    if (&a == &b)
        return true;
    const std::string& x = a.full_;
    const std::string& y = b.full_;
    if (x.compare(0, y.size(), y) != 0 || x.size() < y.size())
        return false;
    // A matching prefix must end at a component boundary: "/a/b" is within "/a", but "/ab" is not.
    return x.size() == y.size() || x[y.size()] == '/';
}

// The joined path is complete before the target is overwritten, so both arguments may be the same
// object.
void path_t::append(path_t& path, const path_t& other)
{
    path_t joined(lstr_t(path.full_), lstr_t(other.full_));
    path = std::move(joined);
}

void path_ptr_init(path_ptr_t& owner) noexcept { owner.reset(); }
void path_ptr_release(path_ptr_t& owner) noexcept { owner.reset(); }

void path_ptr_assign(path_ptr_t& owner, const lstr_t& text)
{
    path_ptr_init(owner);
    owner = std::make_unique<path_t>(text);
}

// The new path is built before the old one is released, so an exception during construction leaves
// the owner as it was.
void path_ptr_join(path_ptr_t& owner, const lstr_t& directory, const lstr_t& name)
{
    owner = std::make_unique<path_t>(directory, name);
}

void path_ptr_from_unicode(path_ptr_t& owner, const unicode::ustring_t& text)
{
    owner = std::make_unique<path_t>(lstr_t(text.local()));
}

void path_ptr_join_unicode(path_ptr_t& owner, const unicode::ustring_t& directory, const unicode::ustring_t& name)
{
    owner = std::make_unique<path_t>(lstr_t(directory.local()), lstr_t(name.local()));
}

void path_ptr_make(path_ptr_t& owner, const path_t& other) { owner = std::make_unique<path_t>(other); }

// A null source yields a default path, ".", so the owner is non-null afterwards.
void path_ptr_copy(path_ptr_t& owner, const path_ptr_t& other)
{
    owner = other ? std::make_unique<path_t>(*other) : std::make_unique<path_t>();
}

void path_ptr_new(path_ptr_t& owner) { owner = std::make_unique<path_t>(); }

void path_ptr_take(path_ptr_t& owner, path_ptr_t& other)
{
    owner = std::move(other);
    // The source gets a fresh default path and can still be dereferenced after the move.
    other = std::make_unique<path_t>();
}

void path_ptr_copy_assign(path_ptr_t& owner, const path_ptr_t& other)
{
    if (&owner == &other)
        return;
    owner.reset();
    path_ptr_copy(owner, other);
}

void path_ptr_move_assign(path_ptr_t& owner, path_ptr_t& other)
{
    // Without this check a self-move would free the path first and end up with a default one.
    if (&owner == &other)
        return;
    owner.reset();
    path_ptr_take(owner, other);
}

// An absolute path is simply copied. A relative one is joined to the current directory and
// normalised again: "../x" in "/a/b" gives "/a/x".
void path_ptr_absolute(path_ptr_t& owner, const path_t& path)
{
    if (!path.relative()) {
        path_ptr_make(owner, path);
        return;
    }
    std::string cwd;
    runtime::current_dir(cwd);
    owner = std::make_unique<path_t>(lstr_t(cwd), lstr_t(path.full()));
}

void make_absolute(std::string& path)
{
    path_t parsed{lstr_t(path)};
    path_ptr_t absolute;
    path_ptr_absolute(absolute, parsed);
    path = path_t::utf8_of(absolute->full());
}

bool is_relative(const lstr_t& text) { return text.empty() || (text[0] != '/' && text[0] != '\\'); }

// Unlike normalisation, a ".." is dropped without cancelling the component before it: "a/../b"
// becomes "a/b". False means there was no such part, in which case only repeated slashes were
// squeezed.
bool strip_dot_parts(std::string& name)
{
    squeeze(name);
    components_t parts;
    split_components(name, parts);
    std::string out;
    bool removed = false;
    for (const std::string& c : parts) {
        if (c == "." || c == "..") {
            removed = true;
            continue;
        }
        if (!out.empty())
            out += '/';
        out += c;
    }
    if (!removed)
        return false;
    name.swap(out);
    return true;
}

void to_forward_slashes(std::string& text)
{
    for (char& c : text)
        if (c == '\\')
            c = '/';
}

} // namespace file

std::string executable_path()
{
    std::vector<char> buffer(16384, 0);
    // readlink writes no terminator. The buffer is zero-filled and one byte is held back, so
    // strlen below stops at the end of the link text.
    ssize_t n = runtime::retry_on_eintr([&] { return ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1); });
    if (n <= 0)
        return "./zlv";
    return std::string(buffer.data(), std::strlen(buffer.data()));
}

// The fallback "./zlv" normalises to a bare name, so the directory is then an empty string.
std::string executable_directory()
{
    file::path_t path{lstr_t(executable_path())};
    return file::path_t::utf8_of(path.directory());
}

} // namespace runtime

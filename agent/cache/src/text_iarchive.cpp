// The bounded text input archive, and boost's text archive code instantiated for it.
#include <ov/cache/text_iarchive.hpp>

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/detail/basic_pointer_iserializer.hpp>
#include <boost/archive/impl/archive_serializer_map.ipp>
#include <boost/archive/impl/basic_text_iarchive.ipp>
#include <boost/archive/impl/text_iarchive_impl.ipp>
#include <boost/serialization/extended_type_info.hpp>

#include <utility>

namespace boost::archive {

template class detail::archive_serializer_map<ov::cache::text_iarchive_t>;
template class basic_text_iarchive<ov::cache::text_iarchive_t>;
template class text_iarchive_impl<ov::cache::text_iarchive_t>;

} // namespace boost::archive

namespace ov::cache {

namespace {

using boost::archive::archive_exception;

[[noreturn]] void refuse(archive_exception::exception_code code)
{
    boost::serialization::throw_exception(archive_exception(code));
}

// One class to boost's numbering: the same type.
bool same_class(const text_iarchive_t::iserializer_t& a, const text_iarchive_t::iserializer_t& b)
{
    return !(a.get_eti() < b.get_eti()) && !(b.get_eti() < a.get_eti());
}

// Takes the innermost entry off the stack when its object is read, or when reading it fails.
template <class Stack> struct popped_t {
    Stack& stack;
    ~popped_t() { stack.pop_back(); }
};

} // namespace

text_iarchive_t::text_iarchive_t(std::istringstream& in, unsigned int flags)
    : boost::archive::text_iarchive_impl<text_iarchive_t>(in, flags)
{
    if ((flags & boost::archive::no_header) == 0)
        init();
}

text_iarchive_t::~text_iarchive_t() = default;

std::size_t text_iarchive_t::left() const
{
    const std::streamsize available = is.rdbuf()->in_avail();
    return available > 0 ? std::size_t(available) : 0;
}

// As text_iarchive_impl reads a text: its length, one blank, its bytes.
void text_iarchive_t::load(std::string& text)
{
    std::size_t size = 0;
    *this >> size;
    is.get();
    if (size > left())
        refuse(archive_exception::input_stream_error);
    text.resize(size);
    if (size > 0)
        is.read(text.data(), std::streamsize(size));
}

void text_iarchive_t::load(boost::serialization::collection_size_type& count)
{
    boost::archive::text_iarchive_impl<text_iarchive_t>::load(count);
    if (std::size_t(count) > left())
        refuse(archive_exception::input_stream_error);
}

std::size_t text_iarchive_t::number_of(const iserializer_t& serializer) const
{
    for (std::size_t number = 0; number < classes_.size(); ++number)
        if (same_class(*classes_[number], serializer))
            return number;
    return none;
}

std::size_t text_iarchive_t::meet(const iserializer_t& serializer)
{
    const std::size_t known = number_of(serializer);
    if (known != none)
        return known;
    classes_.push_back(&serializer);
    return classes_.size() - 1;
}

void text_iarchive_t::register_basic_serializer(const iserializer_t& serializer)
{
    meet(serializer);
    basic_iarchive::register_basic_serializer(serializer);
}

void text_iarchive_t::load_object(void* object, const iserializer_t& serializer)
{
    // The object a pointer points to is read here too, under the class the pointer gave; its
    // class has a number already, and no object number is read for it.
    // boost has made it (set the pointer to it and constructed it) just before.
    if (!reading_.empty()) {
        reading_t& pointer = reading_.back();
        if (pointer.pointer && pointer.made == nullptr && *pointer.target == object) {
            pointer.made = object;
            pointer.made_as = &serializer;
        }
    }
    reading_.push_back({.class_number = meet(serializer)});
    const popped_t<decltype(reading_)> popped{reading_};
    basic_iarchive::load_object(object, serializer);
}

const text_iarchive_t::pointer_iserializer_t*
text_iarchive_t::load_pointer(void*& object, const pointer_iserializer_t* expected, finder_t finder)
{
    reading_.push_back({.pointer = true, .expected = expected, .finder = finder, .target = &object});
    const popped_t<decltype(reading_)> popped{reading_};
    read_whole_ = {};
    try {
        const pointer_iserializer_t* read = basic_iarchive::load_pointer(object, expected, finder);
        // A pointer to an object read before (none made here) belongs to that object's owner.
        read_whole_ = {reading_.back().made, reading_.back().made_as};
        return read;
    } catch (...) {
        // boost lists the object as read but not as its to delete, and the pointer's owner never
        // gets it: it is destroyed here, once (the entries of the objects inside it are gone).
        const reading_t& pointer = reading_.back();
        if (pointer.made != nullptr) {
            object = nullptr;
            pointer.made_as->destroy(pointer.made);
        }
        throw;
    }
}

void text_iarchive_t::drop_read_whole()
{
    const made_t made = std::exchange(read_whole_, {});
    if (made.object != nullptr)
        made.as->destroy(made.object);
}

// A pointer's class: none (a null pointer), a class met before that is read through pointers,
// or the next number. A new class is the expected one, or the one named next.
void text_iarchive_t::vload(boost::archive::class_id_type& number)
{
    *this >> number;
    if (reading_.empty() || !reading_.back().pointer)
        refuse(archive_exception::unregistered_class);
    reading_t& pointer = reading_.back();
    if (number == BOOST_SERIALIZATION_NULL_POINTER_TAG)
        return;
    const int value = number;
    if (value < 0 || std::size_t(value) > classes_.size())
        refuse(archive_exception::unregistered_class);
    const std::size_t n = std::size_t(value);
    if (n < classes_.size()) {
        if (classes_[n]->get_bpis_ptr() == nullptr)
            refuse(archive_exception::unregistered_class);
        pointer.class_number = n;
        return;
    }
    if (pointer.expected == nullptr || pointer.expected->get_basic_serializer().is_polymorphic()) {
        pointer.named = true;
        return;
    }
    const iserializer_t& serializer = pointer.expected->get_basic_serializer();
    if (number_of(serializer) != none)
        refuse(archive_exception::unregistered_class);
    pointer.class_number = meet(serializer);
}

void text_iarchive_t::vload(boost::archive::class_name_type& name)
{
    *this >> name;
    if (reading_.empty() || !reading_.back().named)
        refuse(archive_exception::unregistered_class);
    reading_t& pointer = reading_.back();
    pointer.named = false;
    const char* key = name;
    const boost::serialization::extended_type_info* type =
        key[0] != '\0' ? boost::serialization::extended_type_info::find(key) : nullptr;
    const pointer_iserializer_t* reader = type != nullptr ? pointer.finder(*type) : nullptr;
    if (reader == nullptr || number_of(reader->get_basic_serializer()) != none)
        refuse(archive_exception::unregistered_class);
    pointer.class_number = meet(reader->get_basic_serializer());
}

// A tracked object's number: the next one, or one read before as the same class.
void text_iarchive_t::vload(boost::archive::object_id_type& number)
{
    *this >> number;
    if (reading_.empty() || reading_.back().class_number == none)
        refuse(archive_exception::unregistered_class);
    const std::size_t class_number = reading_.back().class_number;
    const unsigned int n = number;
    if (n < objects_.size()) {
        if (objects_[n] != class_number)
            refuse(archive_exception::unregistered_class);
        return;
    }
    objects_.push_back(class_number);
}

} // namespace ov::cache

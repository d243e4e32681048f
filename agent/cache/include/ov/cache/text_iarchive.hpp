#pragma once
// boost's text input archive over bytes held in memory, for the archives the agent keeps in its
// files (the report queue, the scheduler's job sets, the old connection file). It reads what
// boost's text_iarchive reads, token for token, and refuses what boost would take on trust:
// - a text length or an element count larger than the bytes left (each character of a text and
//   each element of a collection takes at least one byte) is refused before anything of that
//   size is made, as an archive that ends early (archive_exception input_stream_error);
// - a pointer's class number that is neither a class met before nor the next one, a class met
//   before that is never read through a pointer, a class name given again under a new number,
//   and a pointer to an object read before as another class are refused as a class the archive
//   cannot read (archive_exception unregistered_class). boost would read such a pointer's
//   class beyond its table, or through a pointer reader that the class does not have.
// To tell these, the archive follows boost's numbering: classes get numbers in the order they
// are met (registered, read as an object, or named by a pointer), objects in the order they are
// read with tracking.
// boost makes the object a pointer points to and hands it to the pointer only when the object is
// read whole; when reading it fails, this archive destroys it (objects read whole before it are
// their pointers' owners' by then).
#include <boost/archive/text_iarchive.hpp>
#include <boost/serialization/collection_size_type.hpp>

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

namespace ov::cache {

class text_iarchive_t : public boost::archive::text_iarchive_impl<text_iarchive_t> {
    friend class boost::archive::detail::interface_iarchive<text_iarchive_t>;
    friend class boost::archive::basic_text_iarchive<text_iarchive_t>;
    friend class boost::archive::text_iarchive_impl<text_iarchive_t>;
    friend class boost::archive::load_access;

public:
    using iserializer_t = boost::archive::detail::basic_iserializer;
    using pointer_iserializer_t = boost::archive::detail::basic_pointer_iserializer;
    using finder_t = const pointer_iserializer_t* (*)(const boost::serialization::extended_type_info&);

    // Reads the header (unless the flags say there is none) as text_iarchive does.
    explicit text_iarchive_t(std::istringstream& in, unsigned int flags = 0);
    ~text_iarchive_t() override;

    // boost's entry points, called on this archive's type: each follows the numbering, then
    // lets boost read.
    void register_basic_serializer(const iserializer_t& serializer);
    void load_object(void* object, const iserializer_t& serializer);
    const pointer_iserializer_t* load_pointer(void*& object, const pointer_iserializer_t* expected, finder_t finder);

protected:
    using boost::archive::text_iarchive_impl<text_iarchive_t>::load_override;
    // A pointer: boost casts the object read to the pointer's class after load_pointer, and an
    // object of a class that does not derive from it is refused there, read whole but nobody's.
    template <class T> void load_override(T*& pointer)
    {
        try {
            boost::archive::text_iarchive_impl<text_iarchive_t>::load_override(pointer);
            read_whole_ = {};
        } catch (...) {
            drop_read_whole();
            throw;
        }
    }

    using boost::archive::text_iarchive_impl<text_iarchive_t>::load;
    void load(std::string& text);
    void load(boost::serialization::collection_size_type& count);

private:
    void vload(boost::archive::class_id_type& number) override;
    void vload(boost::archive::class_name_type& name) override;
    void vload(boost::archive::object_id_type& number) override;

    // Destroys the object the last pointer read made, if it has not been handed over.
    void drop_read_whole();

    // The bytes not read yet.
    std::size_t left() const;
    // The number of the class, given it when it is met first.
    std::size_t meet(const iserializer_t& serializer);
    // The number of a class met before, or none.
    std::size_t number_of(const iserializer_t& serializer) const;

    static constexpr std::size_t none = std::size_t(-1);

    // An object being read: its class's number (for a pointer, once the class is read), and for
    // a pointer what it is expected to point to and how boost finds a class by its name.
    struct reading_t {
        std::size_t class_number = none;
        bool pointer = false;
        const pointer_iserializer_t* expected = nullptr;
        finder_t finder = nullptr;
        bool named = false;                     // a new class whose name comes next
        void* const* target = nullptr;          // the pointer being read
        void* made = nullptr;                   // the object boost made for it, being read
        const iserializer_t* made_as = nullptr; // that object's class
    };

    std::vector<const iserializer_t*> classes_; // by class number
    std::vector<std::size_t> objects_;          // the class number of each tracked object
    std::vector<reading_t> reading_;            // innermost last
    // The object made for the pointer read last, until the pointer holds it.
    struct made_t {
        void* object = nullptr;
        const iserializer_t* as = nullptr;
    } read_whole_;
};

} // namespace ov::cache

// The pointer serializers of exported classes are made for this archive too.
BOOST_SERIALIZATION_REGISTER_ARCHIVE(ov::cache::text_iarchive_t)
